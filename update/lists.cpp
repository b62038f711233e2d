// Product and source lists, and the result list.
#include "lists.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "entities.h"
#include "lua_api.h"
#include "numbers.h"
#include "status.h"

namespace update {
namespace {

// The block layout of a source list puts the proxy records right after the
// sources (the record sizes are checked by vurrelay.h).
static_assert(sizeof(VURRELAY_Source) % alignof(VURRELAY_Proxy) == 0,
              "proxy records after the sources are aligned");

// Field `key` of the table at `table` as a new wide string, or null.
wchar_t* WideField(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  wchar_t* wide = LuaToW(L, -1);
  lua_pop(L, 1);
  return wide;
}

void ReadProxy(lua_State* L, int proxyTable, VURRELAY_Proxy* proxy) {
  lua_getfield(L, proxyTable, "type");
  proxy->type = lua_tonumber(L, -1) != 0 ? 1 : 0;
  lua_pop(L, 1);
  proxy->host = WideField(L, proxyTable, "host");
  lua_getfield(L, proxyTable, "port");
  proxy->port = static_cast<uint16_t>(TruncateNumber(lua_tonumber(L, -1)));
  lua_pop(L, 1);
  proxy->user = WideField(L, proxyTable, "user");
  proxy->password = WideField(L, proxyTable, "password");
}

// What the protected steps of LuaToSources read into.
struct SourceRead {
  lua_Integer length;
  int isNumber;
  VURRELAY_Source* list;  // count sources, then count proxy records
  VURRELAY_Proxy* proxies;
  size_t count;
};

// Protected: (table, read) -> the table's length, honouring __len.
int ReadLength(lua_State* L) {
  SourceRead* read = static_cast<SourceRead*>(lua_touserdata(L, 2));
  lua_len(L, 1);
  read->length = lua_tointegerx(L, -1, &read->isNumber);
  return 0;
}

// Protected: (table, read) -> its elements (raw access) as sources. The
// fields are read with metamethods; whatever a raising one leaves half read is
// already linked into read->list, where DestroySources finds it.
int ReadElements(lua_State* L) {
  SourceRead* read = static_cast<SourceRead*>(lua_touserdata(L, 2));
  for (size_t i = 0; i < read->count; ++i) {
    lua_rawgeti(L, 1, static_cast<int>(i + 1));
    if (lua_istable(L, -1)) {
      const int element = lua_gettop(L);
      read->list[i].url = WideField(L, element, "url");
      lua_getfield(L, element, "proxy");
      if (lua_istable(L, -1)) {
        read->list[i].proxy = &read->proxies[i];
        ReadProxy(L, lua_gettop(L), &read->proxies[i]);
      }
    }
    lua_settop(L, 2);
  }
  return 0;
}

// Runs body(table, read) in protected mode, so that an error raised by a
// metamethod (__len, __index) never unwinds through the caller, which holds
// memory and a relay context. Null, or the error's text, left on the stack to
// keep it alive.
const char* Protected(lua_State* L, lua_CFunction body, int table, SourceRead* read) {
  const int absolute = lua_absindex(L, table);
  lua_pushcfunction(L, body);
  lua_pushvalue(L, absolute);
  lua_pushlightuserdata(L, read);
  if (lua_pcall(L, 2, 0, 0) == LUA_OK) return nullptr;
  if (lua_isstring(L, -1)) return lua_tostring(L, -1);
  const char* type = luaL_typename(L, -1);
  lua_pop(L, 1);
  return lua_pushfstring(L, "(error object is a %s value)", type);
}

}  // namespace

const char* LuaToProducts(lua_State* L, int index, VURRELAY_Product** products, size_t* count) {
  *products = nullptr;
  *count = 0;
  if (lua_istable(L, index)) {
    const size_t n = lua_rawlen(L, index);
    if (n == 0) return nullptr;
    VURRELAY_Product* list = static_cast<VURRELAY_Product*>(calloc(n, sizeof(VURRELAY_Product)));
    if (list == nullptr) return "can't allocate product";
    for (size_t i = 0; i < n; ++i) {
      lua_rawgeti(L, index, static_cast<int>(i + 1));
      const char* message = StringToProduct(L, -1, &list[i]);
      lua_pop(L, 1);
      if (message != nullptr) {
        free(list);
        return message;
      }
    }
    *products = list;
    *count = n;
    return nullptr;
  }
  if (lua_isstring(L, index)) {
    VURRELAY_Product* one = static_cast<VURRELAY_Product*>(calloc(1, sizeof(VURRELAY_Product)));
    if (one == nullptr) return "can't allocate product";
    lua_pushvalue(L, index);  // parse a copy: a number must not change in place
    const char* message = StringToProduct(L, -1, one);
    lua_pop(L, 1);
    if (message != nullptr) {
      free(one);
      return message;
    }
    *products = one;
    *count = 1;
    return nullptr;
  }
  return "expected products";
}

void DestroyProducts(VURRELAY_Product* products) { free(products); }

const char* LuaToSources(lua_State* L, int index, VURRELAY_Source** sources, size_t* count) {
  *sources = nullptr;
  *count = 0;
  if (lua_isnoneornil(L, index)) return nullptr;
  if (lua_isstring(L, index)) {
    VURRELAY_Source* one = static_cast<VURRELAY_Source*>(calloc(1, sizeof(VURRELAY_Source)));
    if (one == nullptr) return "can't allocate source";
    lua_pushvalue(L, index);
    one->url = LuaToW(L, -1);
    lua_pop(L, 1);
    *sources = one;
    *count = 1;
    return nullptr;
  }
  if (!lua_istable(L, index)) return "expected sources";

  // The length honours __len. A length that is not a number is reported like
  // any other bad list, so the caller can free what it holds before raising
  // (luaL_len would raise from here and leak the caller's context and products).
  SourceRead read{};
  if (const char* message = Protected(L, ReadLength, index, &read)) return message;
  if (!read.isNumber) return "object length is not a number";
  if (read.length <= 0) return nullptr;
  const size_t n = static_cast<size_t>(read.length);
  void* block = calloc(n, sizeof(VURRELAY_Source) + sizeof(VURRELAY_Proxy));
  if (block == nullptr) return "can't allocate source";
  read.list = static_cast<VURRELAY_Source*>(block);
  read.proxies = reinterpret_cast<VURRELAY_Proxy*>(read.list + n);
  read.count = n;
  if (const char* message = Protected(L, ReadElements, index, &read)) {
    DestroySources(read.list, n);
    return message;
  }
  *sources = read.list;
  *count = n;
  return nullptr;
}

void DestroySources(VURRELAY_Source* sources, size_t count) {
  if (sources == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    FreeWide(sources[i].url);
    if (VURRELAY_Proxy* proxy = sources[i].proxy) {
      FreeWide(proxy->host);
      FreeWide(proxy->user);
      WipeAndFreeWide(proxy->password);
    }
  }
  free(sources);
}

void AddFriendly(lua_State* L, int list) {
  if (!lua_istable(L, -1)) return;
  lua_getfield(L, -1, "friendly");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushvalue(L, -2);
  lua_settable(L, list);
}

void InformationToLua(lua_State* L, const VURRELAY_Information* information) {
  size_t entries = information->productCount;
  for (size_t i = 0; i < information->productCount; ++i)
    entries += information->products[i].componentCount;
  lua_createtable(L, entries > INT32_MAX ? 0 : static_cast<int>(entries), 0);
  const int list = lua_gettop(L);
  int key = 0;
  for (size_t i = 0; i < information->productCount; ++i) {
    const VURRELAY_Product& product = information->products[i];
    ProductToLua(L, &product.entity);
    AddFriendly(L, list);
    lua_rawseti(L, list, ++key);
    for (size_t j = 0; j < product.componentCount; ++j) {
      ComponentToLua(L, &product.components[j]);
      AddFriendly(L, list);
      lua_rawseti(L, list, ++key);
    }
  }
}

}  // namespace update
