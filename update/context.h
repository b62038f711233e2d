// The per-call relay context and the options table.
//
// Every operation creates one context from its repository path (Lua argument
// kRepositoryArg), applies the options table (kOptionsArg) to it and destroys
// it before it returns. Destroying a context, and failing to create one, also
// removes the file of the "/vurrelay" semaphore, which earlier relay libraries
// held while they worked on a repository (this one holds none, see vurrelay.h),
// so a crashed holder of one never leaves a repository locked.
#pragma once

#include "vurrelay.h"

struct lua_State;

namespace update {

// The Lua arguments of the list and copy operations (extract takes the
// repository path as kRepositoryArg too).
constexpr int kRepositoryArg = 1;
constexpr int kProductsArg = 2;
constexpr int kSourcesArg = 3;
constexpr int kOptionsArg = 4;
constexpr int kSelectionArg = 5;  // components only

// Names of the relay event types 0 to VURRELAY_EVENT_COUNT - 1, indexed by
// type; any other type is "unknown".
extern const char* const events[];
const char* EventName(int type);

// The file of the "/vurrelay" semaphore.
constexpr const char kSemaphoreFile[] = "/dev/shm/sem.vurrelay";

// What a copy does with the repository's packages afterwards, as the options
// "ur" and "removeur" ask.
enum class CleanUpMode {
  kNone,        // "ur" is true: the packages stay
  kAll,         // removeur without a keep function (the default)
  kUnlessKept,  // removeur with the "removeur" option as keep function
};

// Argument kRepositoryArg must be a string or number (else the argument error
// "expected repository path"). Returns 0 with *context set, or pushes nil, the
// status and its text and returns 3 (the caller returns those three values).
int CreateContext(lua_State* L, VURRELAY_Context* context);

// Destroys the context and removes the semaphore file (a missing file is fine).
void DestroyContext(VURRELAY_Context context);

// Applies the options table at Lua argument kOptionsArg: relay options, event
// handlers (subscribed with Callback), "ur", "removeur" and "unknown". Returns
// null, or a message for the first bad entry (one naming the key is left on the
// Lua stack, which keeps it alive); the caller frees what it holds, destroys the
// context and raises it. The caller starts `cleanupMode` at kAll; an "ur" that
// is true makes it kNone, whatever the order, and a "removeur" turns kAll into
// kUnlessKept.
const char* ContextOptions(lua_State* L, VURRELAY_Context context, CleanUpMode* cleanupMode);

}  // namespace update
