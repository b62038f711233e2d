/*
 * Copies one package into a temporary file in the packages folder and hands its name over only
 * once the copy has passed its checks. CopyFromFile calls Begin, then Move until the source ends
 * or the kernel cannot copy, and in the latter case reads and Writes the rest. Bytes placed either
 * way go through Placed, which advances m_done, the count that the size checks and the events
 * share. The caller then calls Finish; unless that succeeds, the temporary file is removed, at the
 * latest by the destructor.
 */
#include "package_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "files.h"
#include "kernel_copy.h"

namespace vurrelay {
namespace {

// Upper bound of a watched or written piece. A slow limit lowers it: 100000 bytes a second gives
// pieces of 25000.
constexpr size_t kChunk = 64 * 1024;
// What one unwatched Move asks the kernel for (it moves at most 2 GiB a call).
constexpr size_t kWhole = size_t{1} << 30;

}  // namespace

// m_chunk and m_watched are computed from m_limiter, so it must stay declared before them in the
// class.
PackageWriter::PackageWriter(VURRELAY_ContextRec* context, int packages, const std::string& final,
                             const std::wstring& name, int64_t bytesPerSecond,
                             const CatalogComponent& expected)
    : m_context(context),
      m_packages(packages),
      m_final(final),
      m_name(name),
      m_expected(expected),
      m_limiter(bytesPerSecond),
      m_chunk(m_limiter.Piece(kChunk)),
      m_watched(m_limiter.Limited() ||
                context->subscriptions[VURRELAY_EVENT_PROGRESS].callback != nullptr) {}

PackageWriter::~PackageWriter() { Discard(); }

// May run more than once: an empty m_partial means that there is no file to remove, or that Finish
// has given it away.
void PackageWriter::Discard() {
  m_out.Reset();
  if (!m_partial.empty()) unlinkat(m_packages, m_partial.c_str(), 0);
  m_partial.clear();
}

VURRELAY_Status PackageWriter::Begin(uint64_t total) {
  m_total = total;
  // The event goes out before the file is created, so a handler that cancels here leaves nothing
  // to remove.
  if (!Notify(m_context, VURRELAY_EVENT_DOWNLOADBEGIN, m_name.c_str(), m_total, 0))
    return VURRELAY_STATUS_CANCELLED;
  m_out.Reset(CreateTemporaryAt(m_packages, m_final, &m_partial));
  if (!m_out.Valid()) {
    m_partial.clear();
    return VURRELAY_STATUS_IO_ERROR;
  }
  if (m_expected.listed) m_hash = std::make_unique<Sha256>();
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status PackageWriter::Write(const char* data, size_t size) {
  if (size == 0) return VURRELAY_STATUS_SUCCESS;
  // The subtraction cannot wrap, since m_done never passes the listed size. With 100 bytes listed
  // and 90 done, a piece of 11 is refused before any of it is written.
  if (m_expected.listed && size > m_expected.size - m_done) {
    Discard();
    return VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  // Once Move has placed bytes, a running digest would lack them, so Finish hashes the whole copy
  // instead.
  if (m_hash && !m_moved && !m_hash->Update(data, size)) return VURRELAY_STATUS_IO_ERROR;
  if (!WriteAll(m_out.Get(), data, size)) return VURRELAY_STATUS_IO_ERROR;
  return Placed(size);
}

VURRELAY_Status PackageWriter::Move(int source, size_t* moved, bool* fallback) {
  *moved = 0;
  *fallback = false;
  size_t piece = m_watched ? m_chunk : kWhole;
  // One byte more than is left shows a source longer than listed.
  if (m_expected.listed && m_expected.size - m_done < piece)
    piece = static_cast<size_t>(m_expected.size - m_done) + 1;
  ssize_t n = -1;
  struct stat cloned {};
  // A clone brings the whole file at once, so it is tried only for a still empty copy that needs
  // no pacing or progress in pieces.
  if (!m_watched && m_done == 0 && CloneFile(source, m_out.Get()) &&
      fstat(m_out.Get(), &cloned) == 0) {
    n = cloned.st_size;
    // The clone is the whole file: the rest of the loop finds the end.
    if (lseek(source, 0, SEEK_END) < 0) return VURRELAY_STATUS_IO_ERROR;
    // Cloning leaves the copy's offset at 0; without this seek, later bytes would overwrite the
    // start.
    if (lseek(m_out.Get(), 0, SEEK_END) < 0) return VURRELAY_STATUS_IO_ERROR;
  } else {
    // A failed clone is not an error: this copy is tried next, and its errno decides.
    n = CopyRange(source, m_out.Get(), piece);
  }
  if (n < 0) {
    if (!KernelCannotCopy(errno)) return VURRELAY_STATUS_IO_ERROR;
    *fallback = true;
    // *moved is 0 here just as at the source's end, so the caller must look at *fallback first.
    return VURRELAY_STATUS_SUCCESS;
  }
  if (n == 0) return VURRELAY_STATUS_SUCCESS;
  m_moved = true;
  *moved = static_cast<size_t>(n);
  // With 100 bytes listed and 90 done, the piece was 11: getting 10 is fine, getting 11 proves the
  // source too long.
  if (m_expected.listed && *moved > m_expected.size - m_done) {
    Discard();
    return VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  return Placed(*moved);
}

VURRELAY_Status PackageWriter::Placed(size_t size) {
  m_done += size;
  if (m_limiter.Limited())
    std::this_thread::sleep_until(m_limiter.Account(size, RateLimiter::Clock::now()));
  if (!Notify(m_context, VURRELAY_EVENT_PROGRESS, m_name.c_str(), m_total, m_done))
    return VURRELAY_STATUS_CANCELLED;
  // Set anew for each piece, because the source may grow. With 100 announced, it is true at 100
  // and false again at 105, and Finish then reports 105 of 105.
  m_endReported = m_done == m_total;
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status PackageWriter::Finish(std::string* temporary, uint64_t* size, UniqueFd* reader) {
  VURRELAY_Status status = VURRELAY_STATUS_SUCCESS;
  const bool hashCopy = m_expected.listed && m_moved;
  UniqueFd own;
  UniqueFd* copy = reader != nullptr ? reader : &own;
  // This comes before m_out is closed, as comparing device and inode needs both descriptors open.
  if (reader != nullptr || hashCopy) {
    // The name is opened again for reading; it must still be the file written.
    copy->Reset(openat(m_packages, m_partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat written {
    }, read{};
    if (!copy->Valid() || fstat(m_out.Get(), &written) != 0 || fstat(copy->Get(), &read) != 0 ||
        written.st_dev != read.st_dev || written.st_ino != read.st_ino)
      status = VURRELAY_STATUS_IO_ERROR;
  }
  // Closing can still report a failed write, so its result counts.
  if (close(m_out.Release()) != 0) status = VURRELAY_STATUS_IO_ERROR;
  if (status > 0 && m_expected.listed) {
    // Bytes the kernel moved are read back from the copy (from the page cache).
    const std::string digest = hashCopy ? Sha256OfFile(copy->Get()) : m_hash->HexDigest();
    // An empty digest means the copy could not be read back, which says nothing about whether it
    // matches.
    if (hashCopy && digest.empty())
      status = VURRELAY_STATUS_IO_ERROR;
    else if (m_done != m_expected.size || digest != m_expected.sha256)
      status = VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  // The end is reported once: by the last chunk, or here for an empty package or
  // one whose size changed while it was copied.
  if (status > 0 && !m_endReported &&
      !Notify(m_context, VURRELAY_EVENT_PROGRESS, m_name.c_str(), m_done, m_done))
    status = VURRELAY_STATUS_CANCELLED;
  if (status <= 0) {
    if (reader != nullptr) reader->Reset();
    Discard();
    return status;
  }
  *temporary = m_partial;
  *size = m_done;
  // Forgetting the name hands the file to the caller: the destructor no longer removes it.
  m_partial.clear();
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status CopyFromFile(int source, PackageWriter* writer) {
  struct stat st {};
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return VURRELAY_STATUS_IO_ERROR;
  VURRELAY_Status status = writer->Begin(static_cast<uint64_t>(st.st_size));
  if (status <= 0) return status;
  posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    size_t moved = 0;
    bool fallback = false;
    status = writer->Move(source, &moved, &fallback);
    if (status <= 0) return status;
    // CopyRange advanced both file offsets, so reading goes on exactly where the last Move
    // stopped.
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
