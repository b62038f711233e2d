// The relay context: one repository directory, its options and the event
// subscriptions of one caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vurrelay.h"

struct VURRELAY_ContextRec {
  std::string repository;  // the repository directory (exists when the context does)

  std::map<int, int64_t> options;             // integer and boolean options by id
  std::map<int, std::wstring> stringOptions;  // string options by id

  struct Subscription {
    VURRELAY_EventCallback callback = nullptr;
    void* user = nullptr;
  };
  Subscription subscriptions[VURRELAY_EVENT_COUNT];

  // The option's value, or fallback when it was never set.
  int64_t Option(int id, int64_t fallback) const {
    const auto found = options.find(id);
    return found == options.end() ? fallback : found->second;
  }
};

namespace vurrelay {

// Sends an event to the context's subscriber, if any. Returns false when the
// subscriber answered 0 (cancel), true otherwise (also with no subscriber).
bool Notify(VURRELAY_ContextRec* context, VURRELAY_EventType type, const wchar_t* information,
            uint64_t total, uint64_t finished);

}  // namespace vurrelay
