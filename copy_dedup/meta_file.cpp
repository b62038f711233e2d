// meta_file.cpp - reading, judging and atomically replacing meta files.
#include "meta_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include "copy_dedup.h"
#include "file_path.h"
#include "meta_record.h"

namespace copy_dedup {
namespace {

// Reads up to `size` bytes; the number read, or -1 on an error.
long ReadFully(int fd, unsigned char* buf, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

bool WriteFully(int fd, const unsigned char* buf, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t Mix64(std::uint64_t x) noexcept {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Creates a new, empty file "<path>.tmp" followed by six random letters and digits,
// with the mode a plain create would give (0666 less the umask). The name is chosen
// from the clock, the process and the thread, and retried when taken. Returns the
// descriptor, or -1 with tmp not ok() or no file created.
int CreateTempBeside(FilePath& tmp) noexcept {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (!tmp.append(".tmpXXXXXX")) return -1;
  char* letters = tmp.data() + tmp.size() - 6;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t seed = (static_cast<std::uint64_t>(now.tv_sec) * 1000000007ull) ^
                       static_cast<std::uint64_t>(now.tv_nsec) ^
                       (static_cast<std::uint64_t>(::getpid()) << 40) ^
                       std::hash<std::thread::id>{}(std::this_thread::get_id());
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = Mix64(seed + static_cast<std::uint64_t>(attempt));
    std::uint64_t bits = seed;
    for (int i = 0; i < 6; ++i) {
      letters[i] = kAlphabet[bits % (sizeof kAlphabet - 1)];
      bits /= sizeof kAlphabet - 1;
    }
    // Exclusive and never through a link, whoever else can write the folder.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::uint32_t GetElapsedTimeInMinute(std::int64_t time) noexcept {
  const double seconds = static_cast<double>(std::time(nullptr)) - static_cast<double>(time);
  const double minutes = std::trunc(seconds / 60.0);
  // The negative range would wrap to small numbers, and so would spans of 2^32 minutes
  // and more: both read as the largest value instead.
  if (minutes < 0.0 || minutes > 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(minutes);
}

bool CreateMetaFile(const char* path) noexcept {
  unsigned char record[kMetaRecordSize];
  EncodeMetaRecord(static_cast<std::int64_t>(std::time(nullptr)), record);

  FilePath tmp(path, "");
  const int fd = CreateTempBeside(tmp);
  if (fd < 0) return false;
  const bool written = WriteFully(fd, record, sizeof record);
  const bool closed = ::close(fd) == 0;
  if (written && closed && std::rename(tmp.c_str(), path) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::uint32_t CheckMetaFile(const char* path, std::uint64_t minutes) noexcept {
  unsigned char record[kMetaRecordSize];
  long got = -1;
  // O_NONBLOCK: as for the copy, a FIFO in the meta file's place must not stall us.
  // The library writes meta files as regular files only: a link is not followed and
  // anything but a regular file is judged, on the opened file, as no record.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ReadFully(fd, record, sizeof record);
    ::close(fd);
  }
  std::int64_t stored = 0;
  if (got == static_cast<long>(sizeof record) && DecodeMetaRecord(record, &stored) &&
      GetElapsedTimeInMinute(stored) <= minutes) {
    return COPY_DEDUP_FRESH;
  }
  return CreateMetaFile(path) ? COPY_DEDUP_REFRESHED : COPY_DEDUP_META_WRITE_FAILED;
}

}  // namespace copy_dedup
