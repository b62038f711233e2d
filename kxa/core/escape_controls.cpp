/*
 * Makes one pass over the bytes, copying each or handing it to a hex writer, and looks one byte
 * ahead to recognise two-byte controls.
 */
#include "kxa/core/escape_controls.h"

namespace KxaCore {

namespace {

void PutEscaped(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  // High nibble first: 0x1B gives kHex[1], then kHex[11], so "\x1b".
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string EscapeControls(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      PutEscaped(out, c);
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (NEL, CSI, ...).
      PutEscaped(out, c);
      // The ++i consumes the second byte; otherwise the next round would copy it raw after its
      // escape.
      PutEscaped(out, static_cast<unsigned char>(utf8[++i]));
    } else {
      // A 0xC2 that starts no C1 control also lands here, so U+00A9 (C2 A9) stays intact.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace KxaCore
