// What the command line asks of a run: the value CAgentApp::OnCmdLineParsed
// fills. The domain variables the options set are published by the same
// step; this value holds what the application object itself acts on.
#pragma once

#include <wx/string.h>

struct CAgentOptions {
  // The application name is "kx_agent" (from -a or the program's file name).
  bool isAgent = false;
  // -b: run the supervisor, which runs the worker.
  bool background = false;
  // -i: install and remove the plugin packages beside the program first.
  bool installPlugins = false;
  // -e as given: the folder whose *.kxe archives join the search path.
  wxString extDir;
  // -z with plugin names expanded: the archive entries of the search path.
  wxString zipPath;
  // -w normalised to an absolute path, else <bin>/work.
  wxString workDir;
  // -u: a readable script or a wildcard, handed to the LuaUnit driver.
  wxString unitTest;
  // -u named neither a readable file nor a wildcard: the run ends with 1
  // after init, without main.
  bool unitTestNotFound = false;
};
