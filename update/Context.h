// The per-call relay context and the options table.
//
// Every operation creates one context from its repository path (Lua argument
// 1), applies the options table (Lua argument 4) to it and destroys it before
// it returns. Destroying a context, and failing to create one, also removes the
// relay library's named-semaphore file, so a crashed holder never leaves the
// repository locked.
#pragma once

#include "vurrelay.h"

struct lua_State;

namespace update {

// Names of the relay event types 0 to 5; any other type is "unknown".
constexpr int kEventCount = 6;
extern const char* const events[kEventCount];
const char* EventName(int type);

// The semaphore file of the relay library's "/vurrelay" semaphore.
constexpr const char kSemaphoreFile[] = "/dev/shm/sem.vurrelay";

// Argument 1 must be a string or number (else the argument error "expected
// repository path"). Returns 0 with *context set, or pushes nil, the status
// and its text and returns 3 (the caller returns those three values).
int CreateContext(lua_State* L, VURRELAY_Context* context);

// Destroys the context and removes the semaphore file (a missing file is fine).
void DestroyContext(VURRELAY_Context context);

// Applies the options table at Lua argument 4: relay options, event handlers
// (subscribed with Callback), "ur", "removeur" and "unknown". Returns null, or a
// message for the first bad entry (one naming the key is left on the Lua stack,
// which keeps it alive); the caller frees what it holds, destroys the context
// and raises it. `cleanupMode` starts at 1;
// afterwards it is 0 or -2 when "ur" is true (no clean-up), 2 when "removeur" is
// given and "ur" is not true, else 1.
const char* ContextOptions(lua_State* L, VURRELAY_Context context, int* cleanupMode);

}  // namespace update
