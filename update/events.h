// The relay event callback: hands relay events to the Lua handlers named in the
// options table of the running operation.
#pragma once

#include "vurrelay.h"

namespace update {

// Subscribed for every event name that has a handler. Runs synchronously inside
// the relay call, on the Lua state given as user pointer, whose stack still
// holds the operation's arguments (options table at index 4). Calls the handler
// in protected mode with {type = name [, total, finished [, information]]};
// returns 0 when the handler's first result (or its error value) is true, else
// 1. No Lua error ever leaves this function.
int Callback(VURRELAY_EventType type, VURRELAY_EventMessage* message, void* user);

}  // namespace update
