// removeur(repository [, keep]): clears a repository's downloaded packages.
//
// Resets "server.ini" to its three empty sections and deletes every package
// archive in "packages" whose name is longer than 10 characters, ends in ".zip"
// and does not end in "_merged.zip", unless the keep function (called in
// protected mode with the full file name) answers true. Returns true, or nil and
// "<path> is not a repository" when "server.ini" cannot be read. Bad arguments
// raise the standard argument errors.
#pragma once

struct lua_State;

namespace update {

int l_removeur(lua_State* L);

}  // namespace update
