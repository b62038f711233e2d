// Writing one package into the repository's "packages/" under a temporary
// name, with progress events, a bandwidth limit, cancellation and, for a
// listed package, its size and SHA-256 checked on the bytes written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "context.h"
#include "descriptors.h"
#include "rate_limiter.h"
#include "sha256.h"

namespace vurrelay {

// One copy: Begin, Write as the bytes arrive, then Finish. A copy that is not
// finished leaves no temporary file.
class PackageWriter {
 public:
  // packages: the folder "packages/"; final: the package's name there; name:
  // the name the events carry; expected: the catalogue entry (its size and
  // digest are checked when listed).
  PackageWriter(VURRELAY_ContextRec* context, int packages, const std::string& final,
                const std::wstring& name, int64_t bytesPerSecond, const CatalogComponent& expected);
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Sends "downloadbegin" (total: the size the source reports) and creates the
  // temporary file. VURRELAY_STATUS_CANCELLED or VURRELAY_STATUS_IO_ERROR.
  VURRELAY_Status Begin(uint64_t total);

  // The largest piece Write should get (smaller under a slow limit, so that
  // progress keeps coming).
  size_t ChunkSize() const { return m_chunk; }

  // Writes, hashes when listed, keeps the rate and sends "progress".
  // VURRELAY_STATUS_PACKAGE_MISMATCH as soon as more bytes come than listed,
  // VURRELAY_STATUS_CANCELLED, VURRELAY_STATUS_IO_ERROR.
  VURRELAY_Status Write(const char* data, size_t size);

  // As Write, for the next bytes of the open file source (from its offset),
  // moved inside the kernel: pieces of ChunkSize() while a limit or a
  // "progress" subscriber needs them, else as much as one call moves (a
  // first call may clone the whole file). *moved is 0 at source's end. Sets
  // *fallback, having moved nothing, when the kernel cannot copy between the
  // two files: Write the rest.
  VURRELAY_Status Move(int source, size_t* moved, bool* fallback);

  // Closes the copy, reports the end and checks size and digest
  // (VURRELAY_STATUS_PACKAGE_MISMATCH; bytes that Move placed are hashed by
  // reading the copy back). On success *temporary names the
  // complete copy in "packages/" (the caller renames or removes it; the data
  // is not forced to disk, which would halve the copy rate), *size is its
  // size and, when reader is not null, *reader reads that very file; on
  // failure the copy is gone.
  VURRELAY_Status Finish(std::string* temporary, uint64_t* size, UniqueFd* reader = nullptr);

 private:
  void Discard();
  // Counts size bytes placed: keeps the rate and sends "progress".
  VURRELAY_Status Placed(size_t size);

  VURRELAY_ContextRec* m_context;
  int m_packages;
  std::string m_final;
  std::wstring m_name;
  CatalogComponent m_expected;
  RateLimiter m_limiter;  // maxbandwidth
  size_t m_chunk;
  UniqueFd m_out;
  std::string m_partial;
  std::unique_ptr<Sha256> m_hash;
  uint64_t m_total = 0, m_done = 0;
  bool m_endReported = false;
  bool m_watched = false;  // a "progress" subscriber or a limit wants every piece
  bool m_moved = false;    // Move placed bytes: the digest is taken from the copy
};

// Copies the open regular file `source` through writer (Begin, Move or, where
// the kernel cannot copy, Write, but not Finish). VURRELAY_STATUS_IO_ERROR
// when it cannot be read.
VURRELAY_Status CopyFromFile(int source, PackageWriter* writer);

}  // namespace vurrelay
