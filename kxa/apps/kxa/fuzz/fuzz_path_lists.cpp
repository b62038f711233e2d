// Plugin substitution (ExpandPathPlugins) and the list tokenizer (Tokenize)
// on any path list, plugin list and delimiter set, each against a small
// reference written from its header:
// - Tokenize appends the maximal runs of non-delimiter characters, to any
//   container, after what it already holds;
// - ExpandPathPlugins splits both lists like wxStringTokenizer's default
//   mode (the pieces between separators; the first one always, empty or not,
//   later ones only while some non-empty piece is still ahead) and emits
//   each entry once per plugin with "@" replaced, entry-major, a ";" before
//   each outcome unless the result is still empty. With no plugins the path
//   comes back unchanged.
// The work an input can cause is bounded: entries times plugins is capped.
#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/arrstr.h>
#include <wx/init.h>

#include "kxa/apps/kxa/fuzz/fuzz_text.h"
#include "kxa/apps/kxa/plugins/path_lists.h"
#include "kxa/apps/kxa/tokenize.h"

namespace {

using KxaFuzz::Check;

// At most this many outcomes (entries times plugins) per input.
constexpr size_t kMaxOutcomes = 1 << 14;

std::vector<std::wstring> RefTokens(const std::wstring& text, const std::wstring& delimiters) {
  std::vector<std::wstring> tokens;
  std::wstring current;
  for (const wchar_t ch : text) {
    if (delimiters.find(ch) != std::wstring::npos) {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current += ch;
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

// The default mode of wxStringTokenizer, as the header of ExpandPathPlugins
// states it: adjacent separators give an empty token, a leading separator an
// empty first token, trailing separators nothing.
std::vector<std::wstring> RefDefaultTokens(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> pieces(1);
  for (const wchar_t ch : text) {
    if (ch == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += ch;
    }
  }
  if (text.empty()) return {};
  size_t keep = 1;  // the first piece, even when empty
  for (size_t i = 1; i < pieces.size(); ++i)
    if (!pieces[i].empty()) keep = i + 1;
  pieces.resize(keep);
  return pieces;
}

std::wstring RefExpand(const std::wstring& path, const std::wstring& plugins) {
  if (plugins.empty()) return path;
  const std::vector<std::wstring> names = RefDefaultTokens(plugins, L',');
  std::wstring result;
  for (const std::wstring& entry : RefDefaultTokens(path, L';')) {
    for (const std::wstring& name : names) {
      std::wstring outcome;
      for (const wchar_t ch : entry) {
        if (ch == L'@') {
          outcome += name;
        } else {
          outcome += ch;
        }
      }
      if (!result.empty()) result += L';';
      result += outcome;
    }
  }
  return result;
}

std::vector<std::wstring> Wide(const std::vector<wxString>& tokens) {
  std::vector<std::wstring> out;
  for (const wxString& t : tokens) out.push_back(t.ToStdWstring());
  return out;
}

void CheckTokenize(const std::wstring& text, const std::wstring& delimiters) {
  const std::vector<std::wstring> expected = RefTokens(text, delimiters);
  const wxString wxText(text), wxDelimiters(delimiters);

  std::vector<wxString> vec;
  Tokenize(vec, wxText, wxDelimiters);
  Check(Wide(vec) == expected, "Tokenize into a vector");

  // Appended after what a container holds already.
  wxArrayString array;
  array.push_back("before");
  Tokenize(array, wxText, wxDelimiters);
  Check(array.size() == expected.size() + 1 && array[0] == "before",
        "Tokenize appends to a wxArrayString");
  for (size_t i = 0; i < expected.size(); ++i)
    Check(array[i + 1].ToStdWstring() == expected[i], "wxArrayString token");

  std::list<wxString> list;
  Tokenize(list, wxText, wxDelimiters);
  Tokenize(list, wxText, wxDelimiters);
  Check(list.size() == 2 * expected.size(), "Tokenize into a list, twice");
  auto it = list.begin();
  for (int round = 0; round < 2; ++round)
    for (const std::wstring& token : expected) Check((it++)->ToStdWstring() == token, "list token");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static wxInitializer init;
  return init.IsOk() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::wstring delimiters = KxaFuzz::Text(in.ConsumeRandomLengthString(4));
  const std::wstring plugins = KxaFuzz::Text(in.ConsumeRandomLengthString(256));
  const std::wstring path = KxaFuzz::Text(in.ConsumeRemainingBytesAsString());

  CheckTokenize(path, delimiters);
  CheckTokenize(path, L";");
  CheckTokenize(plugins, L",");

  const size_t outcomes =
      RefDefaultTokens(path, L';').size() * RefDefaultTokens(plugins, L',').size();
  if (outcomes > kMaxOutcomes) return 0;
  const wxString got = ExpandPathPlugins(wxString(path), wxString(plugins));
  const std::wstring expected = RefExpand(path, plugins);
  Check(got.ToStdWstring() == expected, "ExpandPathPlugins agrees with the reference");
  // Each outcome is an entry with its "@" replaced: the result is bounded
  // by the outcomes' count, the longest entry and the longest name.
  size_t longestEntry = 0, longestName = 0;
  for (const std::wstring& e : RefDefaultTokens(path, L';'))
    longestEntry = std::max(longestEntry, e.size());
  for (const std::wstring& n : RefDefaultTokens(plugins, L','))
    longestName = std::max(longestName, n.size());
  if (!plugins.empty())
    Check(got.length() <= outcomes * (1 + longestEntry * std::max<size_t>(1, longestName)),
          "the result is bounded");
  return 0;
}
