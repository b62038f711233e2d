// removeur(repository [, keep]): clears a repository's downloaded packages.
//
// Resets "server.ini" to its three empty sections and deletes every package
// archive in "packages" whose name is longer than 10 characters, ends in ".zip"
// and does not end in "_merged.zip", unless the keep function (called in
// protected mode with the full file name) answers true. Works inside the
// repository through descriptors: "server.ini" is replaced through a temporary
// file and a rename, and neither it nor "packages" is followed when a link.
// Returns true, or nil and "<path> is not a repository" when "server.ini" is
// neither a regular file nor a link, or "packages" is a link. Bad arguments raise the standard
// argument errors; so does a missing global io table.
#pragma once

struct lua_State;

namespace update {

int l_removeur(lua_State* L);

}  // namespace update
