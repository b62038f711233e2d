#include "kxa/apps/kxa/archive_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <wx/filefn.h>

namespace {

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// A regular file once symbolic links are followed.
bool IsRegularFile(const wxString& path) {
  struct stat st;
  return stat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool HasWildcard(const wxString& text) { return text.find_first_of("*?") != wxString::npos; }

std::vector<wxString> ListMatchingFiles(const wxString& dir, const wxString& pattern) {
  std::vector<wxString> found;
  std::unique_ptr<DIR, DirClose> d(opendir(dir.empty() ? "/" : static_cast<const char*>(dir.fn_str())));
  if (!d) return found;
  const wxString prefix = dir.EndsWith("/") ? dir : dir + "/";
  while (const dirent* e = readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    const wxString name(e->d_name, *wxConvFileName);
    // A name the file-name encoding cannot represent cannot be opened by
    // its wide form either.
    if (name.empty()) continue;
    if (!pattern.empty() && !wxMatchWild(pattern, name, false)) continue;
    const wxString path = prefix + name;
    if (e->d_type == DT_REG || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && IsRegularFile(path)))
      found.push_back(path);
  }
  // wxString's operator< compares code points, not the locale's collation.
  std::sort(found.begin(), found.end());
  return found;
}
