// The component operations: list, copy (everything, patterns,
// patternsExceptMorl, components) and extract.
//
// list/everything/patterns/patternsExceptMorl(repository, products, sources,
// options) and components(..., selection) return the result list (or nil), the
// status and its text. Relay failures are returned; bad arguments and bad
// options raise Lua errors after everything held has been freed. The three copy
// operations other than components then clear the repository's packages
// (removeur) unless the option "ur" is true; errors of that clean-up are
// discarded.
//
// extract(repository, component, destination) returns the status triple; the
// component may be an entry of a result list (its "extract" id is used).
#pragma once

struct lua_State;

namespace update {

int l_list(lua_State* L);
int l_everything(lua_State* L);
int l_patterns(lua_State* L);
int l_patternsExceptMorl(lua_State* L);
int l_components(lua_State* L);
int l_extract(lua_State* L);

}  // namespace update
