// Lua numbers (doubles) turned into the integers the relay library takes.
#pragma once

#include <cstdint>

#include "lua_api.h"

namespace update {

// Truncated toward zero into 64 bits; NaN and values outside the 64-bit range
// give 0 rather than undefined behaviour.
inline int64_t TruncateNumber(lua_Number n) {
  if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(n);
}

}  // namespace update
