/*
 * Calls the callback subscribed for an event type and returns false only when it answers zero; an
 * event without a callback counts as agreed.
 */
#include "context.h"

namespace vurrelay {

bool Notify(VURRELAY_ContextRec* context, VURRELAY_EventType type, const wchar_t* information,
            uint64_t total, uint64_t finished) {
  const int index = static_cast<int>(type);
  if (index < 0 || index >= VURRELAY_EVENT_COUNT) return true;
  const VURRELAY_ContextRec::Subscription& subscription = context->subscriptions[index];
  if (subscription.callback == nullptr) return true;
  // Lives on the stack, so the pointer holds only during the callback.
  VURRELAY_EventMessage message{information, total, finished};
  return subscription.callback(type, &message, subscription.user) != 0;
}

}  // namespace vurrelay
