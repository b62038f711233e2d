// The relay's diagnostic output: the details of a failure (which source, the
// HTTP status, the transport's error text) that a status code cannot carry.
#pragma once

#include <string>

namespace vurrelay {

// Writes one line "vurrelay: <text>" to standard error in one write, with
// control characters (and bytes 0x7f to 0x9f) written as "\xHH" so that no
// text can start a line of its own or move the terminal.
void Diagnose(const std::string& text);

// The URL without the user name and password of its authority
// ("https://u:p@host/x" gives "https://host/x"): the only form of a URL that
// may reach a diagnostic line, an event or an error text.
std::string RedactUrl(const std::string& url);

// The text with control characters escaped as Diagnose writes them.
std::string EscapeControls(const std::string& text);

}  // namespace vurrelay
