/*
 * Copies an open source file into a temporary file of the packages folder and checks it against
 * the catalogue's size and SHA-256 when the component is listed. CopyFromFile calls Begin, then
 * Move until it places nothing, and turns to read and Write when the kernel cannot copy. It does
 * not call Finish; its caller must do so to have the copy checked and to get its name. Until
 * Finish succeeds the writer owns the temporary file, and Discard or the destructor removes it.
 */
#include "PackageCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "Files.h"
#include "KernelCopy.h"

namespace vurrelay {
namespace {

// The upper bound of a watched step; a low rate shrinks it to a quarter second's worth, so 40,000
// bytes per second gives chunks of 10,000.
constexpr size_t kChunk = 64 * 1024;
// What one unwatched Move asks the kernel for (it moves at most 2 GiB a call).
constexpr size_t kWhole = size_t{1} << 30;

}  // namespace

// A copy is watched when it has a rate limit or a progress subscriber. Only then must it go in
// small chunks; otherwise Move may clone the file or ask for large pieces.
PackageWriter::PackageWriter(VURRELAY_ContextRec* context, int packages, const std::string& final,
                             const std::wstring& name, int64_t bytesPerSecond,
                             const CatalogComponent& expected)
    : context_(context),
      packages_(packages),
      final_(final),
      name_(name),
      expected_(expected),
      limiter_(bytesPerSecond),
      chunk_(limiter_.Piece(kChunk)),
      watched_(limiter_.Limited() ||
               context->subscriptions[VURRELAY_EVENT_PROGRESS].callback != nullptr) {}

// Covers each early return of a caller. After a successful Finish partial_ is empty, so the
// finished copy stays.
PackageWriter::~PackageWriter() { Discard(); }

void PackageWriter::Discard() {
  out_.Reset();
  if (!partial_.empty()) unlinkat(packages_, partial_.c_str(), 0);
  // Makes a second Discard harmless: it cannot remove a name that is no longer the writer's.
  partial_.clear();
}

VURRELAY_Status PackageWriter::Begin(uint64_t total) {
  total_ = total;
  // Asked before the file is created, so a cancel here leaves nothing to remove.
  if (!Notify(context_, VURRELAY_EVENT_DOWNLOADBEGIN, name_.c_str(), total_, 0))
    return VURRELAY_STATUS_CANCELLED;
  out_.Reset(CreateTemporaryAt(packages_, final_, &partial_));
  if (!out_.Valid()) {
    // No file was created, so Discard must find no name to unlink.
    partial_.clear();
    return VURRELAY_STATUS_IO_ERROR;
  }
  if (expected_.listed) hash_ = std::make_unique<Sha256>();
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status PackageWriter::Write(const char* data, size_t size) {
  if (size == 0) return VURRELAY_STATUS_SUCCESS;
  // done_ never exceeds the listed size, because Write and Move both test before Placed adds to
  // it, so the subtraction cannot wrap. With 100 listed and 90 done, 11 more bytes are a mismatch.
  if (expected_.listed && size > expected_.size - done_) {
    Discard();
    return VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  // Once Move has placed bytes the running hash has missed them and is useless. Finish then hashes
  // the copy itself.
  if (hash_ && !moved_ && !hash_->Update(data, size)) return VURRELAY_STATUS_IO_ERROR;
  if (!WriteAll(out_.Get(), data, size)) return VURRELAY_STATUS_IO_ERROR;
  return Placed(size);
}

// Success with *moved at 0 and no fallback means the source has ended. Success with *fallback set
// means the caller must go on with read and Write.
VURRELAY_Status PackageWriter::Move(int source, size_t* moved, bool* fallback) {
  *moved = 0;
  *fallback = false;
  // With 100,000 bytes listed and 65,536 done, 34,464 are left and the request below becomes
  // 34,465. Receiving that many proves the source too long.
  size_t piece = watched_ ? chunk_ : kWhole;
  // One byte more than is left shows a source longer than listed.
  if (expected_.listed && expected_.size - done_ < piece)
    piece = static_cast<size_t>(expected_.size - done_) + 1;
  ssize_t n = -1;
  struct stat cloned {};
  // A clone replaces the whole content in one step, so it is tried only before the first byte and
  // when nobody needs chunks.
  if (!watched_ && done_ == 0 && CloneFile(source, out_.Get()) &&
      fstat(out_.Get(), &cloned) == 0) {
    n = cloned.st_size;
    // The clone is the whole file: the rest of the loop finds the end.
    if (lseek(source, 0, SEEK_END) < 0) return VURRELAY_STATUS_IO_ERROR;
    if (lseek(out_.Get(), 0, SEEK_END) < 0) return VURRELAY_STATUS_IO_ERROR;
  } else {
    n = CopyRange(source, out_.Get(), piece);
  }
  if (n < 0) {
    // Tells a kernel that cannot copy between these files, where reading still may work, from a
    // real I/O error.
    if (!KernelCannotCopy(errno)) return VURRELAY_STATUS_IO_ERROR;
    *fallback = true;
    return VURRELAY_STATUS_SUCCESS;
  }
  if (n == 0) return VURRELAY_STATUS_SUCCESS;
  moved_ = true;
  *moved = static_cast<size_t>(n);
  // Catches the extra byte asked for above, and also a clone larger than listed.
  if (expected_.listed && *moved > expected_.size - done_) {
    Discard();
    return VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  return Placed(*moved);
}

VURRELAY_Status PackageWriter::Placed(size_t size) {
  done_ += size;
  // The wait comes before the event, so progress is reported at the pace of the limit.
  if (limiter_.Limited())
    std::this_thread::sleep_until(limiter_.Account(size, RateLimiter::Clock::now()));
  if (!Notify(context_, VURRELAY_EVENT_PROGRESS, name_.c_str(), total_, done_))
    return VURRELAY_STATUS_CANCELLED;
  // Worked out anew each time: a source that grows past total_ makes it false again, and Finish
  // then reports the real end.
  endReported_ = done_ == total_;
  return VURRELAY_STATUS_SUCCESS;
}

// Hands the finished copy to the caller, or removes it on any failure. A reader, if given,
// receives a descriptor open on that same copy.
VURRELAY_Status PackageWriter::Finish(std::string* temporary, uint64_t* size, UniqueFd* reader) {
  VURRELAY_Status status = VURRELAY_STATUS_SUCCESS;
  const bool hashCopy = expected_.listed && moved_;
  UniqueFd own;
  UniqueFd* copy = reader != nullptr ? reader : &own;
  if (reader != nullptr || hashCopy) {
    // The name is opened again for reading; it must still be the file written.
    copy->Reset(openat(packages_, partial_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat written {}, read {};
    // out_ is still open here, which keeps its inode from being reused, so equal device and inode
    // numbers prove it is the same file.
    if (!copy->Valid() || fstat(out_.Get(), &written) != 0 ||
        fstat(copy->Get(), &read) != 0 || written.st_dev != read.st_dev ||
        written.st_ino != read.st_ino)
      status = VURRELAY_STATUS_IO_ERROR;
  }
  // close can be the first call to report a delayed write error, so its result is checked and not
  // dropped.
  if (close(out_.Release()) != 0) status = VURRELAY_STATUS_IO_ERROR;
  if (status > 0 && expected_.listed) {
    // Bytes the kernel moved are read back from the copy (from the page cache).
    const std::string digest = hashCopy ? Sha256OfFile(copy->Get()) : hash_->HexDigest();
    // An empty digest means the copy could not be read back, which is an I/O error and says
    // nothing about its content.
    if (hashCopy && digest.empty())
      status = VURRELAY_STATUS_IO_ERROR;
    else if (done_ != expected_.size || digest != expected_.sha256)
      status = VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  // The end is reported once: by the last chunk, or here for an empty package or
  // one whose size changed while it was copied.
  if (status > 0 && !endReported_ &&
      !Notify(context_, VURRELAY_EVENT_PROGRESS, name_.c_str(), done_, done_))
    status = VURRELAY_STATUS_CANCELLED;
  if (status <= 0) {
    if (reader != nullptr) reader->Reset();
    Discard();
    return status;
  }
  *temporary = partial_;
  *size = done_;
  // From here the caller owns the file, and the destructor must not unlink it.
  partial_.clear();
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status CopyFromFile(int source, PackageWriter* writer) {
  struct stat st {};
  // The size only feeds the progress total. Copying runs to the real end of the source, even if
  // the file changes meanwhile.
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return VURRELAY_STATUS_IO_ERROR;
  VURRELAY_Status status = writer->Begin(static_cast<uint64_t>(st.st_size));
  if (status <= 0) return status;
  // Only a read-ahead hint, so its result is not needed.
  posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    size_t moved = 0;
    bool fallback = false;
    status = writer->Move(source, &moved, &fallback);
    // An early return leaves the temporary file to the writer, which removes it when destroyed.
    if (status <= 0) return status;
    if (fallback) break;
    if (moved == 0) return VURRELAY_STATUS_SUCCESS;
  }
  std::vector<char> buffer(writer->ChunkSize());
  for (;;) {
    const ssize_t n = read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return VURRELAY_STATUS_IO_ERROR;
    if (n == 0) return VURRELAY_STATUS_SUCCESS;
    status = writer->Write(buffer.data(), static_cast<size_t>(n));
    if (status <= 0) return status;
  }
}

}  // namespace vurrelay
