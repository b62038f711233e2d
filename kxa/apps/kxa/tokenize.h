// Splitting a delimited list, such as the ";"-separated archive list.
#pragma once

#include <wx/string.h>

// Appends to list, in order, the tokens of text that are separated by any
// character of delimiters. Runs of delimiters and delimiters at either end
// produce no empty tokens; every other character, blanks included, stays part
// of its token. An empty text appends nothing. Container needs push_back of a
// wxString (std::vector<wxString>, wxArrayString, std::list<wxString>, ...).
template <class Container>
void Tokenize(Container& list, const wxString& text, const wxString& delimiters) {
  if (text.empty()) return;
  size_t pos = 0;
  while (pos < text.length()) {
    const size_t start = text.find_first_not_of(delimiters, pos);
    if (start == wxString::npos) return;
    const size_t end = text.find_first_of(delimiters, start);
    if (end == wxString::npos) {
      list.push_back(text.substr(start));
      return;
    }
    list.push_back(text.substr(start, end - start));
    pos = end + 1;
  }
}
