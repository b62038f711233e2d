/*
 * Text operations on paths: plugin names are substituted into a path list, the install root is
 * derived from the executable's directory, and a path is made absolute.
 */
#include "kxa/apps/kxa/plugins/path_lists.h"

#include <wx/filename.h>
#include <wx/tokenzr.h>

wxString ExpandPathPlugins(const wxString& path, const wxString& plugins) {
  if (plugins.empty()) return path;

  wxArrayString names;
  for (wxStringTokenizer t(plugins, ","); t.HasMoreTokens();) names.Add(t.GetNextToken());

  wxString result;
  for (wxStringTokenizer entries(path, ";"); entries.HasMoreTokens();) {
    const wxString entry = entries.GetNextToken();
    for (const wxString& name : names) {
      wxString outcome = entry;
      // An empty name, as in "am,,fw", just deletes the "@": "a/@.zip" gives "a/.zip".
      outcome.Replace("@", name);
      if (!result.empty()) result += ";";
      result += outcome;
    }
  }
  return result;
}

wxString InstallRoot(const wxString& binDir) {
  wxFileName dir = wxFileName::DirName(binDir);
  if (dir.GetDirCount() >= 2) {
    dir.RemoveLastDir();
    const wxString parent = dir.GetPath();
    if (parent.Contains(kKxaVendorName)) return parent;
  }
  return binDir;
}

wxString NormalisedPath(const wxString& path) {
  wxFileName name(path);
  // Environment variables aren't among these flags, so "$HOME" stays as literal text.
  name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
  return name.GetFullPath();
}
