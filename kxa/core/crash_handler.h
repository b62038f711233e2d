// A crash dump on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
//
// The handler (on its own alternate stack) writes a text dump to dumpPath with
// async-signal-safe calls only: application name, pid, signal, time and a
// backtrace; with fullDump also the memory map. Then it re-raises the signal
// with its default action. Returns false when the handlers cannot be set.
#pragma once

#include <wx/string.h>

namespace KxaCore {

bool InitCrashHandler(const wxString& dumpPath, const wxString& appName, bool fullDump);

}  // namespace KxaCore
