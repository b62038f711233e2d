// The Lua 5.2 C API as the module uses it. Debian's Lua is built as C, so its
// errors are longjmps: no object with a destructor may be alive in a frame that
// a Lua error can cross. The module links no Lua library; the symbols come from
// the process that loads it.
#pragma once

#include <lua.hpp>
