// Log lines of the health-check library.
//
// HC_LOG(level, "text", args...) writes one GLib message (no domain, level MESSAGE,
// whatever the line's own level) of the form
//   "[kx_am/<level>] | <text> | <module>:<line>:<function>"
// but only while bit <level> of the low byte of the host's tavd_log_mask is set. The mask
// is read for every line and nothing is formatted when the bit is clear. Each source file
// defines HC_LOG_MODULE (its module name) before including this header.
//
// Levels: 2 failed event send, 3 thread start results, failed wake-ups and a state file
// that is not a regular file, 4 a category check already running, 5 connection events
// and fail-open changes, 7 debug.
#ifndef HC_LOG_H
#define HC_LOG_H

#include <glib.h>

#include "healthcheck.h"

#ifndef HC_LOG_MODULE
#error "define HC_LOG_MODULE before including hc_log.h"
#endif

#define HC_LOG(level, fmt, ...)                                                       \
  do {                                                                                \
    if ((tavd_log_mask & 0xFFu) & (1u << (level)))                                    \
      g_log(nullptr, G_LOG_LEVEL_MESSAGE, "[kx_am/%d] | " fmt " | %s:%d:%s", (level), \
            ##__VA_ARGS__, HC_LOG_MODULE, __LINE__, __func__);                        \
  } while (0)

#endif  // HC_LOG_H
