// Product and source lists from generated Lua values. The fuzz bytes are a
// small program that builds a value on a fresh Lua state: nil, booleans,
// integers, floats (NaN, infinities, huge, negative), strings (ids, URLs,
// binary), nested tables, arrays with holes, metatables whose __len answers a
// value or raises and whose __index is a table (a proxy), a value or an error.
// LuaToProducts and LuaToSources must agree with a plain reading of the same
// value done here, answer only their documented messages, never raise, keep
// the Lua stack as it was (or one message above it), not change the value, and
// leave nothing allocated once the lists are destroyed.
//
// Everything that touches Lua runs inside one protected call (Lua errors are
// longjmps; no object with a destructor lives in these frames).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <limits>

#include "entities.h"
#include "lists.h"
#include "lua_api.h"
#include "testing/fuzz_check.h"

namespace {

// Bounds that keep one input fast.
constexpr int kMaxStack = 24;              // values the program may hold at once
constexpr int kMaxTableItems = 8;          // values one table operation takes
constexpr int kMaxIndex = 70;              // highest integer key set directly
constexpr size_t kMaxStringBytes = 64;     // bytes of one binary string
constexpr lua_Integer kMaxSources = 4096;  // longer claimed lengths are skipped
constexpr int kTypedElements = 128;        // elements whose type is watched

const char* const kIds[] = {"c3t4",           "c22t2213v1.5l1",           "c3t4v1.123456", "x3t4",
                            "c3t4l-10",       "c1t256v11.0.2580l1",       "c-2t-3o-7",     "",
                            "c3t4l1p1r1o1l2", "c2t1207960066v10.850.1234"};
const char* const kTexts[] = {"file:///srv/a", "/srv/b", "",     "proxy.example", "8080",
                              "secret",        "-1",     "0x10", "1e3",           " 7 "};
const char* const kKeys[] = {"url", "proxy", "type", "host", "port", "user", "password", "x"};
const double kNumbers[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           1e300,
                           -1e300,
                           9223372036854775808.0,
                           -9223372036854775808.0,
                           9007199254740993.0,
                           -0.0,
                           0.5,
                           -2.7,
                           3.9,
                           65535.0,
                           65536.0,
                           70000.0,
                           -1.0,
                           4294967296.0};

template <typename T, size_t N>
constexpr size_t Count(const T (&)[N]) {
  return N;
}

// The fuzz bytes, read from the front; zeros once they run out.
struct Reader {
  const uint8_t* data;
  size_t left;
  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *data++;
  }
  uint64_t Word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
};

// Metamethods: answer upvalue 1, or raise it.
int Answer(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}
int Raise(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return lua_error(L);
}

// Sets metatable field `event` of the table at `table` to the value on top
// (popped), making the metatable when there is none.
void SetMeta(lua_State* L, int table, const char* event) {
  if (!lua_getmetatable(L, table)) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, table);
  }
  lua_insert(L, -2);
  lua_setfield(L, -2, event);  // a fresh table without metatable: a plain set
  lua_pop(L, 1);
}

// Runs the program; leaves the values it built above `base`.
void Build(lua_State* L, Reader* in, int base) {
  while (in->left > 0) {
    const int held = lua_gettop(L) - base;
    const uint8_t op = in->Byte();
    if (held >= kMaxStack && op % 20 < 10) continue;  // room first
    switch (op % 20) {
      case 0:
        lua_pushnil(L);
        break;
      case 1:
        lua_pushboolean(L, in->Byte() & 1);
        break;
      case 2:
        lua_pushinteger(L, static_cast<int8_t>(in->Byte()));
        break;
      case 3:
        lua_pushinteger(L, static_cast<lua_Integer>(in->Word()));
        break;
      case 4:
        lua_pushnumber(L, kNumbers[in->Byte() % Count(kNumbers)]);
        break;
      case 5: {
        const uint64_t bits = in->Word();
        double d;
        memcpy(&d, &bits, sizeof d);
        lua_pushnumber(L, d);
        break;
      }
      case 6: {
        char bytes[kMaxStringBytes];
        size_t n = in->Byte() % (kMaxStringBytes + 1);
        if (n > in->left) n = in->left;
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(in->Byte());
        lua_pushlstring(L, bytes, n);
        break;
      }
      case 7:
        lua_pushstring(L, kIds[in->Byte() % Count(kIds)]);
        break;
      case 8: {
        const uint8_t pick = in->Byte();
        if (pick == 255)
          lua_pushlstring(L, "h\0st", 4);  // an embedded NUL ends the wide copy
        else
          lua_pushstring(L, kTexts[pick % Count(kTexts)]);
        break;
      }
      case 9: {  // a table of the top k values as t[1..k]; nils make holes
        const int k = std::min<int>(in->Byte() % (kMaxTableItems + 1), held);
        lua_createtable(L, k, 0);
        for (int i = 1; i <= k; ++i) {
          lua_pushvalue(L, -k - 2 + i);
          lua_rawseti(L, -2, i);
        }
        if (k > 0) {  // the table takes the place of the values
          lua_replace(L, -k - 1);
          lua_pop(L, k - 1);
        }
        break;
      }
      case 10:  // below[key] = top (raw)
        if (held >= 2 && lua_istable(L, -2)) {
          lua_pushstring(L, kKeys[in->Byte() % Count(kKeys)]);
          lua_insert(L, -2);
          lua_rawset(L, -3);
        }
        break;
      case 11:  // below[i] = top (raw), far keys make holes
        if (held >= 2 && lua_istable(L, -2)) lua_rawseti(L, -2, 1 + in->Byte() % kMaxIndex);
        break;
      case 12:  // __len answers the top value
      case 13:  // __len raises it
      case 14:  // __index answers it
      case 15:  // __index raises it
        if (held >= 2 && lua_istable(L, -2)) {
          lua_pushcclosure(L, op % 2 == 0 ? Answer : Raise, 1);
          SetMeta(L, lua_gettop(L) - 1, op % 20 < 14 ? "__len" : "__index");
        }
        break;
      case 16:  // __index is the top table (a proxy, or a loop)
        if (held >= 2 && lua_istable(L, -2) && lua_istable(L, -1))
          SetMeta(L, lua_gettop(L) - 1, "__index");
        break;
      case 17:  // a copy of any held value (shared parts, cycles)
        if (held > 0 && held < kMaxStack) lua_pushvalue(L, base + 1 + in->Byte() % held);
        break;
      case 18:
        if (held > 0) lua_pop(L, 1);
        break;
      default:  // swap the top two
        if (held >= 2) lua_insert(L, -2);
        break;
    }
  }
}

bool IsOneOf(const char* message, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (strcmp(message, t) == 0) return true;
  return false;
}

// The wide copy of a Lua string or number at `index` (a copy is converted),
// else null.
void CheckWide(lua_State* L, int index, const wchar_t* wide) {
  if (!lua_isstring(L, index)) {
    FUZZ_CHECK(wide == nullptr);
    return;
  }
  lua_pushvalue(L, index);
  const char* bytes = lua_tostring(L, -1);
  const size_t len = strlen(bytes);  // the copy ends at the first NUL
  FUZZ_CHECK(wide != nullptr);
  FUZZ_CHECK(wcslen(wide) == len);
  for (size_t i = 0; i < len; ++i)
    FUZZ_CHECK(static_cast<uint32_t>(wide[i]) == static_cast<unsigned char>(bytes[i]));
  lua_pop(L, 1);
}

// ------------------------------------------------------------------ products

// The parser's answer for the element (or value) copied onto the top; pops it.
const char* ParseTopCopy(lua_State* L, VURRELAY_EntityItem* entity) {
  const char* message = "expected product id string";
  if (lua_isstring(L, -1)) {
    size_t len = 0;
    const char* id = lua_tolstring(L, -1, &len);
    message = update::ParseEntityId(id, len, entity);
  }
  lua_pop(L, 1);
  return message;
}

void CheckProducts(lua_State* L, int value) {
  const int top = lua_gettop(L);
  const int typeBefore = lua_type(L, value);
  int elementTypes[kTypedElements];
  const size_t n = lua_istable(L, value) ? lua_rawlen(L, value) : 0;
  for (size_t i = 0; i < n && i < kTypedElements; ++i) {
    lua_rawgeti(L, value, static_cast<int>(i + 1));
    elementTypes[i] = lua_type(L, -1);
    lua_pop(L, 1);
  }

  VURRELAY_Product* products = nullptr;
  size_t count = 99;
  const char* message = update::LuaToProducts(L, value, &products, &count);
  FUZZ_CHECK(lua_gettop(L) == top);
  FUZZ_CHECK(lua_type(L, value) == typeBefore);  // a number is parsed from a copy
  for (size_t i = 0; i < n && i < kTypedElements; ++i) {
    lua_rawgeti(L, value, static_cast<int>(i + 1));
    FUZZ_CHECK(lua_type(L, -1) == elementTypes[i]);
    lua_pop(L, 1);
  }

  // The reference: the raw length, each raw element parsed; the first refusal
  // is the answer.
  VURRELAY_EntityItem entity;
  if (lua_istable(L, value) || lua_isstring(L, value)) {
    const size_t expected = lua_istable(L, value) ? n : 1;
    const char* refusal = nullptr;
    for (size_t i = 0; i < expected && refusal == nullptr; ++i) {
      if (lua_istable(L, value))
        lua_rawgeti(L, value, static_cast<int>(i + 1));
      else
        lua_pushvalue(L, value);
      refusal = ParseTopCopy(L, &entity);
      if (refusal == nullptr && message == nullptr) {
        FUZZ_CHECK(memcmp(&products[i].entity, &entity, sizeof entity) == 0);
        FUZZ_CHECK(products[i].components == nullptr && products[i].componentCount == 0);
      }
    }
    if (refusal != nullptr) {
      FUZZ_CHECK(message != nullptr && strcmp(message, refusal) == 0);
      FUZZ_CHECK(products == nullptr && count == 0);
    } else {
      FUZZ_CHECK(message == nullptr);
      FUZZ_CHECK(count == expected);
      FUZZ_CHECK(count == 0 || products != nullptr);
    }
  } else {
    FUZZ_CHECK(message != nullptr && strcmp(message, "expected products") == 0);
    FUZZ_CHECK(products == nullptr && count == 0);
  }
  update::DestroyProducts(products);
}

// ------------------------------------------------------------------- sources

// What the reference reading of a source list works on.
struct SourceCheck {
  const VURRELAY_Source* sources;  // null: only read, compare nothing
  size_t count;
  lua_Integer length;
  int isNumber;
};

// Protected: (table, check) -> the length, honouring __len.
int ReferenceLength(lua_State* L) {
  SourceCheck* check = static_cast<SourceCheck*>(lua_touserdata(L, 2));
  lua_len(L, 1);
  check->length = lua_tointegerx(L, -1, &check->isNumber);
  return 0;
}

// Protected: (table, check) -> reads every element as a source would be read
// and, with sources given, compares.
int ReferenceElements(lua_State* L) {
  SourceCheck* check = static_cast<SourceCheck*>(lua_touserdata(L, 2));
  const VURRELAY_Source* sources = check->sources;
  const VURRELAY_Proxy* proxies =
      sources ? reinterpret_cast<const VURRELAY_Proxy*>(sources + check->count) : nullptr;
  for (size_t i = 0; i < check->count; ++i) {
    lua_settop(L, 2);
    lua_rawgeti(L, 1, static_cast<int>(i + 1));
    const int element = lua_gettop(L);
    if (sources) {
      for (uint8_t byte : sources[i].reserved) FUZZ_CHECK(byte == 0);
    }
    if (!lua_istable(L, element)) {
      if (sources) FUZZ_CHECK(sources[i].url == nullptr && sources[i].proxy == nullptr);
      continue;
    }
    lua_getfield(L, element, "url");
    if (sources) CheckWide(L, -1, sources[i].url);
    lua_getfield(L, element, "proxy");
    const int proxyTable = lua_gettop(L);
    if (!lua_istable(L, proxyTable)) {
      if (sources) FUZZ_CHECK(sources[i].proxy == nullptr);
      continue;
    }
    const VURRELAY_Proxy* proxy = sources ? sources[i].proxy : nullptr;
    if (sources) {
      FUZZ_CHECK(proxy == &proxies[i]);  // proxy records follow the sources in one block
      FUZZ_CHECK(proxy->padding0 == 0);
      for (uint16_t pad : proxy->padding1) FUZZ_CHECK(pad == 0);
    }
    lua_getfield(L, proxyTable, "type");
    int isNumber = 0;
    const lua_Number type = lua_tonumberx(L, -1, &isNumber);
    if (proxy) FUZZ_CHECK(proxy->type == ((isNumber && type != 0) ? 1u : 0u));
    lua_getfield(L, proxyTable, "host");
    if (proxy) CheckWide(L, -1, proxy->host);
    lua_getfield(L, proxyTable, "port");
    lua_Number port = lua_tonumberx(L, -1, &isNumber);
    if (!isNumber) port = 0;
    // Truncated toward zero; NaN and numbers outside 64 bits give 0; 16 bits kept.
    const int64_t whole = (port > -9223372036854775808.0 && port < 9223372036854775808.0)
                              ? static_cast<int64_t>(port)
                              : 0;
    if (proxy) FUZZ_CHECK(proxy->port == static_cast<uint16_t>(whole));
    lua_getfield(L, proxyTable, "user");
    if (proxy) CheckWide(L, -1, proxy->user);
    lua_getfield(L, proxyTable, "password");
    if (proxy) CheckWide(L, -1, proxy->password);
  }
  return 0;
}

// Runs a reference step in protected mode on (table, check): null, or the
// text of the error it raised (left on the stack).
const char* Reference(lua_State* L, lua_CFunction step, int table, SourceCheck* check) {
  lua_pushcfunction(L, step);
  lua_pushvalue(L, table);
  lua_pushlightuserdata(L, check);
  if (lua_pcall(L, 2, 0, 0) == LUA_OK) return nullptr;
  if (lua_isstring(L, -1)) return lua_tostring(L, -1);
  const char* type = luaL_typename(L, -1);
  lua_pop(L, 1);
  return lua_pushfstring(L, "(error object is a %s value)", type);
}

void CheckSources(lua_State* L, int value) {
  const int top = lua_gettop(L);
  SourceCheck check{};
  const char* lengthError = nullptr;
  if (lua_istable(L, value)) {
    lengthError = Reference(L, ReferenceLength, value, &check);
    // A claimed length beyond the bound would only make this input slow.
    if (lengthError == nullptr && check.isNumber && check.length > kMaxSources) {
      lua_settop(L, top);
      return;
    }
  }
  const int base = lua_gettop(L);

  VURRELAY_Source* sources = nullptr;
  size_t count = 99;
  const char* message = update::LuaToSources(L, value, &sources, &count);
  const bool fixedText =
      message == nullptr || IsOneOf(message, {"expected sources", "can't allocate source",
                                              "object length is not a number"});
  if (fixedText)
    FUZZ_CHECK(lua_gettop(L) == base);
  else
    FUZZ_CHECK(lua_gettop(L) == base + 1 && lua_tostring(L, -1) == message);
  if (message != nullptr) FUZZ_CHECK(sources == nullptr && count == 0);

  if (lua_isnoneornil(L, value)) {
    FUZZ_CHECK(message == nullptr && sources == nullptr && count == 0);
  } else if (lua_isstring(L, value)) {
    FUZZ_CHECK(message == nullptr && count == 1 && sources != nullptr);
    CheckWide(L, value, sources[0].url);
    FUZZ_CHECK(sources[0].proxy == nullptr);
    for (uint8_t byte : sources[0].reserved) FUZZ_CHECK(byte == 0);
  } else if (!lua_istable(L, value)) {
    FUZZ_CHECK(message != nullptr && strcmp(message, "expected sources") == 0);
  } else if (lengthError != nullptr) {
    FUZZ_CHECK(message != nullptr && strcmp(message, lengthError) == 0);
  } else if (!check.isNumber) {
    FUZZ_CHECK(message != nullptr && strcmp(message, "object length is not a number") == 0);
  } else if (check.length <= 0) {
    FUZZ_CHECK(message == nullptr && count == 0 && sources == nullptr);
  } else {
    // Every element read again: the same values, or the same error.
    check.count = static_cast<size_t>(check.length);
    check.sources = message == nullptr ? sources : nullptr;
    if (message == nullptr) FUZZ_CHECK(count == check.count && sources != nullptr);
    const char* readError = Reference(L, ReferenceElements, value, &check);
    if (message != nullptr) {
      FUZZ_CHECK(readError != nullptr && strcmp(readError, message) == 0);
    } else if (readError != nullptr) {
      fprintf(stderr, "the reference read failed: %s\n", readError);
      abort();
    }
  }
  update::DestroySources(sources, count);
  lua_settop(L, top);
}

// Protected body: (reader).
int Check(lua_State* L) {
  Reader* in = static_cast<Reader*>(lua_touserdata(L, 1));
  FUZZ_CHECK(lua_checkstack(L, kMaxStack + 16));
  const int base = lua_gettop(L);
  Build(L, in, base);
  // The value: the last one built; with nothing built, an absent argument.
  const int value = lua_gettop(L) > base ? lua_gettop(L) : base + 1;
  CheckProducts(L, value);
  CheckSources(L, value);
  // A nil or absent sources argument is no sources at all.
  VURRELAY_Source* sources = nullptr;
  size_t count = 99;
  FUZZ_CHECK(update::LuaToSources(L, lua_gettop(L) + 1, &sources, &count) == nullptr);
  FUZZ_CHECK(sources == nullptr && count == 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) abort();
  Reader in{data, size};
  lua_pushcfunction(L, Check);
  lua_pushlightuserdata(L, &in);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    // A failed check aborts; an error here is one the lists let through.
    fprintf(stderr, "unexpected Lua error: %s\n", lua_tostring(L, -1));
    abort();
  }
  lua_close(L);
  return 0;
}
