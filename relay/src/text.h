// Conversions between the interface's wide strings and the byte strings the
// file system takes.
#pragma once

#include <string>

namespace vurrelay {

// The wide string as a byte string: characters below 256 become one byte each
// (so text widened byte by byte, as callers of this interface do, comes back
// exactly); larger characters are written in UTF-8. Null gives "".
std::string Narrow(const wchar_t* text);

// The byte string widened one byte per character (the reverse of Narrow for
// byte-widened text).
std::wstring Widen(const std::string& text);

// The directory a source or repository location names: "file://" URLs lose
// their scheme (and an optional "localhost" host) and have their %XX escapes
// decoded; any other text is taken as a path. Returns false for another scheme
// ("http://...") or a "file://" URL without an absolute path.
bool LocationToPath(const std::string& location, std::string* path);

// True when text starts with prefix (lower case, ASCII) in any case.
bool StartsWithNoCase(const std::string& text, const char* prefix);

// True for an "http://" or "https://" URL (the scheme in any case).
bool IsNetworkUrl(const std::string& url);

}  // namespace vurrelay
