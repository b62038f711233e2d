// Fuzz input as text, for the targets of the agent's path lists and domain
// variables.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/string.h>

namespace KxaFuzz {

// Stops the run with what went wrong: libFuzzer reports the input.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

// Bytes as wide text: UTF-8 sequences as their characters, any other byte
// as the Latin-1 character of that value. NUL, which no command-line
// argument or environment value can hold, becomes "0".
inline std::wstring Text(const std::string& bytes) {
  std::wstring text;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    size_t extra = b >= 0xF0 && b < 0xF5   ? 3
                   : b >= 0xE0 && b < 0xF0 ? 2
                   : b >= 0xC2 && b < 0xE0 ? 1
                                           : 0;
    wchar_t cp = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : b & 0x1F;
    bool ok = extra > 0 && i + extra < bytes.size();
    for (size_t k = 1; ok && k <= extra; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    ok = ok && !(extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
         !(extra == 3 && (cp < 0x10000 || cp > 0x10FFFF));
    if (ok) {
      text += cp;
      i += extra + 1;
    } else {
      text += b == 0 ? L'0' : static_cast<wchar_t>(b);
      ++i;
    }
  }
  return text;
}

inline std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer buf = text.utf8_str();
  return std::string(buf.data(), buf.length());
}

}  // namespace KxaFuzz
