// HCCategoryBase: registration, the parallel probe run and the judgement of a category.
#define HC_LOG_MODULE "hc_cat_base"
#include "hc_log.h"

#include <pthread.h>

namespace {

uint32_t ServiceBit(const hc_srv_data_t* record) { return 1u << (record->service % 32u); }

}  // namespace

HCCategoryBase::HCCategoryBase() : m_state(HC_STATE_UNKNOWN), m_category(0), m_registered(0) {}

HCCategoryBase::~HCCategoryBase() = default;

void HCCategoryBase::GenHCEventConnected() {}

void HCCategoryBase::GenHCEventDisconnected() {}

bool HCCategoryBase::RegisterSrv(hc_srv_data_t* record) {
  if (record == nullptr) return false;
  const uint32_t bit = ServiceBit(record);
  // Services whose numbers agree in the low 5 bits are the same service.
  if (m_registered & bit) return false;
  m_registered |= bit;
  m_services.push_back(record);
  return true;
}

void HCCategoryBase::DumpSrv(const hc_srv_data_t* record) const {
  if (record == nullptr) return;
  HC_LOG(7, "[%s] service=%u, type=%u, healthy=%d, errorString=%s, thread_start=%p", "DumpSrv",
         record->service, record->type, record->healthy ? 1 : 0,
         record->errorString ? record->errorString : "(null)",
         reinterpret_cast<void*>(record->thread_start));
}

void HCCategoryBase::DoHealthCheck() {
  // A second check of the same category while one runs is refused, never queued.
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    HC_LOG(4, "%s is doing, give up", "DoHealthCheck");
  } else {
    std::vector<pthread_t> threads(m_services.size());
    std::vector<bool> started(m_services.size(), false);
    for (size_t i = 0; i < m_services.size(); ++i) {
      hc_srv_data_t* record = m_services[i];
      if (record->thread_start != nullptr &&
          pthread_create(&threads[i], nullptr, record->thread_start, &record->service) == 0)
        started[i] = true;
      else
        record->healthy = false;  // no probe ran: no evidence the service works
    }
    for (size_t i = 0; i < m_services.size(); ++i)
      if (started[i]) pthread_join(threads[i], nullptr);
    JudgeHealthState();
    lock.unlock();  // the category is free again before the line goes to the host
  }
  HC_LOG(7, "[HealthCheck] Health state for category %u is %d", m_category,
         static_cast<int>(GetHealthState()));
}

void HCCategoryBase::JudgeHealthState() {
  uint32_t healthyBits = 0;
  for (const hc_srv_data_t* record : m_services) {
    if (record->healthy)
      healthyBits |= ServiceBit(record);
    else
      healthyBits &= ~ServiceBit(record);
  }
  const bool allHealthy = (m_registered & healthyBits) == m_registered;
  const uint8_t state = GetHealthState();
  // The state moves even when the event cannot be sent; it is never sent again.
  if (allHealthy) {
    if (state == HC_STATE_CONNECTED) return;
    if (state == HC_STATE_DISCONNECTED) GenHCEventConnected();
    SetHealthState(HC_STATE_CONNECTED);
  } else {
    if (state == HC_STATE_DISCONNECTED) return;
    if (state == HC_STATE_UNKNOWN || state == HC_STATE_CONNECTED) GenHCEventDisconnected();
    SetHealthState(HC_STATE_DISCONNECTED);
  }
}
