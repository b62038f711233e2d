// Product and source lists handed to the relay library, and the result list
// built from what it answers.
//
// A product list is one array (DestroyProducts frees it). A source list from a
// Lua array is one zero-filled block holding the n sources followed by their n
// proxy records; from a single URL it is one source. Every wide string in it is
// its own allocation; DestroySources frees them (wiping passwords) and the block.
//
// The builders return null or an error message and never raise for bad input;
// the caller frees what it holds and raises.
#pragma once

#include <cstddef>

#include "vurrelay.h"

struct lua_State;

namespace update {

// From an id string (or number), or an array of them (raw length, raw access).
// Messages: "expected products", "can't allocate product", or the parser's for
// the first bad element. On a message nothing is left allocated.
const char* LuaToProducts(lua_State* L, int index, VURRELAY_Product** products, size_t* count);
void DestroyProducts(VURRELAY_Product* products);

// From nothing/nil (no sources), a URL string (or number), or an array of
// tables {url = ..., proxy = {type, host, port, user, password}}; the array's
// length honours __len, the fields of its elements their __index. Elements
// that are not tables stay empty sources.
// Messages: "expected sources", "can't allocate source", "object length is not
// a number" (a __len that answers something else), or the text of an error a
// metamethod raised (left on the Lua stack, which keeps it alive; nothing is
// left allocated). Never raises for bad input.
const char* LuaToSources(lua_State* L, int index, VURRELAY_Source** sources, size_t* count);
void DestroySources(VURRELAY_Source* sources, size_t count);

// Pushes the result list: every product followed by its components under
// consecutive integer keys (a hidden entry leaves its key empty), and each entry
// with a friendly name also under that name (a later one replaces an earlier).
void InformationToLua(lua_State* L, const VURRELAY_Information* information);

// For the entry on top of the stack (left there): list[entry.friendly] = entry
// when it is a table with a "friendly" field. `list` is an absolute index.
void AddFriendly(lua_State* L, int list);

}  // namespace update
