// Entity id strings, their three forms, entity tables and friendly names.
#include "entities.h"

#include <cstdint>
#include <cstdio>

#include "lua_api.h"
#include "versions.h"

namespace update {
namespace {

// An entity field that marks an entry the module does not show.
constexpr int32_t kHiddenField = -10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits; no digits give 0. Values wrap in the width of T.
template <typename T>
T ReadDigits(const char*& p, const char* end) {
  T value = 0;
  while (p < end && IsDigit(*p)) value = static_cast<T>(value * 10u + static_cast<T>(*p++ - '0'));
  return value;
}

// An optional "-" and decimal digits, kept in 32 bits and negated after "-".
// Klass and type read this way too: the string forms print them as signed
// numbers, so one at or above 2^31 comes back with a "-".
int32_t ReadSigned32(const char*& p, const char* end) {
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  const uint32_t value = ReadDigits<uint32_t>(p, end);
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// Version numbers as the string forms print them: the low 32 bits, unsigned,
// so that the extract id of a version at or above 2^31 still parses.
unsigned Low32(uint64_t v) { return static_cast<uint32_t>(v); }

struct FriendlyName {
  int32_t klass;
  int32_t type;
  int32_t language;  // kAnyLanguage: every language (after the exact rows)
  const char* name;
};
constexpr int32_t kAnyLanguage = INT32_MIN;

// Exact-language rows come before the catch-all row of the same type.
const FriendlyName kFriendlyNames[] = {
    {3, 0x4, 1, "morl_english"},
    {3, 0x4, 2, "morl_china"},
    {3, 0x4, 4, "morl_japan"},
    {3, 0x4, kAnyLanguage, "morl_unknown"},
    {3, 0x800, kAnyLanguage, "tolvane"},
    {3, 0x20000001, kAnyLanguage, "quor"},
    {3, 0x20000020, kAnyLanguage, "gromble_white"},
    {3, 0x20000040, kAnyLanguage, "gromble_black"},
    {3, 0x20000400, kAnyLanguage, "morl_spyware"},
    {3, 0x40000010, kAnyLanguage, "trel_da6"},
    {3, 0x40800000, kAnyLanguage, "ostrel_white_list"},
    {3, 0x48008000, 1, "fobe_english"},
    {3, 0x48008000, 2, "fobe_china"},
    {3, 0x48008000, 4, "fobe_japan"},
    {3, 0x48008000, kAnyLanguage, "fobe_unknown"},
    {3, 0x48040066, kAnyLanguage, "pellow"},
    {22, 0x8a5, kAnyLanguage, "kxru"},
};

void SetIntegerField(lua_State* L, const char* key, int32_t value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

}  // namespace

const char* ParseEntityId(const char* id, size_t len, VURRELAY_EntityItem* e) {
  *e = VURRELAY_EntityItem{};
  e->language = e->platform = e->region = e->oem = -1;
  const char* p = id;
  const char* const end = id + len;

  if (p == end || *p != 'c') return "invalid product class";
  ++p;
  e->klass = ReadSigned32(p, end);
  if (p == end || *p != 't') return "invalid product type";
  ++p;
  e->type = ReadSigned32(p, end);

  if (p < end && *p == 'v') {
    ++p;
    e->version.major = ReadDigits<uint64_t>(p, end);
    if (p < end && *p == '.') {
      ++p;
      // Four decimal places; a fifth digit is tolerated and ignored.
      uint64_t place = 1000;
      int digits = 0;
      for (; p < end && IsDigit(*p); ++p, ++digits) {
        if (digits == 5) return "minor version too large";
        e->version.minor += static_cast<uint64_t>(*p - '0') * place;
        place /= 10;
      }
      if (p < end && *p == '.') {
        ++p;
        e->version.build = ReadDigits<uint64_t>(p, end);
        if (p < end && *p == '.') {
          ++p;
          e->version.revision = ReadDigits<uint64_t>(p, end);
        }
      }
    }
  }

  for (int fields = 0; p < end; ++fields) {
    if (fields == 4) return "too many fields";
    int32_t* field = nullptr;
    switch (*p) {
      case 'l':
        field = &e->language;
        break;
      case 'p':
        field = &e->platform;
        break;
      case 'r':
        field = &e->region;
        break;
      case 'o':
        field = &e->oem;
        break;
      default:
        return "invalid field";
    }
    ++p;
    *field = ReadSigned32(p, end);
  }
  return nullptr;
}

const char* StringToComponent(lua_State* L, int index, VURRELAY_EntityItem* entity) {
  if (!lua_isstring(L, index)) return "expected product id string";
  size_t len = 0;
  const char* id = lua_tolstring(L, index, &len);
  return ParseEntityId(id, len, entity);
}

const char* StringToProduct(lua_State* L, int index, VURRELAY_Product* product) {
  product->components = nullptr;
  product->componentCount = 0;
  return StringToComponent(L, index, &product->entity);
}

void ComponentToString(lua_State* L, const VURRELAY_EntityItem* e) {
  lua_pushfstring(L, "c%dt%dl%dp%dr%do%d", e->klass, e->type, e->language, e->platform, e->region,
                  e->oem);
}

void EntityToString(lua_State* L, const VURRELAY_EntityItem* e) {
  const VersionText minor = FormatMinorVersion(e->version.minor, 0);
  // lua_pushfstring has no unsigned conversion; the numbers go through a buffer.
  char numbers[64];
  snprintf(numbers, sizeof numbers, "v%u.%.15s.%u", Low32(e->version.major), minor.s,
           Low32(e->version.build));
  lua_pushfstring(L, "c%dt%d%sl%dp%dr%do%d", e->klass, e->type, numbers, e->language, e->platform,
                  e->region, e->oem);
}

void ProductToString(lua_State* L, const VURRELAY_EntityItem* e) {
  const int top = lua_gettop(L);
  lua_getglobal(L, "string");
  lua_getfield(L, -1, "format");
  lua_pushfstring(L, "c%dt%dv%%sl%dp%dr%do%d", e->klass, e->type, e->language, e->platform,
                  e->region, e->oem);
  FormatVersion(L, e->version.major, e->version.minor, e->version.build, 3, true,
                MINOR_VERSION_FRACTION);
  lua_call(L, 2, 1);
  lua_replace(L, top + 1);  // drop the string table, keep the id
  lua_settop(L, top + 1);
}

const char* EntityFriendlyName(const VURRELAY_EntityItem* e) {
  for (const FriendlyName& row : kFriendlyNames) {
    if (row.klass == e->klass && row.type == e->type &&
        (row.language == kAnyLanguage || row.language == e->language))
      return row.name;
  }
  return nullptr;
}

void EntityToLua(lua_State* L, const VURRELAY_EntityItem* e, bool isProduct) {
  if (e->language == kHiddenField || e->platform == kHiddenField || e->region == kHiddenField ||
      e->oem == kHiddenField) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, 10);
  SetIntegerField(L, "klass", e->klass);
  SetIntegerField(L, "type", e->type);
  SetIntegerField(L, "language", e->language);
  SetIntegerField(L, "platform", e->platform);
  SetIntegerField(L, "region", e->region);
  SetIntegerField(L, "oem", e->oem);
  ConvertVersionFormatUR2UI(L, e->klass, e->type, e->version.major, e->version.minor,
                            e->version.build);
  lua_setfield(L, -2, "version");
  if (isProduct)
    ProductToString(L, e);
  else
    ComponentToString(L, e);
  lua_setfield(L, -2, "name");
  EntityToString(L, e);
  lua_setfield(L, -2, "extract");
  if (const char* friendly = EntityFriendlyName(e)) {
    lua_pushstring(L, friendly);
    lua_setfield(L, -2, "friendly");
  }
}

void ProductToLua(lua_State* L, const VURRELAY_EntityItem* entity) { EntityToLua(L, entity, true); }

void ComponentToLua(lua_State* L, const VURRELAY_EntityItem* entity) {
  EntityToLua(L, entity, false);
}

int l_tocomponent(lua_State* L) {
  VURRELAY_EntityItem entity;
  if (const char* message = StringToComponent(L, 1, &entity)) return luaL_argerror(L, 1, message);
  ComponentToLua(L, &entity);
  return 1;
}

int l_toproduct(lua_State* L) {
  VURRELAY_EntityItem entity;
  if (const char* message = StringToComponent(L, 1, &entity)) return luaL_argerror(L, 1, message);
  ProductToString(L, &entity);
  return 1;
}

}  // namespace update
