// Event records are reference-counted: the library holds one reference from alloc to
// release, the delivery queue another from send to delivery.
#include "host_events.h"

#include "healthcheck.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// Events pass from the sending thread to the caller of DeliverQueuedEvents through one first-in,
// first-out queue. A record is raw bytes read at the contract's offsets, and it carries its own
// function for freeing the payload. One mutex guards the queue and every change of refs after
// allocation.
struct EventRecord {
  unsigned char fields[HC_EVENT_MIN_SIZE];
  int refs;
};

std::mutex g_queueLock;
std::deque<EventRecord*> g_queue;

void Unref(EventRecord* record) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(g_queueLock);
    last = --record->refs == 0;
  }
  if (last) std::free(record);
}

template <class T>
T Field(const EventRecord* record, size_t offset) {
  T value;
  std::memcpy(&value, record->fields + offset, sizeof value);
  return value;
}

}  // namespace

extern "C" {

unsigned int tavd_log_mask = 0;

void* tavd_event_alloc(int) {
  // Zeroed memory makes an unset payload or free function read as null, which delivery checks for.
  auto* record = static_cast<EventRecord*>(std::calloc(1, sizeof(EventRecord)));
  if (record != nullptr) record->refs = 1;
  return record;
}

int send_tavd_event_async(void* event) {
  auto* record = static_cast<EventRecord*>(event);
  std::lock_guard<std::mutex> lock(g_queueLock);
  // The reference is taken under the same lock as the push, so refs goes 1 to 2 before delivery
  // can see the record. Release and delivery may then come in either order.
  ++record->refs;
  g_queue.push_back(record);
  return 0;
}

void tavd_event_release(void* event) { Unref(static_cast<EventRecord*>(event)); }

void tavd_event_free_hc_cat_common(void* payload) {
  auto* p = static_cast<tavd_hc_cat_common_event*>(payload);
  if (p == nullptr) return;
  std::free(p->message);
  std::free(p);
}

}  // extern "C"

int DeliverQueuedEvents(FILE* out) {
  int delivered = 0;
  for (;;) {
    EventRecord* record;
    {
      // The lock covers only the pop. Unref takes the same non-recursive mutex, so holding it
      // through the loop body would deadlock.
      std::lock_guard<std::mutex> lock(g_queueLock);
      if (g_queue.empty()) break;
      record = g_queue.front();
      g_queue.pop_front();
    }
    auto* payload = Field<tavd_hc_cat_common_event*>(record, HC_EVENT_OFFSET_PAYLOAD);
    auto freeFn = Field<void (*)(void*)>(record, HC_EVENT_OFFSET_FREE_FN);
    if (Field<uint32_t>(record, HC_EVENT_OFFSET_KIND) == HC_EVENT_KIND_CAT_COMMON && payload) {
      std::fprintf(out, "event: %s \"%s\"\n",
                   payload->status == HC_STATE_CONNECTED ? "CONNECTED" : "DISCONNECTED",
                   payload->message ? payload->message : "");
      std::fflush(out);
    }
    if (freeFn != nullptr) freeFn(payload);
    Unref(record);
    ++delivered;
  }
  return delivered;
}
