// What a plugin package's file name says: the plugin it belongs to and the
// agent release it was built for.
//
// Both rules work on the package's base name, the file name without its
// final extension (".kxp" or ".kxu"), for example
// "Plugin-Sample-SunOS_5.11-11.0.0-2580.x86_64":
//   plugin name  "Sample"
//   release      "11.0.0"
#pragma once

#include <wx/string.h>

// The text between the first and the second "-" of baseName; all of what
// follows the first "-" when there is no second; baseName itself when it has
// no "-" at all. "a-b" gives "b", "sample" gives "sample".
wxString GetPluginName(const wxString& baseName);

// Whether a package of this base name may be installed by this agent. The
// release is found by cutting baseName at its last "." (the architecture),
// then at its last "-" (the build number); what follows the "-" before that
// is the release. It must equal this agent's "major.minor.patch" character
// for character ("11.00.0" and "11.0.0a" do not). A name in which no release
// can be found that way (no ".", too few "-", or an empty release) is
// accepted.
bool PluginReleaseIsAccepted(const wxString& baseName);
