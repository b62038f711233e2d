// The example host's side of the event contract: records handed out by tavd_event_alloc,
// queued by send_tavd_event_async and delivered (printed) later on the main thread.
#ifndef HC_HOST_EVENTS_H
#define HC_HOST_EVENTS_H

#include <cstdio>

// Prints and frees every event queued so far; returns how many there were.
int DeliverQueuedEvents(FILE* out);

#endif  // HC_HOST_EVENTS_H
