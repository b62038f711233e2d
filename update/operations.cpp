// The component operations.
#include "operations.h"

#include "context.h"
#include "entities.h"
#include "filters.h"
#include "lists.h"
#include "lua_api.h"
#include "remove_ur.h"
#include "status.h"

namespace update {
namespace {

// The Lua arguments of extract after the repository path.
constexpr int kComponentArg = 2;
constexpr int kDestinationArg = 3;

using RelayOperation = VURRELAY_Status (*)(VURRELAY_Context, VURRELAY_Product*, size_t,
                                           VURRELAY_Source*, size_t, VURRELAY_Information**);

VURRELAY_Status List(VURRELAY_Context context, VURRELAY_Product* products, size_t productCount,
                     VURRELAY_Source* sources, size_t sourceCount,
                     VURRELAY_Information** information) {
  return VURRELAY_GetInformation(context, products, productCount, sources, sourceCount,
                                 information);
}

VURRELAY_Status Everything(VURRELAY_Context context, VURRELAY_Product* products,
                           size_t productCount, VURRELAY_Source* sources, size_t sourceCount,
                           VURRELAY_Information** information) {
  return VURRELAY_Duplicate(context, products, productCount, sources, sourceCount, information);
}

// Pushes the result list (or nil), the status and its text; releases the record.
void PushResult(lua_State* L, VURRELAY_Status status, VURRELAY_Information* information) {
  if (status > 0 && information != nullptr)
    InformationToLua(L, information);
  else
    lua_pushnil(L);
  if (information != nullptr) VURRELAY_DestroyData(information);
  LuaPushstatus(L, status);
}

// Clears the repository's packages after a copy, in protected mode; its results
// and errors are dropped. kUnlessKept passes the "removeur" option as keep
// function.
void CleanUp(lua_State* L, CleanUpMode mode) {
  const int top = lua_gettop(L);
  lua_pushcfunction(L, l_removeur);
  lua_pushvalue(L, kRepositoryArg);
  int args = 1;
  if (mode == CleanUpMode::kUnlessKept) {
    lua_pushliteral(L, "removeur");
    lua_rawget(L, kOptionsArg);
    ++args;
  }
  lua_pcall(L, args, 0, 0);
  lua_settop(L, top);
}

// What one list or copy call holds until it returns.
struct Call {
  VURRELAY_Context context;
  VURRELAY_Product* products;
  size_t productCount;
  VURRELAY_Source* sources;
  size_t sourceCount;
  CleanUpMode cleanupMode;
};

// Steps shared by every list and copy operation: context, products
// (kProductsArg), sources (kSourcesArg), options (kOptionsArg). Returns 0 with
// everything set up, or 3 after pushing the results of a failed context
// creation. Bad arguments raise after freeing what is held.
int Prepare(lua_State* L, Call* call) {
  *call = Call{};
  call->cleanupMode = CleanUpMode::kAll;
  if (const int results = CreateContext(L, &call->context)) return results;
  if (const char* message = LuaToProducts(L, kProductsArg, &call->products, &call->productCount)) {
    DestroyContext(call->context);
    return luaL_error(L, "%s", message);
  }
  if (const char* message = LuaToSources(L, kSourcesArg, &call->sources, &call->sourceCount)) {
    DestroyProducts(call->products);
    DestroyContext(call->context);
    return luaL_error(L, "%s", message);
  }
  if (const char* message = ContextOptions(L, call->context, &call->cleanupMode)) {
    DestroySources(call->sources, call->sourceCount);
    DestroyProducts(call->products);
    DestroyContext(call->context);
    return luaL_error(L, "%s", message);
  }
  return 0;
}

void Release(Call* call) {
  DestroySources(call->sources, call->sourceCount);
  DestroyProducts(call->products);
  DestroyContext(call->context);
}

// A list leaves the repository as it is; a copy may clean up after itself.
enum class Kind { kList, kCopy };

int l_function(lua_State* L, RelayOperation operation, Kind kind) {
  Call call;
  if (const int results = Prepare(L, &call)) return results;
  VURRELAY_Information* information = nullptr;
  const VURRELAY_Status status = operation(call.context, call.products, call.productCount,
                                           call.sources, call.sourceCount, &information);
  PushResult(L, status, information);
  Release(&call);
  if (kind == Kind::kCopy && call.cleanupMode != CleanUpMode::kNone) CleanUp(L, call.cleanupMode);
  return 3;
}

}  // namespace

int l_list(lua_State* L) { return l_function(L, List, Kind::kList); }
int l_everything(lua_State* L) { return l_function(L, Everything, Kind::kCopy); }
int l_patterns(lua_State* L) { return l_function(L, PatternOnly, Kind::kCopy); }
int l_patternsExceptMorl(lua_State* L) { return l_function(L, PatternOnlyNoMorl, Kind::kCopy); }

int l_components(lua_State* L) {
  Call call;
  if (const int results = Prepare(L, &call)) return results;
  VURRELAY_Product* selection = nullptr;
  size_t selectionCount = 0;
  if (!lua_isnoneornil(L, kSelectionArg)) {
    if (const char* message = LuaToProducts(L, kSelectionArg, &selection, &selectionCount)) {
      Release(&call);
      return luaL_error(L, "%s", message);
    }
  }
  VURRELAY_Information* information = nullptr;
  const VURRELAY_Status status =
      FilterAndDownload(OnlyNamedComponents, call.context, call.products, call.productCount,
                        call.sources, call.sourceCount, &information, selection, selectionCount);
  PushResult(L, status, information);
  DestroyProducts(selection);
  Release(&call);
  return 3;  // "ur" and "removeur" are accepted, but components never cleans up
}

int l_extract(lua_State* L) {
  if (!lua_isstring(L, kDestinationArg))
    return luaL_argerror(L, kDestinationArg, "expected destination directory");
  if (lua_istable(L, kComponentArg)) {
    lua_getfield(L, kComponentArg, "extract");
    lua_replace(L, kComponentArg);
  }
  VURRELAY_EntityItem component;
  if (const char* message = StringToComponent(L, kComponentArg, &component))
    return luaL_argerror(L, kComponentArg, message);
  VURRELAY_Context context = nullptr;
  if (const int results = CreateContext(L, &context)) return results;
  wchar_t* destination = AtoW(lua_tostring(L, kDestinationArg));
  const VURRELAY_Status status = VURRELAY_ExportComponent(context, destination, component);
  FreeWide(destination);
  DestroyContext(context);
  return Dostatus(L, status);
}

}  // namespace update
