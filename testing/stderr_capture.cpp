/*
 * Points fd 2 at an unlinked temporary file and keeps the original in m_saved until Stop puts it
 * back.
 */
#include "testing/stderr_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace KxaTesting {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/kxa_stderr.XXXXXX";
  m_file = mkstemp(name);
  if (m_file < 0) return;
  unlink(name);
  // Flushed first, so text buffered earlier goes to the original destination.
  fflush(stderr);
  m_saved = dup(STDERR_FILENO);
  dup2(m_file, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { Stop(); }

std::string StderrCapture::Stop() {
  if (m_saved >= 0) {
    fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    // pread starts at 0, whereas the shared file offset stands after the last write.
    while ((n = pread(m_file, buffer, sizeof buffer, at)) > 0) {
      m_text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }
  if (m_file >= 0) {
    close(m_file);
    m_file = -1;
  }
  return m_text;
}

}  // namespace KxaTesting
