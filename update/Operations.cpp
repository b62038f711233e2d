// The component operations.
#include "Operations.h"

#include "Context.h"
#include "Entities.h"
#include "Filters.h"
#include "Lists.h"
#include "LuaApi.h"
#include "RemoveUr.h"
#include "Status.h"

namespace update {
namespace {

using RelayOperation = VURRELAY_Status (*)(VURRELAY_Context, VURRELAY_Product*, size_t,
                                           VURRELAY_Source*, size_t, VURRELAY_Information**);

// Gives the query call the RelayOperation signature, so l_function can run it like the copy
// operations.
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
  // A record may exist even when the status is not positive; Lua then gets nil in place of the
  // list.
  if (status > 0 && information != nullptr)
    InformationToLua(L, information);
  else
    lua_pushnil(L);
  // Comes after the conversion, which reads the record, and also covers a record left by a failed
  // call.
  if (information != nullptr) VURRELAY_DestroyData(information);
  lua_pushstatus(L, status);
}

// Clears the repository's packages after a copy, in protected mode; its results
// and errors are dropped. Mode 2 passes the "removeur" option as keep function.
void CleanUp(lua_State* L, int mode) {
  const int top = lua_gettop(L);
  lua_pushcfunction(L, l_removeur);
  // The repository path is the first argument of the clean-up.
  lua_pushvalue(L, 1);
  int args = 1;
  if (mode == 2) {
    // Mode 2 is set only when the options table has "removeur", so index 4 is a table here.
    lua_pushliteral(L, "removeur");
    lua_rawget(L, 4);
    ++args;
  }
  // An error must not escape: the copy's results are already on the stack and would be lost.
  lua_pcall(L, args, 0, 0);
  lua_settop(L, top);
}

// What one list or copy call holds until it returns.
struct Call {
  // The lists and the context are owned here until Release. The result record is not part of it,
  // as PushResult frees that.
  VURRELAY_Context context;
  VURRELAY_Product* products;
  size_t productCount;
  VURRELAY_Source* sources;
  size_t sourceCount;
  int cleanupMode;
};

// Steps shared by every list and copy operation: context, products (argument
// 2), sources (3), options (4). Returns 0 with everything set up, or 3 after
// pushing the results of a failed context creation. Bad arguments raise after
// freeing what is held.
int Prepare(lua_State* L, Call* call) {
  *call = Call{};
  call->cleanupMode = 1;
  if (const int results = CreateContext(L, &call->context)) return results;
  // luaL_error does not return, so each failing step first frees what the earlier ones made,
  // newest first. The "%s" keeps a percent sign in the message from being read as a format.
  if (const char* message = LuaToProducts(L, 2, &call->products, &call->productCount)) {
    DestroyContext(call->context);
    return luaL_error(L, "%s", message);
  }
  if (const char* message = LuaToSources(L, 3, &call->sources, &call->sourceCount)) {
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

// For use after a successful Prepare, once per call. The order is the reverse of the setup, with
// the context last.
void Release(Call* call) {
  DestroySources(call->sources, call->sourceCount);
  DestroyProducts(call->products);
  DestroyContext(call->context);
}

// Common body of the list and copy functions: set up, run the operation, push its results,
// release, then perhaps clean up. The results are pushed before the release, and a failed setup
// returns its own three values.
int l_function(lua_State* L, RelayOperation operation, bool isList) {
  Call call;
  if (const int results = Prepare(L, &call)) return results;
  VURRELAY_Information* information = nullptr;
  const VURRELAY_Status status = operation(call.context, call.products, call.productCount,
                                           call.sources, call.sourceCount, &information);
  PushResult(L, status, information);
  Release(&call);
  // By now the copy's context is destroyed. A mode of 0 or -2 skips the step, and the copy's
  // status plays no part. CleanUp restores the stack top, so the three results stay in place.
  if (!isList && call.cleanupMode > 0) CleanUp(L, call.cleanupMode);
  return 3;
}

}  // namespace

int l_list(lua_State* L) { return l_function(L, List, true); }
int l_everything(lua_State* L) { return l_function(L, Everything, false); }
int l_patterns(lua_State* L) { return l_function(L, PatternOnly, false); }
int l_patternsExceptMorl(lua_State* L) { return l_function(L, PatternOnlyNoMorl, false); }

// Like l_function, but with a fifth argument that selects components, which the RelayOperation
// signature has no room for.
int l_components(lua_State* L) {
  Call call;
  if (const int results = Prepare(L, &call)) return results;
  VURRELAY_Product* selection = nullptr;
  size_t selectionCount = 0;
  // Without a selection the filter gets a null list and count 0.
  if (!lua_isnoneornil(L, 5)) {
    if (const char* message = LuaToProducts(L, 5, &selection, &selectionCount)) {
      // A failed LuaToProducts leaves nothing in selection, so releasing the call is enough.
      Release(&call);
      return luaL_error(L, "%s", message);
    }
  }
  VURRELAY_Information* information = nullptr;
  const VURRELAY_Status status =
      filterAndDownload(onlyNamedComponents, call.context, call.products, call.productCount,
                        call.sources, call.sourceCount, &information, selection, selectionCount);
  PushResult(L, status, information);
  // The selection is passed to the operation, so it is kept until that has returned.
  DestroyProducts(selection);
  Release(&call);
  return 3;  // "ur" and "removeur" are accepted, but components never cleans up
}

int l_extract(lua_State* L) {
  // Both argument checks raise, so they run before anything is allocated or a context exists.
  if (!lua_isstring(L, 3)) return luaL_argerror(L, 3, "expected destination directory");
  if (lua_istable(L, 2)) {
    // For a table, its "extract" field takes the table's place at index 2, so the parsing below
    // handles both forms alike.
    lua_getfield(L, 2, "extract");
    lua_replace(L, 2);
  }
  VURRELAY_EntityItem component;
  if (const char* message = StringToComponent(L, 2, &component))
    return luaL_argerror(L, 2, message);
  VURRELAY_Context context = nullptr;
  if (const int results = CreateContext(L, &context)) return results;
  // The wide copy is needed for the export call and freed right after it.
  wchar_t* destination = AtoW(lua_tostring(L, 3));
  const VURRELAY_Status status = VURRELAY_ExportComponent(context, destination, component);
  FreeWide(destination);
  DestroyContext(context);
  return dostatus(L, status);
}

}  // namespace update
