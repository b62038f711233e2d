// Entity id strings of any bytes. The parser answers null or one of its
// documented messages; a parsed entity's three string forms (component id,
// extract id, product id) parse back to the same entity, as far as each form
// carries it; tocomponent and toproduct raise exactly when the parser refuses
// the argument, and otherwise give the table and text built from those forms.
//
// Everything that touches Lua runs inside one protected call (Lua errors are
// longjmps; no object with a destructor lives in these frames).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "entities.h"
#include "lua_api.h"
#include "testing/fuzz_check.h"
#include "versions.h"

namespace {

const char* const kMessages[] = {"invalid product class", "invalid product type",
                                 "minor version too large", "invalid field", "too many fields"};

bool Documented(const char* message) {
  for (const char* m : kMessages)
    if (strcmp(m, message) == 0) return true;
  return false;
}

bool SameFields(const VURRELAY_EntityItem& a, const VURRELAY_EntityItem& b) {
  return a.klass == b.klass && a.type == b.type && a.language == b.language &&
         a.platform == b.platform && a.region == b.region && a.oem == b.oem;
}

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }

// The string on top of the stack parses; returns what it gives and pops it.
VURRELAY_EntityItem ParseTop(lua_State* L) {
  FUZZ_CHECK(lua_type(L, -1) == LUA_TSTRING);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  VURRELAY_EntityItem back;
  const char* message = update::ParseEntityId(text, len, &back);
  if (message != nullptr) fprintf(stderr, "%s: %s\n", text, message);
  FUZZ_CHECK(message == nullptr);
  lua_pop(L, 1);
  return back;
}

// Field `key` of the table on top equals the string on top (popped).
void CheckStringField(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  FUZZ_CHECK(lua_type(L, -1) == LUA_TSTRING);
  FUZZ_CHECK(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);
}

void CheckIntegerField(lua_State* L, int table, const char* key, int32_t value) {
  lua_getfield(L, table, key);
  FUZZ_CHECK(lua_type(L, -1) == LUA_TNUMBER);
  FUZZ_CHECK(lua_tointeger(L, -1) == value);
  lua_pop(L, 1);
}

// Calls f(argument) in protected mode: true with its result on the stack, or
// false with the error message.
bool CallWith(lua_State* L, lua_CFunction f, int argument) {
  lua_pushcfunction(L, f);
  lua_pushvalue(L, argument);
  return lua_pcall(L, 1, 1, 0) == LUA_OK;
}

// A refused argument: an argument error naming argument 1 and the message.
void CheckRefused(lua_State* L, const char* message) {
  FUZZ_CHECK(lua_type(L, -1) == LUA_TSTRING);
  const char* error = lua_tostring(L, -1);
  FUZZ_CHECK(strstr(error, "bad argument #1") != nullptr);
  FUZZ_CHECK(strstr(error, message) != nullptr);
  lua_pop(L, 1);
}

struct Input {
  const char* data;
  size_t size;
};

// Protected body: (input).
int Check(lua_State* L) {
  const Input* input = static_cast<const Input*>(lua_touserdata(L, 1));
  lua_pushlstring(L, input->data, input->size);
  const int id = lua_gettop(L);

  VURRELAY_EntityItem entity;
  const char* message = update::ParseEntityId(input->data, input->size, &entity);
  if (message != nullptr) {
    FUZZ_CHECK(Documented(message));
    FUZZ_CHECK(!CallWith(L, update::l_tocomponent, id));
    CheckRefused(L, message);
    FUZZ_CHECK(!CallWith(L, update::l_toproduct, id));
    CheckRefused(L, message);
  } else {
    FUZZ_CHECK(input->size > 0 && input->data[0] == 'c');
    // Room for the three forms and their checks.
    FUZZ_CHECK(lua_checkstack(L, 16));

    update::ComponentToString(L, &entity);
    const int component = lua_gettop(L);
    lua_pushvalue(L, component);
    const VURRELAY_EntityItem fromComponent = ParseTop(L);
    FUZZ_CHECK(SameFields(entity, fromComponent));
    FUZZ_CHECK(fromComponent.version.major == 0 && fromComponent.version.minor == 0 &&
               fromComponent.version.build == 0 && fromComponent.version.revision == 0);

    update::EntityToString(L, &entity);
    const int extract = lua_gettop(L);
    update::ProductToString(L, &entity);
    const int product = lua_gettop(L);
    FUZZ_CHECK(lua_gettop(L) == product);  // ProductToString leaves exactly its text
    for (int form : {extract, product}) {
      lua_pushvalue(L, form);
      const VURRELAY_EntityItem back = ParseTop(L);
      FUZZ_CHECK(SameFields(entity, back));
      FUZZ_CHECK(Low32(back.version.major) == Low32(entity.version.major));
      FUZZ_CHECK(back.version.minor == entity.version.minor);  // the parser keeps it below 10000
      FUZZ_CHECK(Low32(back.version.build) == Low32(entity.version.build));
      FUZZ_CHECK(back.version.revision == 0);
    }

    // tocomponent: the table built from the same forms, or nil when a field is -10.
    FUZZ_CHECK(CallWith(L, update::l_tocomponent, id));
    const bool hidden = entity.language == -10 || entity.platform == -10 || entity.region == -10 ||
                        entity.oem == -10;
    if (hidden) {
      FUZZ_CHECK(lua_isnil(L, -1));
    } else {
      const int table = lua_gettop(L);
      FUZZ_CHECK(lua_istable(L, table));
      CheckIntegerField(L, table, "klass", entity.klass);
      CheckIntegerField(L, table, "type", entity.type);
      CheckIntegerField(L, table, "language", entity.language);
      CheckIntegerField(L, table, "platform", entity.platform);
      CheckIntegerField(L, table, "region", entity.region);
      CheckIntegerField(L, table, "oem", entity.oem);
      lua_pushvalue(L, component);
      CheckStringField(L, table, "name");
      lua_pushvalue(L, extract);
      CheckStringField(L, table, "extract");
      const update::VersionText version =
          update::ConvertVersionText(entity.klass, entity.type, entity.version.major,
                                     entity.version.minor, entity.version.build);
      lua_pushstring(L, version.s);
      CheckStringField(L, table, "version");
      lua_getfield(L, table, "friendly");
      if (const char* friendly = update::EntityFriendlyName(&entity))
        FUZZ_CHECK(lua_type(L, -1) == LUA_TSTRING && strcmp(friendly, lua_tostring(L, -1)) == 0);
      else
        FUZZ_CHECK(lua_isnil(L, -1));
    }
    lua_settop(L, product);

    // toproduct: the product id.
    FUZZ_CHECK(CallWith(L, update::l_toproduct, id));
    FUZZ_CHECK(lua_rawequal(L, -1, product));
  }

  // Arguments that are no id string at all.
  lua_settop(L, id);
  lua_pushnil(L);
  lua_pushboolean(L, static_cast<int>(input->size & 1));
  lua_newtable(L);
  for (int argument = id + 1; argument <= id + 3; ++argument) {
    FUZZ_CHECK(!CallWith(L, update::l_tocomponent, argument));
    CheckRefused(L, "expected product id string");
  }
  // A number is its text, which never starts with "c".
  lua_pushnumber(L, static_cast<lua_Number>(input->size) / 4);
  FUZZ_CHECK(!CallWith(L, update::l_toproduct, lua_gettop(L)));
  CheckRefused(L, "invalid product class");
  return 0;
}

lua_State* State() {
  static lua_State* const L = [] {
    lua_State* state = luaL_newstate();
    if (state == nullptr) abort();
    luaL_openlibs(state);  // the product id uses string.format
    return state;
  }();
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State();
  Input input{reinterpret_cast<const char*>(data), size};
  lua_pushcfunction(L, Check);
  lua_pushlightuserdata(L, &input);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    // A failed check aborts; an error here is one nobody caught.
    fprintf(stderr, "unexpected Lua error: %s\n", lua_tostring(L, -1));
    abort();
  }
  lua_settop(L, 0);
  return 0;
}
