// The package searcher over the archives of app.lua.zippath, and the record
// of archives that were checked when they were admitted to that list.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

struct lua_State;

namespace KxaCore {

class CDom;

// Archives admitted to the search path after a check of the file itself
// (its owner and mode, its version file). Each stays the very file that was
// checked: held open while descriptors are plentiful (up to a budget), and
// otherwise known by its device, inode, owner and mode, so that the loader
// reads it through the descriptor, or refuses a file opened by its path that
// is not the one admitted. Immutable once filled; shared by Lua states.
class AdmittedArchives {
 public:
  // The admitted file as the loader uses it: fd is -1 beyond the budget.
  struct File {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;
  };

  // descriptorBudget: how many archives are held open at most.
  explicit AdmittedArchives(size_t descriptorBudget = DefaultDescriptorBudget());
  ~AdmittedArchives();
  AdmittedArchives(const AdmittedArchives&) = delete;
  AdmittedArchives& operator=(const AdmittedArchives&) = delete;

  // Takes fd, an open regular file whose fstat is st, as the archive that
  // path (its spelling in app.lua.zippath, UTF-8) names. fd is closed here
  // when the budget is spent or path was admitted before (the first stays).
  void Admit(const std::string& path, int fd, const struct stat& st);
  // The file admitted for path; null when none was.
  const File* Find(const std::string& path) const;
  // True when st (of a file opened or looked up by path) is the admitted file
  // as it was checked: same device, inode, owner and mode.
  static bool IsSame(const File& file, const struct stat& st);

  // Half of the soft limit of open files (RLIMIT_NOFILE), less a reserve.
  static size_t DefaultDescriptorBudget();

 private:
  size_t m_budget;
  size_t m_held = 0;
  std::unordered_map<std::string, File> m_files;
};

// Installs, right after package.preload in package.searchers, a searcher that
// finds module a.b as a/b.lua, then a/b/init.lua, in each archive of
// app.lua.zippath (";"-separated, read at each search). An archive listed in
// admitted (may be null) is read only as the admitted file: through its
// descriptor, or by its path when that still names the same file; any other
// archive by its path. Raises a Lua error only for an unusable state (no
// package library) or when out of memory, so call it where no C++ object with
// a destructor is alive in the frames such an error would cross. The searcher
// keeps a share of admitted.
void RegisterArchiveLoader(lua_State* L, const CDom& dom,
                           const std::shared_ptr<const AdmittedArchives>& admitted);

}  // namespace KxaCore
