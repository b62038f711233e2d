// meta_record.h - the 12-byte meta record kept beside each copy.
//
// Layout, little-endian whatever the host:
//   offset 0, 4 bytes: check word, unsigned: low 32 bits of the time XOR high 32 bits
//                      of the time XOR kMetaCheckMask
//   offset 4, 8 bytes: time, signed seconds since the Unix epoch, when it was written
// A reader accepts a record only when all 12 bytes are there and the check word matches
// the time; bytes after the first 12 are ignored.
#ifndef COPY_DEDUP_META_RECORD_H
#define COPY_DEDUP_META_RECORD_H

#include <cstddef>
#include <cstdint>

namespace copy_dedup {

// The fixed mask of the check word. Writer and reader must agree on it; records
// written under another mask read as invalid and are rewritten on their next query.
constexpr std::uint32_t kMetaCheckMask = 0x6B1D5A93u;

// Size of a meta record and of a whole meta file as the writer leaves it.
constexpr std::size_t kMetaRecordSize = 12;

// The check word of a time: low 32 bits ^ high 32 bits ^ kMetaCheckMask.
std::uint32_t GetTimestampHash(std::int64_t time) noexcept;

// Writes the record for `time` into out[0..11].
void EncodeMetaRecord(std::int64_t time, unsigned char out[kMetaRecordSize]) noexcept;

// Reads the record in in[0..11]; true and the stored time in *time when the check word
// matches, false otherwise (*time untouched).
bool DecodeMetaRecord(const unsigned char in[kMetaRecordSize], std::int64_t* time) noexcept;

}  // namespace copy_dedup

#endif
