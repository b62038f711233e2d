// dedup_fixture.h - helpers shared by the copy_dedup tests: temporary
// directories, keys, independently computed digests and hand-made meta records.
#ifndef COPY_DEDUP_TESTS_DEDUP_FIXTURE_H
#define COPY_DEDUP_TESTS_DEDUP_FIXTURE_H

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace dedup_test {

using KxaTesting::TempDir;

struct Key {
  std::array<unsigned char, 20> hash1{};
  std::array<unsigned char, 20> hash2{};
  std::uint64_t kind = 0;
  std::string label;
};

// The key's bytes as they are hashed: hash1, hash2, kind (8 bytes LE), label.
std::vector<unsigned char> KeyBytes(const Key& key);

// Upper-case hex SHA-1 of each byte string, computed by Python's hashlib.
std::vector<std::string> PythonSha1(const std::vector<std::vector<unsigned char>>& inputs);

// Calls query_copy_file for the key with a 46-byte buffer; the name lands in *name.
// Expects (gtest) the size at name_len to come back unchanged.
// (In dedup_fixture_query.cpp, for the tests that link the library.)
std::uint32_t Query(const std::string& dir, const Key& key, std::uint64_t minutes,
                    std::string* name = nullptr);

// A 12-byte meta record for `time`, built from the published layout.
std::string MakeRecord(std::int64_t time);
// The same with a check word that does not match.
std::string MakeBadRecord(std::int64_t time);
// True and *time when `bytes` is exactly one valid 12-byte record.
bool ParseRecord(const std::string& bytes, std::int64_t* time);

// Whole-file helpers; read_file gives "" for a missing file and sets *exists.
std::string ReadFile(const std::string& path, bool* exists = nullptr);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);
// Inode, modification time in nanoseconds and size, to see whether a file was touched.
struct FileId {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileId& o) const {
    return inode == o.inode && mtime_ns == o.mtime_ns && size == o.size;
  }
};
FileId file_id(const std::string& path);

std::int64_t NowSeconds();

}  // namespace dedup_test

#endif
