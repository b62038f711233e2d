// A crash dump on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
//
// The handler runs on an alternate signal stack, so a stack overflow is
// caught too, and uses async-signal-safe calls only. It writes a text dump
// (mode 0600) to a new file "<dump file>.<pid>.tmp" in its folder, created
// exclusively and never through a link, then renames it to the dump's name,
// replacing what was there (a link is replaced, never written through):
//   "Application: <name>", "Pid: <pid>", "Thread: <tid>",
//   "Signal: <n> (<SIGNAME>)", "Code: <si_code>", then "Address: 0x<fault
//   address>" for a fault or "Sender: <pid>" for a signal sent by a process,
//   "Time: YYYY-MM-DD HH:MM:SS UTC (<seconds since the epoch>)",
//   "Backtrace:" followed by one frame per line;
// with fullDump also "Memory map:" followed by a copy of /proc/self/maps.
// Then it restores the signal's default action and raises it again, so the
// process ends by that signal (and dumps core where the system does so).
//
// InitCrashHandler may be called again to change the settings. Returns false
// when the path or name is too long or the handlers cannot be set.
#pragma once

#include <wx/string.h>

namespace KxaCore {

// The dump's folder is dumpPath's, opened now and kept open; it is used only
// when it is no symbolic link, is owned by root or the effective user and is
// not writable by group or others. Otherwise the handlers are set all the
// same, no dump is written, and the result is false.
bool InitCrashHandler(const wxString& dumpPath, const wxString& appName, bool fullDump);
// The same with the folder given as a descriptor (a duplicate is kept; -1
// writes no dump) and the dump's file name in it, a single component.
bool InitCrashHandlerAt(int dirFd, const wxString& fileName, const wxString& appName,
                        bool fullDump);

// Gives the calling thread its own alternate signal stack for as long as the
// object lives, unless the thread already has one. InitCrashHandler sets one
// up for the thread that calls it; CRunnable threads use this one.
class CAltSignalStack {
 public:
  CAltSignalStack();
  ~CAltSignalStack();
  CAltSignalStack(const CAltSignalStack&) = delete;
  CAltSignalStack& operator=(const CAltSignalStack&) = delete;

 private:
  void* m_stack = nullptr;
};

}  // namespace KxaCore
