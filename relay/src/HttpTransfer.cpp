/*
 * Receives one libcurl answer and puts its body into a string or at the right place in an open
 * file. Install points the handle's callbacks at the object. The first body bytes trigger Begin,
 * which decides from the status and headers whether to store or discard, and stored bytes then
 * pass in pieces through Store, the throttle and Report. A callback that gives up records the
 * reason in stop_ and returns a value that makes libcurl abort. Finish belongs after the transfer
 * because an answer without a body never reaches Begin otherwise.
 */
#include "HttpTransfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

namespace vurrelay {
namespace {

// Also the largest piece Body stores at once: it never asks for more than kReportEvery -
// unreported_, and Report zeroes unreported_ when the limit is reached, so that difference stays
// above zero.
constexpr uint64_t kReportEvery = 64 * 1024;
constexpr auto kReportInterval = std::chrono::seconds(1);
// An error answer's body is read (so the connection can be reused) up to this.
constexpr uint64_t kErrorBodyLimit = 64 * 1024;

// Parses a decimal number of text[*at...]; advances *at. False when none.
bool ParseNumber(const std::string& text, size_t* at, uint64_t* value) {
  const size_t begin = *at;
  uint64_t number = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
    ++*at;
  }
  *value = number;
  return *at > begin;
}

// "bytes <first>-<last>/<length or *>" or "bytes */<length>". first and last
// are -1 for the second form, length -1 for "*".
bool ParseContentRange(const std::string& text, int64_t* first, int64_t* last, int64_t* length) {
  const std::string unit = "bytes ";
  // "bytes 100-199/200" gives 100, 199 and 200. On a false return the outputs may already be
  // partly set, so callers must look at the result first.
  if (text.compare(0, unit.size(), unit) != 0) return false;
  size_t at = unit.size();
  uint64_t a = 0, b = 0, n = 0;
  if (at < text.size() && text[at] == '*') {
    *first = *last = -1;
    ++at;
  } else {
    if (!ParseNumber(text, &at, &a) || at >= text.size() || text[at] != '-') return false;
    ++at;
    // a <= b <= INT64_MAX makes both casts below exact.
    if (!ParseNumber(text, &at, &b) || b < a || b > INT64_MAX) return false;
    *first = static_cast<int64_t>(a);
    *last = static_cast<int64_t>(b);
  }
  if (at >= text.size() || text[at] != '/') return false;
  ++at;
  if (at < text.size() && text[at] == '*') {
    if (*first < 0) return false;
    *length = -1;
    ++at;
  } else {
    if (!ParseNumber(text, &at, &n) || n > INT64_MAX) return false;
    *length = static_cast<int64_t>(n);
    if (*last >= *length) return false;
  }
  return at == text.size();
}

// The answer's header value, or "" when it has none.
std::string HeaderValue(CURL* curl, const char* name) {
  struct curl_header* header = nullptr;
  // Request -1 means the last one made, so after a redirect the header comes from the final
  // answer. The value belongs to the handle, hence the copy into a string.
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr)
    return std::string();
  return header->value;
}

bool WriteAt(int fd, const char* data, size_t size, uint64_t position) {
  while (size > 0) {
    // pwrite takes an explicit position, so the descriptor's own file offset plays no part in
    // where a resumed body lands.
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure too, as retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// A non-null body_ is what marks memory mode in Begin and Store. The string must outlive the
// transfer.
HttpTransfer::HttpTransfer(std::string* body, size_t limit) : body_(body), limit_(limit) {
  body_->clear();
}

// position_ starts at the offset, so progress reported before any body arrives already counts the
// bytes held.
HttpTransfer::HttpTransfer(int fd, uint64_t offset) : fd_(fd), offset_(offset), position_(offset) {}

// Must run before the transfer: Begin reads the answer through curl_, and the stall clock starts
// here. The handle keeps pointers to this object, so the object has to live until the transfer is
// over.
void HttpTransfer::Install(CURL* curl, const HttpProgress& progress, int64_t bytesPerSecond,
                           long connectTimeout, long stallTimeout) {
  curl_ = curl;
  progress_ = progress;
  throttle_ = RateLimiter(bytesPerSecond);
  // At least one second; with 0 the first Tick would already find a stall.
  stall_ = std::chrono::seconds(std::max(1L, stallTimeout));
  // Before the first byte the connection may still be in the making, which
  // the connect timeout limits; the stall clock starts on top of it.
  firstByte_ = stall_ + std::chrono::seconds(std::max(0L, connectTimeout));
  start_ = lastByte_ = lastReport_ = Clock::now();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  // libcurl leaves progress calls off by default, and without them Tick would never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

size_t HttpTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpTransfer*>(self)->Body(data, size * count);
}

size_t HttpTransfer::OnHeader(char*, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<HttpTransfer*>(self);
  // Header lines count as received data for the stall clock, though their content is not looked at
  // here.
  transfer->lastByte_ = Clock::now();
  transfer->anyByte_ = true;
  return size * count;
}

int HttpTransfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpTransfer*>(self)->Tick();
}

// A non-zero result aborts the transfer. With a connect timeout of 10 and a stall timeout of 30
// seconds, the first byte may take 40 seconds and each later gap 30. The report here lets the
// progress callback cancel even while no data arrives.
int HttpTransfer::Tick() {
  const Clock::time_point now = Clock::now();
  if (now - lastByte_ >= (anyByte_ ? stall_ : firstByte_)) {
    stop_ = Stop::kStalled;
    return 1;
  }
  if (now - lastReport_ >= kReportInterval && !Report(now)) return 1;
  return 0;
}

bool HttpTransfer::Begin() {
  begun_ = true;
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t length = -1;
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

  if (body_ != nullptr) {
    // The body of another answer is not the resource. It is discarded and the transfer goes on, so
    // the caller can still see the status code.
    if (code != 200) {
      discard_ = true;
      return true;
    }
    total_ = length;
    // Refuses early when the server declares the size. An undeclared length is -1 and passes here;
    // Store then enforces the limit as bytes arrive.
    if (length > 0 && static_cast<uint64_t>(length) > limit_) {
      stop_ = Stop::kTooLarge;
      return false;
    }
    return true;
  }

  // A 200 carries the whole resource even if a range was asked for. The old bytes must go first,
  // or a shorter new body would keep the old tail behind it.
  if (code == 200) {
    total_ = length;
    restarted_ = offset_ > 0;
    position_ = 0;
    if (ftruncate(fd_, 0) != 0) {
      stop_ = Stop::kWriteFailed;
      return false;
    }
    return true;
  }
  const std::string range = HeaderValue(curl_, "Content-Range");
  int64_t first = -1, last = -1, size = -1;
  const bool parsed = ParseContentRange(range, &first, &last, &size);
  // With offset 1000, "bytes 1000-4999/5000" is accepted since 4999 + 1 = 5000, while "bytes
  // 1000-1999/5000" is refused for ending early. With "*" as the size the end cannot be checked.
  if (code == 206) {
    // The answer must continue the part and run to the resource's end.
    if (!parsed || first < 0 || static_cast<uint64_t>(first) != offset_ ||
        (size >= 0 && last + 1 != size)) {
      detail_ = "Content-Range \"" + range + "\" does not continue the part at byte " +
                std::to_string(offset_);
      stop_ = Stop::kRangeMismatch;
      // The part starts again from byte 0 on the next try.
      restarted_ = offset_ > 0;
      position_ = 0;
      if (ftruncate(fd_, 0) != 0) stop_ = Stop::kWriteFailed;
      return false;
    }
    total_ = size;
    position_ = offset_;
    // Cuts off whatever the file holds past the offset, so that only the continued bytes follow
    // it.
    if (ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
      stop_ = Stop::kWriteFailed;
      return false;
    }
    return true;
  }
  // 416 and other answers leave the part as it is; a 416 tells the size.
  if (code == 416 && parsed && first < 0) total_ = size;
  discard_ = true;
  return true;
}

// Returning fewer bytes than were given makes libcurl abort, so each return of 0 goes with a stop_
// reason set by the step that failed.
size_t HttpTransfer::Body(const char* data, size_t size) {
  lastByte_ = Clock::now();
  anyByte_ = true;
  if (!begun_ && !Begin()) return 0;
  if (discard_) {
    discarded_ += size;
    if (discarded_ > kErrorBodyLimit) {
      stop_ = Stop::kErrorBody;
      return 0;
    }
    return size;
  }
  size_t done = 0;
  while (done < size) {
    size_t piece = std::min<uint64_t>(size - done, kReportEvery - unreported_);
    // The throttle may shrink the piece further, so one large buffer does not go out as a burst.
    piece = throttle_.Piece(piece);
    if (!Store(data + done, piece)) return 0;
    done += piece;
    received_ += piece;
    unreported_ += piece;
    Clock::time_point now = Clock::now();
    if (throttle_.Limited()) {
      // Accounting follows the store: the wait pays for bytes already placed and delays the next
      // piece.
      if (!Pace(throttle_.Account(piece, now))) return 0;
      now = Clock::now();
    }
    if ((unreported_ >= kReportEvery || now - lastReport_ >= kReportInterval) && !Report(now))
      return 0;
  }
  // Time spent waiting for the throttle is no stall of the source.
  lastByte_ = Clock::now();
  return size;
}

bool HttpTransfer::Store(const char* data, size_t size) {
  if (body_ != nullptr) {
    // The subtraction cannot wrap, since the body starts empty and this test keeps it within
    // limit_. With a limit of 100 and 90 bytes held, 10 more fit and 11 do not.
    if (size > limit_ - body_->size()) {
      stop_ = Stop::kTooLarge;
      return false;
    }
    // An exception must not leave through libcurl's C code, so it becomes a stop reason.
    try {
      body_->append(data, size);
    } catch (const std::bad_alloc&) {
      stop_ = Stop::kNoMemory;
      return false;
    }
    position_ += size;
    return true;
  }
  if (!WriteAt(fd_, data, size, position_)) {
    stop_ = Stop::kWriteFailed;
    return false;
  }
  position_ += size;
  return true;
}

bool HttpTransfer::Pace(Clock::time_point until) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    if (now - lastReport_ >= kReportInterval && !Report(now)) return false;
    // Wakes at the earlier of the two times, so a long wait at a low rate still reports, and can
    // be cancelled, about once a second.
    std::this_thread::sleep_until(std::min(until, lastReport_ + kReportInterval));
  }
}

// The counters are reset even without a callback, because Body relies on unreported_ starting
// again from 0. position_ includes the resumed offset, and total_ is -1 while the size is unknown.
bool HttpTransfer::Report(Clock::time_point now) {
  lastReport_ = now;
  unreported_ = 0;
  reported_ = true;
  if (progress_ && !progress_(position_, total_)) {
    stop_ = Stop::kCancelled;
    return false;
  }
  return true;
}

bool HttpTransfer::Finish() {
  if (!begun_ && !Begin()) return false;
  return true;
}

bool HttpTransfer::ReportEnd() {
  // The reported_ test gives a transfer that never reported, such as one with an empty body, its
  // one final report.
  if (reported_ && unreported_ == 0) return true;
  return Report(Clock::now());
}

}  // namespace vurrelay
