#include "PackageCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "Descriptors.h"
#include "Files.h"

namespace vurrelay {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Waits until copying `done` bytes since `start` keeps within the rate.
void Throttle(std::chrono::steady_clock::time_point start, uint64_t done, int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return;
  const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(done) /
                                                             static_cast<double>(bytesPerSecond)));
  std::this_thread::sleep_until(due);
}

}  // namespace

VURRELAY_Status CopyPackage(VURRELAY_ContextRec* context, int source, int packages,
                            const std::string& final, const std::wstring& name,
                            int64_t bytesPerSecond, std::string* temporary, uint64_t* size) {
  struct stat st {};
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return VURRELAY_STATUS_IO_ERROR;
  const uint64_t total = static_cast<uint64_t>(st.st_size);

  if (!Notify(context, VURRELAY_EVENT_DOWNLOADBEGIN, name.c_str(), total, 0))
    return VURRELAY_STATUS_CANCELLED;

  std::string partial;
  UniqueFd out(CreateTemporaryAt(packages, final, &partial));
  if (!out.Valid()) return VURRELAY_STATUS_IO_ERROR;
  posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);

  // A slow limit gets smaller chunks, so progress keeps coming.
  size_t chunk = kChunk;
  if (bytesPerSecond > 0 && static_cast<uint64_t>(bytesPerSecond) / 4 < chunk)
    chunk = static_cast<size_t>(bytesPerSecond / 4 > 0 ? bytesPerSecond / 4 : 1);
  std::vector<char> buffer(chunk);

  VURRELAY_Status status = VURRELAY_STATUS_SUCCESS;
  uint64_t done = 0;
  bool endReported = false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !WriteAll(out.Get(), buffer.data(), static_cast<size_t>(n)))) {
      status = VURRELAY_STATUS_IO_ERROR;
      break;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    Throttle(start, done, bytesPerSecond);
    if (!Notify(context, VURRELAY_EVENT_PROGRESS, name.c_str(), total, done)) {
      status = VURRELAY_STATUS_CANCELLED;
      break;
    }
    endReported = done == total;
  }
  if (close(out.Release()) != 0 && status > 0) status = VURRELAY_STATUS_IO_ERROR;
  // The end is reported once: by the last chunk, or here for an empty package or
  // one whose size changed while it was copied.
  if (status > 0 && !endReported &&
      !Notify(context, VURRELAY_EVENT_PROGRESS, name.c_str(), done, done))
    status = VURRELAY_STATUS_CANCELLED;
  if (status <= 0) {
    unlinkat(packages, partial.c_str(), 0);
    return status;
  }
  *temporary = partial;
  *size = done;
  return VURRELAY_STATUS_SUCCESS;
}

}  // namespace vurrelay
