// One record, one line: the text of a disk log line or an agent event with
// its control characters written out.
#pragma once

#include <string>

namespace KxaCore {

// utf8 with every control character but tab (C0, DEL, and U+0080..U+009F)
// written as "\xHH" per byte (a line end becomes "\x0a", U+0085 "\xc2\x85"),
// so no value can end the record or start a forged one. Everything else,
// other UTF-8 text and backslashes included, is kept as it is.
std::string EscapeControls(const std::string& utf8);

}  // namespace KxaCore
