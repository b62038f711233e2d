// One fetch's side of libcurl's callbacks: where the body goes (memory with a
// limit, or a part file resumed at an offset), progress, cancel, the bandwidth
// limit and the stall clock.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "http_result.h"
#include "rate_limiter.h"

namespace vurrelay {

class HttpTransfer {
 public:
  using Clock = std::chrono::steady_clock;

  // Why the transfer stopped before libcurl finished it, if it did.
  enum class Stop {
    kNone,
    kCancelled,      // the progress callback answered false
    kStalled,        // nothing received for the stall timeout
    kWriteFailed,    // the file could not be written
    kTooLarge,       // a memory body over its limit
    kNoMemory,       // a memory body could not grow
    kRangeMismatch,  // a 206 whose Content-Range does not continue the part
    kErrorBody,      // the body of an error answer went on too long
  };

  // A body kept in memory, at most limit bytes (only a 200 answer is stored).
  HttpTransfer(std::string* body, size_t limit);
  // A body written at its place in the open file fd that holds offset bytes:
  // a 206 continuing at offset appends, a 200 starts the file again at byte 0.
  HttpTransfer(int fd, uint64_t offset);

  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Sets the callbacks (and their data) on the easy handle.
  void Install(CURL* curl, const HttpProgress& progress, int64_t bytesPerSecond,
               long connectTimeout, long stallTimeout);

  // After curl_easy_perform: settles an answer that had no body (the file of
  // an empty 200 is emptied too). False when that failed (see stop()).
  bool Finish();

  // Reports the last bytes to the progress callback unless already reported.
  // False when it answered false.
  bool ReportEnd();

  Stop stop() const { return m_stop; }
  uint64_t received() const { return m_received; }
  uint64_t position() const { return m_position; }
  int64_t total() const { return m_total; }
  bool restarted() const { return m_restarted; }
  const std::string& detail() const { return m_detail; }  // what kRangeMismatch saw

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  size_t Body(const char* data, size_t size);
  int Tick();
  // Decides what the answer's body is for, once its headers are in.
  bool Begin();
  bool Store(const char* data, size_t size);
  bool Report(Clock::time_point now);
  // Waits until the throttle allows more, reporting at least once a second.
  bool Pace(Clock::time_point until);

  std::string* m_body = nullptr;
  size_t m_limit = 0;
  int m_fd = -1;
  uint64_t m_offset = 0;

  CURL* m_curl = nullptr;
  HttpProgress m_progress;
  RateLimiter m_throttle{0};
  Clock::duration m_stall{};
  Clock::duration m_firstByte{};

  bool m_begun = false;
  bool m_discard = false;  // an answer whose body is not the resource
  uint64_t m_discarded = 0;
  Stop m_stop = Stop::kNone;
  std::string m_detail;
  uint64_t m_received = 0;
  uint64_t m_position = 0;
  uint64_t m_unreported = 0;
  bool m_reported = false;
  int64_t m_total = -1;
  bool m_restarted = false;
  Clock::time_point m_start{};
  Clock::time_point m_lastByte{};
  Clock::time_point m_lastReport{};
  bool m_anyByte = false;
};

}  // namespace vurrelay
