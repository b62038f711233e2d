// The per-call relay context and the options table.
#include "context.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "events.h"
#include "lua_api.h"
#include "numbers.h"
#include "status.h"

namespace update {

const char* const events[] = {"download",     "progress",      "removebegin",
                              "removefailed", "downloadbegin", "downloadend"};
static_assert(std::size(events) == VURRELAY_EVENT_COUNT, "a name for every relay event type");

const char* EventName(int type) {
  return type >= 0 && type < VURRELAY_EVENT_COUNT ? events[type] : "unknown";
}

namespace {

struct Option {
  char type;  // 'i' integer, 'b' boolean, 's' string
  const char* name;
  int id;  // the relay library's option id
};

const Option options[] = {
    {'i', "maxbandwidth", VURRELAY_OPTION_MAXBANDWIDTH},
    {'b', "buildpatch", VURRELAY_OPTION_BUILDPATCH},
    {'i', "maxmerge", VURRELAY_OPTION_MAXMERGE},
    {'i', "diffcount", VURRELAY_OPTION_DIFFCOUNT},
    {'i', "keepcount", VURRELAY_OPTION_KEEPCOUNT},
    {'i', "httpslevel", VURRELAY_OPTION_HTTPSLEVEL},
    {'b', "enable_check_file_type_blacklist", VURRELAY_OPTION_ENABLE_CHECK_FILE_TYPE_BLACKLIST},
    {'s', "file_type_blacklist", VURRELAY_OPTION_FILE_TYPE_BLACKLIST},
};

void RemoveSemaphoreFile() { unlink(kSemaphoreFile); }

// The text in the current locale's multibyte encoding as a new wide string; an
// empty one when it does not convert. Null only when memory runs out.
wchar_t* LocaleToW(const char* text) {
  mbstate_t state{};
  const char* probe = text;
  size_t len = mbsrtowcs(nullptr, &probe, 0, &state);
  if (len == static_cast<size_t>(-1)) len = 0;
  wchar_t* wide = static_cast<wchar_t*>(calloc(len + 1, sizeof(wchar_t)));
  if (wide == nullptr || len == 0) return wide;
  state = mbstate_t{};
  const char* source = text;
  mbsrtowcs(wide, &source, len + 1, &state);
  wide[len] = L'\0';
  return wide;
}

// One relay option; null or a message pushed onto the stack.
const char* ApplyOption(lua_State* L, VURRELAY_Context context, const Option& option,
                        const char* key, int value) {
  switch (option.type) {
    case 'i': {
      int isNumber = 0;
      const lua_Number n = lua_tonumberx(L, value, &isNumber);
      if (!isNumber) return lua_pushfstring(L, "%s must be a integer", key);
      VURRELAY_SetOption(context, option.id, TruncateNumber(n));
      return nullptr;
    }
    case 'b':
      if (!lua_isboolean(L, value)) return lua_pushfstring(L, "%s must be a boolean", key);
      VURRELAY_SetOption(context, option.id, lua_toboolean(L, value) ? 1 : 0);
      return nullptr;
    default: {
      if (!lua_isstring(L, value)) return lua_pushfstring(L, "%s must be a string", key);
      wchar_t* wide = LocaleToW(lua_tostring(L, value));
      VURRELAY_SetStringOption(context, option.id, wide != nullptr ? wide : L"");
      FreeWide(wide);
      return nullptr;
    }
  }
}

// One entry of the options table, key at `key` and value at `value` (the
// key's text is `name`).
const char* ApplyEntry(lua_State* L, VURRELAY_Context context, const char* name, int value,
                       CleanUpMode* mode) {
  for (int type = 0; type < VURRELAY_EVENT_COUNT; ++type) {
    if (strcmp(name, events[type]) != 0) continue;
    if (!lua_isfunction(L, value)) return lua_pushfstring(L, "%s must be a function", name);
    VURRELAY_SubscribeEvent(context, static_cast<VURRELAY_EventType>(type), Callback, L);
    return nullptr;
  }
  for (const Option& option : options) {
    if (strcmp(name, option.name) == 0) return ApplyOption(L, context, option, name, value);
  }
  if (strcmp(name, "ur") == 0) {
    if (!lua_isboolean(L, value)) return lua_pushstring(L, "ur must be boolean");
    if (lua_toboolean(L, value)) *mode = CleanUpMode::kNone;
    return nullptr;
  }
  if (strcmp(name, "removeur") == 0) {
    if (!lua_isfunction(L, value)) return lua_pushstring(L, "removeur must be a function");
    if (*mode == CleanUpMode::kAll) *mode = CleanUpMode::kUnlessKept;
    return nullptr;
  }
  if (strcmp(name, "unknown") == 0) {
    // Looked up by name when an event of an unnamed type arrives.
    if (!lua_isfunction(L, value)) return lua_pushstring(L, "unknown must be a function");
    return nullptr;
  }
  return lua_pushfstring(L, "%s is not a valid option", name);
}

}  // namespace

int CreateContext(lua_State* L, VURRELAY_Context* context) {
  if (!lua_isstring(L, kRepositoryArg))
    return luaL_argerror(L, kRepositoryArg, "expected repository path");
  wchar_t* repository = AtoW(lua_tostring(L, kRepositoryArg));
  const VURRELAY_Status status = VURRELAY_CreateContext(context, repository);
  FreeWide(repository);
  if (status > 0) return 0;
  RemoveSemaphoreFile();
  lua_pushnil(L);
  LuaPushstatus(L, status);
  return 3;
}

void DestroyContext(VURRELAY_Context context) {
  VURRELAY_DestroyContext(context);
  RemoveSemaphoreFile();
}

const char* ContextOptions(lua_State* L, VURRELAY_Context context, CleanUpMode* cleanupMode) {
  if (lua_isnoneornil(L, kOptionsArg)) return nullptr;
  if (!lua_istable(L, kOptionsArg)) return "not a table of options";
  lua_pushnil(L);
  while (lua_next(L, kOptionsArg) != 0) {
    const int value = lua_gettop(L);
    const int key = value - 1;
    if (!lua_isstring(L, key)) return "options must be named";
    lua_pushvalue(L, key);  // the text of a number key, without touching the traversal key
    const char* name = lua_tostring(L, -1);
    if (const char* message = ApplyEntry(L, context, name, value, cleanupMode)) return message;
    lua_settop(L, key);
  }
  return nullptr;
}

}  // namespace update
