// Putting outside text into generated Lua chunks.
#pragma once

#include <string>

// text as a double-quoted Lua string literal that evaluates to exactly the
// same bytes: backslash, the double quote and every byte outside printable
// ASCII (line breaks and NUL included) are escaped, so nothing in text can
// end the literal or the line it stands on.
std::string LuaQuote(const std::string& text);
