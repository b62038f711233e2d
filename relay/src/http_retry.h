// Trying a fetch again when a source may answer better a moment later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "http_result.h"

namespace vurrelay {

class HttpClient;

struct HttpRetryPolicy {
  int tries = 2;                               // fetches per source, at least 1
  std::chrono::milliseconds backoff{500};      // before try n + 1: n times this
  std::chrono::seconds longestRetryAfter{60};  // a longer Retry-After is not waited
  // Waits; empty: the calling thread sleeps. Tests pass one that only records.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs attempt until it succeeds or a failure that will not get better:
// a certificate, host name, proxy, cancel, I/O, invalid argument or HTTP
// failure below 500 (4xx, 3xx, 416) is returned at once. A stall, a failed
// connection, a cut transfer or a 5xx is tried again after a back-off while
// tries remain. A 429 or 503 with Retry-After of at most longestRetryAfter
// seconds is waited for once, and then tried once more beyond the tries; a
// longer Retry-After, or a second one, is returned (the caller fails over).
// Every wait reports to progress at least once a second (with the last
// result's size and total) and ends early with VURRELAY_STATUS_CANCELLED when
// it answers false.
HttpResult FetchWithRetries(const HttpRetryPolicy& policy,
                            const std::function<HttpResult()>& attempt,
                            const HttpProgress& progress);

// The fetch of url into the part file fd with retries: each try resumes at the
// part's size at that moment.
HttpResult FetchFileWithRetries(HttpClient* client, const std::string& url, int fd,
                                const HttpRetryPolicy& policy, const HttpProgress& progress);

}  // namespace vurrelay
