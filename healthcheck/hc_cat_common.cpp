// HCCategoryCommon: permission to check and the connected / disconnected events.
#define HC_LOG_MODULE "hc_cat_common"
#include "hc_log.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kConnectedMessage[] = "Ombrix and Nerith Service are connected";

// Copies raw bytes because the host's record has no declared type here; value points at the thing
// to store, so a pointer field needs the address of a variable holding that pointer.
void PutField(void* record, size_t offset, const void* value, size_t size) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, value, size);
}

}  // namespace

HCCategoryCommon::HCCategoryCommon() = default;

HCCategoryCommon::~HCCategoryCommon() = default;

// The engine asks when a request arrives and again at the start of the pass, so a veto that
// appears in between still stops the check.
bool HCCategoryCommon::ShouldRunHC() const {
  if (m_registered == 0) {
    HC_LOG(7, "[HealthCheck] No service is registered on category %d, give up",
           static_cast<int>(m_category));
    return false;
  }
  for (const hc_srv_data_t* record : m_services)
    if (record->should_run != nullptr && !record->should_run()) return false;
  return true;
}

void HCCategoryCommon::BuildErrorMessage(std::string& text) {
  for (hc_srv_data_t* record : m_services) {
    if (record->healthy || record->errorString == nullptr) continue;
    // The separator depends on text so far, not on position: healthy, "a", no text, "b" gives
    // "a|b".
    if (!text.empty()) text += '|';
    text += record->errorString;
    std::free(record->errorString);
    // The probe frees the old text before storing a new one, so a stale pointer here would be
    // freed twice.
    record->errorString = nullptr;
  }
}

int HCCategoryCommon::SendHealthCheckEvent(tavd_hc_cat_common_event* payload) {
  void* record = tavd_event_alloc(0);
  if (record == nullptr) {
    // Not handed to the host, so nobody else would free it.
    std::free(payload->message);
    std::free(payload);
    return -1;
  }
  const uint64_t header = HC_EVENT_HEADER;
  const uint32_t kind = HC_EVENT_KIND_CAT_COMMON;
  void (*freeFn)(void*) = tavd_event_free_hc_cat_common;
  void* payloadAddress = payload;
  PutField(record, HC_EVENT_OFFSET_HEADER, &header, sizeof header);
  PutField(record, HC_EVENT_OFFSET_KIND, &kind, sizeof kind);
  PutField(record, HC_EVENT_OFFSET_FREE_FN, &freeFn, sizeof freeFn);
  PutField(record, HC_EVENT_OFFSET_PAYLOAD, &payloadAddress, sizeof payloadAddress);
  const int result = send_tavd_event_async(record);
  // The hold is dropped after a refused send too, but the payload is left alone because the host
  // already owns it.
  tavd_event_release(record);
  if (result != 0)
    HC_LOG(2, "send_tavd_event_async(TAVD_EVENT_MGMT_HC_CAT_COMMON) failed: %d", result);
  return result;
}

void HCCategoryCommon::GenHCEventConnected() {
  auto* payload =
      static_cast<tavd_hc_cat_common_event*>(std::calloc(1, sizeof(tavd_hc_cat_common_event)));
  // Only the event is lost: JudgeHealthState still moves the state afterwards.
  if (payload == nullptr) return;
  payload->status = HC_STATE_CONNECTED;
  payload->message = strdup(kConnectedMessage);
  if (SendHealthCheckEvent(payload) == 0)
    HC_LOG(5, "[HealthCheck] Send out CONNECTED event for category %u", m_category);
}

void HCCategoryCommon::GenHCEventDisconnected() {
  std::string text;
  // Runs under the category's m_lock with all probes joined, so no probe is writing these texts
  // meanwhile.
  BuildErrorMessage(text);
  auto* payload =
      static_cast<tavd_hc_cat_common_event*>(std::calloc(1, sizeof(tavd_hc_cat_common_event)));
  if (payload == nullptr) return;
  payload->status = HC_STATE_DISCONNECTED;
  // When no unhealthy service left a text, the message is an empty string rather than null.
  payload->message = strdup(text.c_str());
  if (SendHealthCheckEvent(payload) == 0)
    HC_LOG(5, "[HealthCheck] Send out DISCONNECTED event for category %u", m_category);
}
