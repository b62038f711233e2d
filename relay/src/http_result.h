// What one fetch from a network source ended with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vurrelay.h"

namespace vurrelay {

// Called with the bytes of the resource held so far (in the file: the part's
// size) and its full size (-1 when unknown): at least every 64 KiB of body and
// at least once a second while the transfer waits. Answering false cancels the
// fetch, which then ends with VURRELAY_STATUS_CANCELLED.
using HttpProgress = std::function<bool(uint64_t done, int64_t total)>;

struct HttpResult {
  VURRELAY_Status status = VURRELAY_STATUS_FAILED;
  long httpStatus = 0;      // the server's last HTTP status, 0 when none came
  std::string error;        // the transport's error text (never a password)
  int64_t retryAfter = -1;  // seconds of a Retry-After header, -1 when none
  uint64_t received = 0;    // body bytes this fetch stored
  uint64_t size = 0;        // bytes of the resource held at the end
  int64_t total = -1;       // the resource's full size, -1 when unknown
  bool restarted = false;   // a file fetch started the part again from byte 0
  bool overLimit = false;   // a memory fetch's answer was longer than its limit
  long connections = 0;     // connections the fetch had to open (0: one was reused)
};

}  // namespace vurrelay
