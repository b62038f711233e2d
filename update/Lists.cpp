// Product and source lists, and the result list.
#include "Lists.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "Entities.h"
#include "LuaApi.h"
#include "Numbers.h"
#include "Status.h"

namespace update {
namespace {

// Record sizes the block layout of a source list relies on.
static_assert(sizeof(VURRELAY_Source) == 32, "VURRELAY_Source is 32 bytes");
// The proxies start right after the last source in one block, so both sizes enter into where they
// lie.
static_assert(sizeof(VURRELAY_Proxy) == 40, "VURRELAY_Proxy is 40 bytes");

// Field `key` of the table at `table` as a new wide string, or null.
wchar_t* WideField(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  wchar_t* wide = LuaToW(L, -1);
  lua_pop(L, 1);
  return wide;
}

// Fills a record that is already zeroed. The three strings belong to the source list and are freed
// by DestroySources.
void ReadProxy(lua_State* L, int proxyTable, VURRELAY_Proxy* proxy) {
  lua_getfield(L, proxyTable, "type");
  // A missing or non-numeric type reads as 0; any other number than 0 becomes 1.
  proxy->type = lua_tonumber(L, -1) != 0 ? 1 : 0;
  lua_pop(L, 1);
  proxy->host = WideField(L, proxyTable, "host");
  lua_getfield(L, proxyTable, "port");
  proxy->port = static_cast<uint16_t>(TruncateNumber(lua_tonumber(L, -1)));
  lua_pop(L, 1);
  proxy->user = WideField(L, proxyTable, "user");
  proxy->password = WideField(L, proxyTable, "password");
}

}  // namespace

// Accepts a table of product strings or a single one. Returns null on success, else a message; the
// outputs are set at the very end, so after a failure the caller has nothing to free.
const char* LuaToProducts(lua_State* L, int index, VURRELAY_Product** products, size_t* count) {
  *products = nullptr;
  *count = 0;
  if (lua_istable(L, index)) {
    const size_t n = lua_rawlen(L, index);
    // An empty table is valid and yields a null list with count 0.
    if (n == 0) return nullptr;
    VURRELAY_Product* list = static_cast<VURRELAY_Product*>(calloc(n, sizeof(VURRELAY_Product)));
    if (list == nullptr) return "can't allocate product";
    for (size_t i = 0; i < n; ++i) {
      lua_rawgeti(L, index, static_cast<int>(i + 1));
      const char* message = StringToProduct(L, -1, &list[i]);
      lua_pop(L, 1);
      // One bad entry rejects the whole list.
      if (message != nullptr) {
        free(list);
        return message;
      }
    }
    *products = list;
    *count = n;
    return nullptr;
  }
  // True for numbers as well, since Lua converts them to strings.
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

// Accepts nothing, one URL or a table of source tables, with the same return convention as
// LuaToProducts. Release a successful result with DestroySources and its count.
const char* LuaToSources(lua_State* L, int index, VURRELAY_Source** sources, size_t* count) {
  *sources = nullptr;
  *count = 0;
  if (lua_isnoneornil(L, index)) return nullptr;
  if (lua_isstring(L, index)) {
    // calloc leaves proxy null, so a plain URL has no proxy.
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
  lua_len(L, index);
  int isNumber = 0;
  const lua_Integer length = lua_tointegerx(L, -1, &isNumber);
  lua_pop(L, 1);
  if (!isNumber) return "object length is not a number";
  if (length <= 0) return nullptr;
  const size_t n = static_cast<size_t>(length);
  // One block holds n sources followed by n proxy slots. For n = 3 the sources take bytes 0 to 95
  // and the proxies start at 96, 216 bytes in total. calloc also rejects a product that overflows.
  void* block = calloc(n, sizeof(VURRELAY_Source) + sizeof(VURRELAY_Proxy));
  if (block == nullptr) return "can't allocate source";
  VURRELAY_Source* list = static_cast<VURRELAY_Source*>(block);
  VURRELAY_Proxy* proxies = reinterpret_cast<VURRELAY_Proxy*>(list + n);
  for (size_t i = 0; i < n; ++i) {
    lua_rawgeti(L, index, static_cast<int>(i + 1));
    if (lua_istable(L, -1)) {
      // An absolute index, because the pushes that follow would shift a relative one.
      const int element = lua_gettop(L);
      list[i].url = WideField(L, element, "url");
      lua_getfield(L, element, "proxy");
      if (lua_istable(L, -1)) {
        ReadProxy(L, lua_gettop(L), &proxies[i]);
        // Set only when a proxy table was given; a null pointer is how DestroySources knows that
        // the slot is unused.
        list[i].proxy = &proxies[i];
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  *sources = list;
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
      // Clears the password before its memory is released.
      WipeAndFreeWide(proxy->password);
    }
  }
  // The proxy records lie in this same block, so they need no free of their own.
  free(sources);
}

// Files the table on top of the stack under its "friendly" value too, and leaves it there. A table
// with friendly = "x" becomes reachable as list["x"] next to its number. list must be an absolute
// index.
void addFriendly(lua_State* L, int list) {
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
  // Sizes the table in advance: two products with three components between them need 5 slots. A
  // total too large for int falls back to 0, which is merely a hint to Lua.
  size_t entries = information->productCount;
  for (size_t i = 0; i < information->productCount; ++i)
    entries += information->products[i].componentCount;
  lua_createtable(L, entries > INT32_MAX ? 0 : static_cast<int>(entries), 0);
  const int list = lua_gettop(L);
  // One running number covers products and components: a product with two components takes 1 to 3,
  // and the next product is 4.
  int key = 0;
  for (size_t i = 0; i < information->productCount; ++i) {
    const VURRELAY_Product& product = information->products[i];
    ProductToLua(L, &product.entity);
    // Must come before lua_rawseti, which pops the table.
    addFriendly(L, list);
    lua_rawseti(L, list, ++key);
    for (size_t j = 0; j < product.componentCount; ++j) {
      ComponentToLua(L, &product.components[j]);
      addFriendly(L, list);
      lua_rawseti(L, list, ++key);
    }
  }
}

}  // namespace update
