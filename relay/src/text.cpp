#include "text.h"

#include <cstdint>

namespace vurrelay {
namespace {

// Expects c of at least 0x80, which Narrow ensures by passing on only values from 256 up. The
// branches write the leading bytes and the last line the final six bits: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  } else {
    if (c > 0x10FFFF) c = 0xFFFD;
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  }
  out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    const uint32_t c = static_cast<uint32_t>(*text);
    if (c < 256)
      out.push_back(static_cast<char>(c));
    else
      AppendUtf8(&out, c);
  }
  return out;
}

std::wstring Widen(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  // The unsigned type matters: byte 0xE9 must widen to 233, not to a negative value where char is
  // signed.
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}

bool LocationToPath(const std::string& location, std::string* path) {
  static const char kScheme[] = "file://";
  const size_t schemeLength = sizeof kScheme - 1;
  if (location.compare(0, schemeLength, kScheme) != 0) {
    // Anything with a URL scheme other than file: is not a directory of ours.
    const size_t colon = location.find("://");
    if (colon != std::string::npos && location.find('/') > colon) return false;
    *path = location;
    return true;
  }
  std::string rest = location.substr(schemeLength);
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return false;
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An incomplete or non-hexadecimal escape, such as "%4" at the end or "%zz", is kept as
    // written.
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
        HexValue(rest[i + 2]) >= 0) {
      const char byte = static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      // A zero byte would cut the path short once it is passed on as a C string.
      if (byte == '\0') return false;
      decoded.push_back(byte);
      // Steps over both digits, so decoded text is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  *path = decoded;
  return true;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    // Only text is lowered, so a capital letter in prefix would never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsNetworkUrl(const std::string& url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

}  // namespace vurrelay
