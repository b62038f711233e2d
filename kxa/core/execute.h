// Running a program and waiting for it.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

namespace KxaCore {

// Runs command directly (no shell) with the arguments, captures its standard
// output and standard error together into output, and waits. True only when
// it ran and exited 0. Otherwise false, with exitCode set when it exited and
// error saying why: "could not start <command>: <reason>", "exit status N" or
// "killed by signal S".
bool Execute(const wxString& command, const wxArrayString& arguments, wxString& output,
             int& exitCode, wxString& error);

}  // namespace KxaCore
