// Trace lines, enabled per module.
//
// A module is enabled when its name appears, exact and case-sensitive (no
// blanks are trimmed), in the comma-separated app.trace or app.trace+ of the
// domain attached to the active disk log (CLog2Disk::Active()), or when
// either list holds "*". Without an active disk log or domain nothing is
// enabled. The lists are read at each call.
#pragma once

#include <string>

#include <wx/string.h>

namespace KxaCore {

bool LogTraceIsEnabled(const wxString& module);

// Writes "<module> <file>:<line> <function>: <text>" to the disk log at level
// word "Trace", file being the base name of the source file. Does nothing
// when the module is not enabled.
void LogTrace(const wxString& module, const char* file, int line, const char* function,
              const wxString& text);

// The same with the text already in UTF-8.
void LogTraceUtf8(const wxString& module, const char* file, int line, const char* function,
                  const std::string& text);

}  // namespace KxaCore

// Convenience: formats only when the module is enabled.
#define KXA_TRACE(module, ...)                                                                  \
  do {                                                                                          \
    if (::KxaCore::LogTraceIsEnabled(module))                                                   \
      ::KxaCore::LogTrace(module, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__)); \
  } while (0)
