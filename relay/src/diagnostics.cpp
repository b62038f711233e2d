/*
 * Turns text into diagnostic lines on standard error. Diagnose escapes its text before adding the
 * newline, so that newline is the only one in the line. It does not redact, so callers pass a URL
 * through RedactUrl first.
 */
#include "diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vurrelay {

std::string EscapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (byte >= 0x7f && byte <= 0x9f)) {
      // Four characters and the terminator: byte 0x1b becomes "\x1b".
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string RedactUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authority = scheme + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < authority || end == authority) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

void Diagnose(const std::string& text) {
  const std::string line = "vurrelay: " + EscapeControls(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nothing else to tell
    done += static_cast<size_t>(n);
  }
}

}  // namespace vurrelay
