#include "kxa/apps/kxa/archives/listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <deque>

#include <wx/filefn.h>

namespace {

struct Match {
  wxString name;
  std::string bytes;
};

}  // namespace

bool HasWildcard(const wxString& text) { return text.find_first_of("*?") != wxString::npos; }

DirectoryListing::DirectoryListing(const wxString& dir, const wxString& pattern)
    : m_dir(opendir(dir.empty() ? "/" : static_cast<const char*>(dir.fn_str()))) {
  if (!m_dir) return;
  // A deque, because wxString cannot be moved: a growing vector would copy
  // every name so far.
  std::deque<Match> found;
  while (const dirent* e = readdir(m_dir.get())) {
    if (e->d_name[0] == '.') continue;
    // Converted in one pass: a name has at most NAME_MAX bytes, so at most
    // as many characters. A name the file-name encoding cannot represent
    // cannot be opened by its wide form either.
    wchar_t wide[NAME_MAX + 1];
    const size_t length = wxConvFileName->ToWChar(wide, NAME_MAX + 1, e->d_name);
    if (length == wxCONV_FAILED || length <= 1) continue;
    wxString name(wide, length - 1);
    if (!pattern.empty() && !wxMatchWild(pattern, name, false)) continue;
    struct stat st;
    if (e->d_type == DT_REG || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) &&
                                fstatat(Fd(), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))) {
      found.emplace_back();
      found.back().name.swap(name);
      found.back().bytes = e->d_name;
    }
  }
  // All paths share the prefix, so ordering the names orders the paths.
  // wxString's operator< compares code points, not the locale's collation.
  std::vector<const Match*> order;
  order.reserve(found.size());
  for (const Match& m : found) order.push_back(&m);
  std::sort(order.begin(), order.end(),
            [](const Match* a, const Match* b) { return a->name < b->name; });
  const wxString prefix = dir.EndsWith("/") ? dir : dir + "/";
  m_files.reserve(order.size());
  for (const Match* m : order) {
    m_files.emplace_back();
    m_files.back().path.reserve(prefix.length() + m->name.length());
    m_files.back().path.append(prefix).append(m->name);
    m_files.back().name = m->bytes;
  }
}

std::vector<wxString> ListMatchingFiles(const wxString& dir, const wxString& pattern) {
  const DirectoryListing listing(dir, pattern);
  std::vector<wxString> paths;
  paths.reserve(listing.Files().size());
  for (const ListedFile& file : listing.Files()) paths.push_back(file.path);
  return paths;
}
