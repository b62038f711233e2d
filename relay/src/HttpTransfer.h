// One fetch's side of libcurl's callbacks: where the body goes (memory with a
// limit, or a part file resumed at an offset), progress, cancel, the bandwidth
// limit and the stall clock.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "HttpResult.h"
#include "RateLimiter.h"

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

  Stop stop() const { return stop_; }
  uint64_t received() const { return received_; }
  uint64_t position() const { return position_; }
  int64_t total() const { return total_; }
  bool restarted() const { return restarted_; }
  const std::string& detail() const { return detail_; }  // what kRangeMismatch saw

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

  std::string* body_ = nullptr;
  size_t limit_ = 0;
  int fd_ = -1;
  uint64_t offset_ = 0;

  CURL* curl_ = nullptr;
  HttpProgress progress_;
  RateLimiter throttle_{0};
  Clock::duration stall_{};
  Clock::duration firstByte_{};

  bool begun_ = false;
  bool discard_ = false;  // an answer whose body is not the resource
  uint64_t discarded_ = 0;
  Stop stop_ = Stop::kNone;
  std::string detail_;
  uint64_t received_ = 0;
  uint64_t position_ = 0;
  uint64_t unreported_ = 0;
  bool reported_ = false;
  int64_t total_ = -1;
  bool restarted_ = false;
  Clock::time_point start_{};
  Clock::time_point lastByte_{};
  Clock::time_point lastReport_{};
  bool anyByte_ = false;
};

}  // namespace vurrelay
