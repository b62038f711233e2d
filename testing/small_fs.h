// A small file system of a test's own, for faults such as a full disk.
#pragma once

#include <cstddef>
#include <string>

namespace KxaTesting {

// A tmpfs of `bytes` (rounded up to pages by the kernel) mounted on a fresh
// directory under $TMPDIR; unmounted (lazily, so an open file cannot keep it)
// and removed when the object goes. Mounting needs CAP_SYS_ADMIN: check
// available() and skip the test with reason() when it is false. The mount is
// in the caller's mount namespace, so child processes see it too.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t bytes = 256 * 1024);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool available() const { return m_mounted; }
  const std::string& reason() const { return m_reason; }
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  // Writes the file "filler" until the file system refuses more (ENOSPC);
  // true when it did refuse. Everything written before stays where it is.
  bool Fill();
  // Removes the filler, so there is room again.
  void Drain();
  // Bytes still free, as statvfs reports them to an unprivileged writer.
  std::size_t FreeBytes() const;

 private:
  std::string m_path;
  std::string m_reason;
  bool m_mounted = false;
};

}  // namespace KxaTesting
