/*
 * Takes one HTTP answer from libcurl's callbacks and puts its body into a string or a file, with
 * progress reports, throttling and stall detection. Install must come before the transfer. The
 * first call of Body lets Begin judge the status and headers, later ones just store, and Tick
 * watches the clock in between. Finish covers an answer without a body, and ReportEnd gives the
 * closing report. Whatever ends the transfer from here records its reason in m_stop, because
 * libcurl's own code would only say that a callback refused.
 */
#include "http_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

namespace vurrelay {
namespace {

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
    // Tests before multiplying, as unsigned overflow would wrap silently. For 18446744073709551615
    // the last step has 1844674407370955161 and digit 5, which just passes; digit 6 fails.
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
  if (text.compare(0, unit.size(), unit) != 0) return false;
  size_t at = unit.size();
  uint64_t a = 0, b = 0, n = 0;
  if (at < text.size() && text[at] == '*') {
    *first = *last = -1;
    ++at;
  } else {
    // The first position needs no range check of its own: the last one must be at least as large
    // and at most INT64_MAX.
    if (!ParseNumber(text, &at, &a) || at >= text.size() || text[at] != '-') return false;
    ++at;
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
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr)
    return std::string();
  return header->value;
}

bool WriteAt(int fd, const char* data, size_t size, uint64_t position) {
  // pwrite may store less than asked, so the rest is written in further rounds. A return of 0
  // counts as failure, or the loop might not end.
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

HttpTransfer::HttpTransfer(std::string* body, size_t limit) : m_body(body), m_limit(limit) {
  m_body->clear();
}

// The position starts at the offset, so a report made before any body already counts the part's
// bytes.
HttpTransfer::HttpTransfer(int fd, uint64_t offset)
    : m_fd(fd), m_offset(offset), m_position(offset) {}

void HttpTransfer::Install(CURL* curl, const HttpProgress& progress, int64_t bytesPerSecond,
                           long connectTimeout, long stallTimeout) {
  m_curl = curl;
  m_progress = progress;
  m_throttle = RateLimiter(bytesPerSecond);
  m_stall = std::chrono::seconds(std::max(1L, stallTimeout));
  // Before the first byte the connection may still be in the making, which
  // the connect timeout limits; the stall clock starts on top of it.
  m_firstByte = m_stall + std::chrono::seconds(std::max(0L, connectTimeout));
  // With 15 s to connect and a stall limit of 30 s, silence ends the fetch after 45 s at first,
  // and after 30 s once a byte has come.
  m_start = m_lastByte = m_lastReport = Clock::now();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
  // libcurl keeps the bare pointer, so this object must stay alive and in place until the transfer
  // ends.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  // Without this libcurl does not call the progress function, and stalls and cancels would go
  // unnoticed while no data comes.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

size_t HttpTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpTransfer*>(self)->Body(data, size * count);
}

size_t HttpTransfer::OnHeader(char*, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<HttpTransfer*>(self);
  transfer->m_lastByte = Clock::now();
  transfer->m_anyByte = true;
  return size * count;
}

// libcurl's byte counts are ignored: they cover this transfer alone, not the bytes a resumed part
// already held.
int HttpTransfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpTransfer*>(self)->Tick();
}

int HttpTransfer::Tick() {
  const Clock::time_point now = Clock::now();
  if (now - m_lastByte >= (m_anyByte ? m_stall : m_firstByte)) {
    m_stop = Stop::kStalled;
    return 1;
  }
  if (now - m_lastReport >= kReportInterval && !Report(now)) return 1;
  return 0;
}

// Decides once per answer where its body goes. False ends the transfer with m_stop set; true goes
// on, either storing or, with m_discard, throwing the body away.
bool HttpTransfer::Begin() {
  m_begun = true;
  long code = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t length = -1;
  curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

  if (m_body != nullptr) {
    if (code != 200) {
      m_discard = true;
      return true;
    }
    m_total = length;
    // A declared length over the limit fails before anything is stored. When the length is unknown
    // (-1), Store applies the limit as bytes arrive.
    if (length > 0 && static_cast<uint64_t>(length) > m_limit) {
      m_stop = Stop::kTooLarge;
      return false;
    }
    return true;
  }

  if (code == 200) {
    m_total = length;
    m_restarted = m_offset > 0;
    m_position = 0;
    // The whole resource is coming. Without the cut, an old part longer than the new body would
    // keep its tail.
    if (ftruncate(m_fd, 0) != 0) {
      m_stop = Stop::kWriteFailed;
      return false;
    }
    return true;
  }
  const std::string range = HeaderValue(m_curl, "Content-Range");
  int64_t first = -1, last = -1, size = -1;
  const bool parsed = ParseContentRange(range, &first, &last, &size);
  if (code == 206) {
    // The answer must continue the part and run to the resource's end.
    if (!parsed || first < 0 || static_cast<uint64_t>(first) != m_offset ||
        (size >= 0 && last + 1 != size)) {
      m_detail = "Content-Range \"" + range + "\" does not continue the part at byte " +
                 std::to_string(m_offset);
      m_stop = Stop::kRangeMismatch;
      // The part starts again from byte 0 on the next try.
      m_restarted = m_offset > 0;
      m_position = 0;
      if (ftruncate(m_fd, 0) != 0) m_stop = Stop::kWriteFailed;
      return false;
    }
    m_total = size;
    m_position = m_offset;
    // Drops whatever lies beyond the offset, so that the file's size again equals the position
    // where writing resumes.
    if (ftruncate(m_fd, static_cast<off_t>(m_offset)) != 0) {
      m_stop = Stop::kWriteFailed;
      return false;
    }
    return true;
  }
  // 416 and other answers leave the part as it is; a 416 tells the size.
  if (code == 416 && parsed && first < 0) m_total = size;
  m_discard = true;
  return true;
}

// Returning 0 instead of size makes libcurl abort the transfer.
size_t HttpTransfer::Body(const char* data, size_t size) {
  m_lastByte = Clock::now();
  m_anyByte = true;
  if (!m_begun && !Begin()) return 0;
  if (m_discard) {
    m_discarded += size;
    if (m_discarded > kErrorBodyLimit) {
      // Reading on would cost more than a reusable connection is worth; the outcome is still
      // classified by the HTTP status.
      m_stop = Stop::kErrorBody;
      return 0;
    }
    return size;
  }
  size_t done = 0;
  while (done < size) {
    // Pieces end exactly at the report mark: with 60 KiB unreported, a 16 KiB block is split into
    // 4 and 12 KiB. Report resets the count at 64 KiB, so the difference stays above zero.
    size_t piece = std::min<uint64_t>(size - done, kReportEvery - m_unreported);
    piece = m_throttle.Piece(piece);
    if (!Store(data + done, piece)) return 0;
    done += piece;
    m_received += piece;
    m_unreported += piece;
    Clock::time_point now = Clock::now();
    if (m_throttle.Limited()) {
      if (!Pace(m_throttle.Account(piece, now))) return 0;
      now = Clock::now();
    }
    if ((m_unreported >= kReportEvery || now - m_lastReport >= kReportInterval) && !Report(now))
      return 0;
  }
  // Time spent waiting for the throttle is no stall of the source.
  m_lastByte = Clock::now();
  return size;
}

bool HttpTransfer::Store(const char* data, size_t size) {
  if (m_body != nullptr) {
    // Written as a subtraction so that the sum cannot overflow; the body never exceeds the limit,
    // so it cannot wrap either. With a limit of 100 and 90 held, 10 more fit and 11 do not.
    if (size > m_limit - m_body->size()) {
      m_stop = Stop::kTooLarge;
      return false;
    }
    // The exception is caught here because it must not travel through libcurl's C code.
    try {
      m_body->append(data, size);
    } catch (const std::bad_alloc&) {
      m_stop = Stop::kNoMemory;
      return false;
    }
    m_position += size;
    return true;
  }
  if (!WriteAt(m_fd, data, size, m_position)) {
    m_stop = Stop::kWriteFailed;
    return false;
  }
  m_position += size;
  return true;
}

// Sleeps inside the write callback, where libcurl cannot call OnProgress, so it has to report and
// notice a cancel itself. It wakes at the deadline or the next report, whichever is first.
bool HttpTransfer::Pace(Clock::time_point until) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    if (now - m_lastReport >= kReportInterval && !Report(now)) return false;
    std::this_thread::sleep_until(std::min(until, m_lastReport + kReportInterval));
  }
}

bool HttpTransfer::Report(Clock::time_point now) {
  m_lastReport = now;
  m_unreported = 0;
  m_reported = true;
  if (m_progress && !m_progress(m_position, m_total)) {
    m_stop = Stop::kCancelled;
    return false;
  }
  return true;
}

bool HttpTransfer::Finish() {
  // An empty body never reaches Body. Begin still has to run, for example to empty an old part
  // when a 200 brings zero bytes.
  if (!m_begun && !Begin()) return false;
  return true;
}

bool HttpTransfer::ReportEnd() {
  // Skipped when the last report already covered every stored byte. An answer with no report so
  // far gets one here, and progress can still cancel at this point.
  if (m_reported && m_unreported == 0) return true;
  return Report(Clock::now());
}

}  // namespace vurrelay
