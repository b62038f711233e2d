/*
 * Builds the literal in one pass: quotes and backslashes get a backslash, other printable ASCII is
 * copied, the rest becomes decimal escapes.
 */
#include "kxa/apps/kxa/lua_quote.h"

#include <cstdio>

std::string LuaQuote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned keeps byte 0xE9 at 233, so it is written as \233.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Always three digits, so a digit that follows cannot extend the escape.
      char esc[5];
      // Fills esc exactly: backslash, three digits, NUL.
      std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
      out += esc;
    }
  }
  out += '"';
  return out;
}
