// dedup_fixture.cpp - see dedup_fixture.h.
#include "dedup_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "meta_record.h"

namespace dedup_test {

std::vector<unsigned char> KeyBytes(const Key& key) {
  std::vector<unsigned char> out(key.hash1.begin(), key.hash1.end());
  out.insert(out.end(), key.hash2.begin(), key.hash2.end());
  // Shifting puts the low byte first whatever the byte order of the host: kind 1 becomes 01 and
  // then seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(key.kind >> (8 * i)));
  out.insert(out.end(), key.label.begin(), key.label.end());
  return out;
}

std::vector<std::string> PythonSha1(const std::vector<std::vector<unsigned char>>& inputs) {
  std::string cmd =
      std::string(COPY_DEDUP_PYTHON3) +
      " -c 'import hashlib,sys\n"
      "for a in sys.argv[1:]: print(hashlib.sha1(bytes.fromhex(a[1:])).hexdigest().upper())'";
  static const char kHex[] = "0123456789abcdef";
  for (const auto& in : inputs) {
    cmd += " x";  // a leading letter keeps empty inputs as arguments
    // Only hex digits reach the shell, so quotes, control bytes or bytes beyond ASCII in a label
    // need no escaping: 0xC3 becomes "c3".
    for (unsigned char c : in) {
      cmd += kHex[c >> 4];
      cmd += kHex[c & 15];
    }
  }
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run python3");
  std::string output;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // pclose waits for the child, so the output is read to its end first. Its result is nonzero when
  // the command exits with an error as well as when the wait fails.
  if (::pclose(pipe) != 0) throw std::runtime_error("python3 failed");
  std::vector<std::string> digests;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) digests.push_back(line);
  // One line per input is what lets callers match digests to inputs by index.
  if (digests.size() != inputs.size()) throw std::runtime_error("python3: wrong output");
  return digests;
}

namespace {
// Lays out the check word (4 bytes) and then the time (8 bytes), both low byte first. The check is
// a parameter so that a record can also carry one that does not fit its time.
std::string RecordWithCheck(std::uint32_t check, std::int64_t time) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(check >> (8 * i));
  const auto bits = static_cast<std::uint64_t>(time);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  return out;
}
// Folds the two halves of the time together and XORs the mask in. For time 0, and for -1 whose
// equal halves cancel out, the result is the mask itself.
std::uint32_t CheckWord(std::int64_t time) {
  const auto bits = static_cast<std::uint64_t>(time);
  return static_cast<std::uint32_t>(bits & 0xFFFFFFFFu) ^ static_cast<std::uint32_t>(bits >> 32) ^
         copy_dedup::kMetaCheckMask;
}
}  // namespace

std::string MakeRecord(std::int64_t time) { return RecordWithCheck(CheckWord(time), time); }

std::string MakeBadRecord(std::int64_t time) {
  // Flipping bit 16 changes only the third byte of the record. Length and time stay right, so the
  // check word is the one reason to reject it.
  return RecordWithCheck(CheckWord(time) ^ 0x00010000u, time);
}

bool ParseRecord(const std::string& bytes, std::int64_t* time) {
  if (bytes.size() != 12) return false;
  std::uint64_t bits = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bytes.
  for (int i = 0; i < 8; ++i)
    bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
  const auto t = static_cast<std::int64_t>(bits);
  // Building the record again from the decoded time tests the check word too. On failure *time
  // keeps its old value.
  if (bytes != MakeRecord(t)) return false;
  *time = t;
  return true;
}

std::string ReadFile(const std::string& path, bool* exists) {
  // One open, so that a reader racing a writer sees a file or none, never both.
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  if (!KxaTesting::WriteFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) { return KxaTesting::Exists(path); }

std::vector<std::string> ListDir(const std::string& dir) {
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error("no directory " + dir);
  return KxaTesting::ListDir(dir);
}

FileId file_id(const std::string& path) {
  struct stat st;
  // A missing file gives the all-zero id, so two ids taken while it is absent compare equal. stat
  // follows links, so a link yields the id of its target.
  if (::stat(path.c_str(), &st) != 0) return {};
  FileId id;
  id.inode = st.st_ino;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = st.st_size;
  return id;
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace dedup_test
