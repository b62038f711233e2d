/*
 * Repeats a fetch while its failure may pass and tries remain. FetchWithRetries knows nothing of
 * URLs or files: it calls the attempt it is given, sorts the result with Retryable and pauses in
 * Wait, where progress can cancel. FetchFileWithRetries supplies an attempt that takes its offset
 * from the part file, so a try goes on from what the one before left.
 */
#include "http_retry.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "diagnostics.h"
#include "http_client.h"

namespace vurrelay {
namespace {

bool Retryable(const HttpResult& result) {
  switch (result.status) {
    case VURRELAY_STATUS_STALLED:
    case VURRELAY_STATUS_CONNECT_FAILED:
    case VURRELAY_STATUS_TRANSFER_FAILED:
    case VURRELAY_STATUS_SOURCE_BUSY:
      return true;
    case VURRELAY_STATUS_HTTP_ERROR:
      // A 503 arrives as SOURCE_BUSY, so this decides for the others: 500 or 502 is tried again,
      // 404 or 416 is not.
      return result.httpStatus >= 500;
    default:
      return false;
  }
}

// Waits for the duration; false when progress answered false meanwhile.
bool Wait(const HttpRetryPolicy& policy, std::chrono::milliseconds duration,
          const HttpProgress& progress, const HttpResult& last) {
  const auto report = [&] { return !progress || progress(last.size, last.total); };
  if (policy.sleep) {
    policy.sleep(duration);
    return report();
  }
  const auto until = std::chrono::steady_clock::now() + duration;
  // Sleeps at most 250 ms at a time so that a cancel is noticed soon. Progress is asked before the
  // deadline is checked, so even a wait of zero reports once.
  for (;;) {
    if (!report()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_until(std::min(until, now + std::chrono::milliseconds(250)));
  }
}

HttpResult Cancelled(HttpResult last) {
  last.status = VURRELAY_STATUS_CANCELLED;
  last.error = "cancelled";
  return last;
}

}  // namespace

HttpResult FetchWithRetries(const HttpRetryPolicy& policy,
                            const std::function<HttpResult()>& attempt,
                            const HttpProgress& progress) {
  const int tries = std::max(1, policy.tries);
  bool waitedRetryAfter = false;
  bool restarted = false;
  for (int done = 0;;) {
    HttpResult result = attempt();
    // A restart in an early try must still show in the result of the last one.
    restarted = restarted || result.restarted;
    result.restarted = restarted;
    if (result.status > 0 || !Retryable(result)) return result;
    if (result.status == VURRELAY_STATUS_SOURCE_BUSY && result.retryAfter > 0) {
      if (waitedRetryAfter || result.retryAfter > policy.longestRetryAfter.count()) return result;
      waitedRetryAfter = true;
      Diagnose("waiting " + std::to_string(result.retryAfter) +
               " s as the source asked (Retry-After)");
      if (!Wait(policy, std::chrono::seconds(result.retryAfter), progress, result))
        return Cancelled(result);
      // Skips the count below, so this wait uses up no try.
      continue;
    }
    // With 3 tries and a backoff of 500 ms the waits are 500 and 1000 ms; the third failure
    // returns without one.
    if (++done >= tries) return result;
    if (!Wait(policy, policy.backoff * done, progress, result)) return Cancelled(result);
  }
}

HttpResult FetchFileWithRetries(HttpClient* client, const std::string& url, int fd,
                                const HttpRetryPolicy& policy, const HttpProgress& progress) {
  return FetchWithRetries(
      policy,
      [&]() {
        // Measured anew for each try: a failed fetch may have added bytes or emptied the file, and
        // an old offset would no longer fit it.
        struct stat st {};
        if (fstat(fd, &st) != 0) {
          HttpResult result;
          result.status = VURRELAY_STATUS_IO_ERROR;
          result.error = "the part file cannot be read";
          return result;
        }
        return client->FetchToFile(url, fd, static_cast<uint64_t>(st.st_size), progress);
      },
      progress);
}

}  // namespace vurrelay
