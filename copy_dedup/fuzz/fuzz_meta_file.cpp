// A meta file of any contents and any age limit: the check either leaves a
// fresh record untouched or replaces the file with one valid record of now.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "copy_dedup.h"
#include "meta_file.h"
#include "meta_record.h"
#include "testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KxaTesting::TempDir dir("fuzz_meta");
  const std::string path = dir.path() + "/meta";

  FuzzedDataProvider in(data, size);
  const auto minutes = in.ConsumeIntegral<std::uint64_t>();
  const std::string before = in.ConsumeRemainingBytesAsString();
  if (!KxaTesting::WriteFile(path, before)) abort();

  const std::int64_t start = std::time(nullptr);
  const std::uint32_t result = copy_dedup::CheckMetaFile(path.c_str(), minutes);
  const std::string after = KxaTesting::ReadFile(path);

  std::int64_t stored = 0;
  if (result == COPY_DEDUP_FRESH) {
    // Fresh means a whole, valid record no older than the limit, left as it was.
    if (after != before || before.size() < copy_dedup::kMetaRecordSize) abort();
    if (!copy_dedup::DecodeMetaRecord(reinterpret_cast<const unsigned char*>(before.data()),
                                      &stored))
      abort();
    if (copy_dedup::GetElapsedTimeInMinute(stored) > minutes) abort();
  } else if (result == COPY_DEDUP_REFRESHED) {
    // Anything else is replaced by exactly one record of the time of the check.
    if (after.size() != copy_dedup::kMetaRecordSize) abort();
    if (!copy_dedup::DecodeMetaRecord(reinterpret_cast<const unsigned char*>(after.data()),
                                      &stored))
      abort();
    if (stored < start || stored > std::time(nullptr)) abort();
  } else {
    abort();  // a writable temporary folder never fails the rewrite
  }
  return 0;
}
