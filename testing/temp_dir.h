// Test support shared by the suites: a scratch directory, whole-file I/O and
// a look at what a directory holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KxaTesting {

// A fresh directory under $TMPDIR (or /tmp), named after tag; removed with its
// contents (symbolic links are removed, never followed) when the object goes.
// Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "kxa_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // The path with a trailing "/", for APIs that take a directory prefix.
  std::string prefix() const { return m_path + "/"; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The whole file; "" when it is missing or unreadable.
std::string ReadFile(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& data);
// Any kind of file is there at path; a symbolic link counts itself (lstat).
bool Exists(const std::string& path);
// Names in a directory, sorted, without "." and ".."; none when it cannot be read.
std::vector<std::string> ListDir(const std::string& directory);

// size bytes that differ from offset to offset (a xorshift stream from seed),
// so that data written at the wrong place or resumed at the wrong point shows.
std::string PatternBytes(size_t size, uint32_t seed);

}  // namespace KxaTesting
