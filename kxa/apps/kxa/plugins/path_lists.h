// Path lists of the command line: plugin substitution and the install root.
#pragma once

#include <wx/string.h>

// The vendor's name: part of install roots and of the configuration's vendor.
inline constexpr const char* kKxaVendorName = "Velmora";

// Each ";"-separated entry of path becomes one entry per plugin of the
// ","-separated plugins, with every "@" replaced by the plugin's name
// (entry-major, plugin-minor); an entry without "@" is repeated once per
// plugin. Both lists split like wxStringTokenizer's default mode: adjacent
// separators give an empty token, a leading separator an empty first token,
// trailing separators nothing; nothing is trimmed. An outcome is appended
// with a ";" before it unless the result is still empty, so a leading empty
// outcome vanishes. With no plugins, path comes back unchanged.
// Example: "a/@.zip;b.zip" with "am,fw" gives "a/am.zip;a/fw.zip;b.zip;b.zip".
wxString ExpandPathPlugins(const wxString& path, const wxString& plugins);

// The install root for the executable's directory binDir (absolute, no
// trailing separator): its parent when binDir has at least two components and
// that parent contains kKxaVendorName (case-sensitive substring); binDir
// itself otherwise. /opt/Velmora/agent gives /opt/Velmora; /opt/kx_agent
// gives /opt/kx_agent.
wxString InstallRoot(const wxString& binDir);

// path made absolute against the current directory, with "." and ".."
// components and a leading "~" resolved; symbolic links are not followed and
// PATH is not searched.
wxString NormalisedPath(const wxString& path);
