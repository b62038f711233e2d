// meta_record.cpp - encoding and checking of the 12-byte meta record.
#include "meta_record.h"

namespace copy_dedup {

// Both directions share one check-word function: encoding stores its result, and decoding
// recomputes it from the stored time and compares.
std::uint32_t GetTimestampHash(std::int64_t time) noexcept {
  const auto bits = static_cast<std::uint64_t>(time);
  // Time 0 yields the mask itself, so twelve zero bytes fail the check.
  return static_cast<std::uint32_t>(bits) ^ static_cast<std::uint32_t>(bits >> 32) ^ kMetaCheckMask;
}

void EncodeMetaRecord(std::int64_t time, unsigned char out[kMetaRecordSize]) noexcept {
  const std::uint32_t check = GetTimestampHash(time);
  const auto bits = static_cast<std::uint64_t>(time);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(check >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(bits >> (8 * i));
}

bool DecodeMetaRecord(const unsigned char in[kMetaRecordSize], std::int64_t* time) noexcept {
  std::uint32_t check = 0;
  // Without the cast, a byte of 0x80 or more shifted by 24 would overflow int.
  for (int i = 0; i < 4; ++i) check |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  std::uint64_t bits = 0;
  // The 64-bit cast is needed because shifts reach 56.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[4 + i]) << (8 * i);
  const auto stored = static_cast<std::int64_t>(bits);
  if (check != GetTimestampHash(stored)) return false;
  *time = stored;
  return true;
}

}  // namespace copy_dedup
