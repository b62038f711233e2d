// Capturing what a call in this process writes to standard error.
#pragma once

#include <string>

namespace KxaTesting {

// Collects what is written to standard error (fd 2) while it lives, in an
// unnamed temporary file.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Restores standard error (the first time) and returns what was written.
  std::string Stop();

 private:
  int m_saved = -1;
  int m_file = -1;
  std::string m_text;
};

}  // namespace KxaTesting
