// Running a program and waiting for it.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

namespace KxaCore {

// Runs command directly (no shell; a name without "/" is looked up in PATH)
// with the arguments (UTF-8), captures its standard output and standard error
// together, in the order written, into output, and waits. The program reads
// /dev/null and starts with no signal blocked or ignored. True only when it
// ran and exited 0. Otherwise false, with error saying why: "could not start
// <command>: <reason>", "exit status N" or "killed by signal S". exitCode is
// the exit status when the program exited, else -1.
//
// The wait ends when the program exits even if a background child of it still
// holds the output open; output written after that is not captured.
bool Execute(const wxString& command, const wxArrayString& arguments, wxString& output,
             int& exitCode, wxString& error);

}  // namespace KxaCore
