#include "kxa/core/file_security.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace KxaCore {

namespace {

mode_t OwnerOnlyMode(mode_t mode) { return S_ISDIR(mode) ? 0700 : 0600; }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Secures everything below dir. Symbolic links are neither followed nor
// changed: chmod would act on their target, which may lie outside the tree.
bool SecureBelow(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return false;
  bool ok = true;
  while (const dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = dir + "/" + name;
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) {
      ok = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (chmod(child.c_str(), OwnerOnlyMode(st.st_mode)) != 0) ok = false;
    if (S_ISDIR(st.st_mode) && !SecureBelow(child)) ok = false;
  }
  return ok;
}

}  // namespace

bool SecureFileOrDirectory(const wxString& path, bool recursive) {
  const std::string p(path.fn_str());
  struct stat st {};
  if (p.empty() || stat(p.c_str(), &st) != 0) return false;
  if (chmod(p.c_str(), OwnerOnlyMode(st.st_mode)) != 0) return false;
  if (!recursive || !S_ISDIR(st.st_mode)) return true;
  return SecureBelow(p);
}

}  // namespace KxaCore
