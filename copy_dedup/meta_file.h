// meta_file.h - judging and writing the meta file beside a copy.
#ifndef COPY_DEDUP_META_FILE_H
#define COPY_DEDUP_META_FILE_H

#include <cstdint>

namespace copy_dedup {

// Whole minutes from `time` (seconds since the epoch) to now: the difference in
// seconds as a floating-point number, divided by 60 and truncated toward zero, as an
// unsigned 32-bit number. A time less than a minute in the future gives 0; a time one
// minute or more in the future, or more minutes in the past than 32 bits hold, gives
// the largest value, 0xFFFFFFFF, so that such a record is stale under any `minutes`
// below that.
std::uint32_t GetElapsedTimeInMinute(std::int64_t time) noexcept;

// Writes a meta record with the current time to `path`, replacing the file. The record
// is written to a new file beside `path` and renamed over it, so that a concurrent
// reader sees either the previous file or the whole new record, never a torn or
// truncated one. Returns true on success; on failure `path` is left as it was and no
// temporary file remains.
bool CreateMetaFile(const char* path) noexcept;

// Judges the meta file at `path`: fresh when 12 bytes can be read from a regular file
// (a symbolic link is not followed), the check word
// matches and no more than `minutes` whole minutes have passed since its time. Fresh:
// COPY_DEDUP_FRESH, the file untouched. Otherwise the file is rewritten with
// create_meta_file: COPY_DEDUP_REFRESHED, or COPY_DEDUP_META_WRITE_FAILED when that
// write fails.
std::uint32_t CheckMetaFile(const char* path, std::uint64_t minutes) noexcept;

}  // namespace copy_dedup

#endif
