// A domain_var value ("-d name=value") and an archive-list entry, with a few
// environment variables set (or not) for each input.
// - SplitDomainVar splits at the first "=" and refuses a value without one
//   or beginning with one; the name and value it gives go into a domain and
//   read back as they were.
// - EntryPath expands environment references as a reference written from
//   its header does ($NAME, ${NAME}, $(NAME); unset ones stay as written;
//   "\$" is a literal "$"), takes an absolute outcome as written and makes a
//   relative one absolute against the bin directory.
// - NormalizeAgainst gives an absolute path with no empty, "." or ".."
//   component, the same as a reference that replaces "~"/"~user" by the home
//   directory the system names and folds the components lexically.
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/string.h>

#include "kxa/apps/kxa/archives/entries.h"
#include "kxa/apps/kxa/domain_var.h"
#include "kxa/apps/kxa/fuzz/fuzz_text.h"
#include "kxa/core/dom.h"

namespace {

using KxaFuzz::Check;
using KxaFuzz::Text;

// The variables an input may set; each is put back as it was afterwards.
const char* const kVariables[] = {"KXA_FZ_A", "KXA_FZ_B", "KXA_FZ_1", "HOME"};
const wchar_t* const kBinDirs[] = {L"/opt/a/bin", L"/", L"/opt/\u00e9 x/bin"};

std::wstring FromUtf8(const char* bytes) { return wxString::FromUTF8(bytes).ToStdWstring(); }

// The value of a variable as the program sees it; false when unset.
bool Variable(const std::wstring& name, std::wstring& value) {
  if (name.empty()) return false;
  const char* v = std::getenv(KxaFuzz::Utf8(name).c_str());
  if (!v) return false;
  value = FromUtf8(v);  // the inputs set only valid UTF-8
  return true;
}

bool NameChar(wchar_t ch) { return std::iswalnum(static_cast<wint_t>(ch)) || ch == L'_'; }

// Environment references expanded; unclosed counts the "${"/"$(" whose
// closing bracket is missing (each is logged as a warning).
std::wstring RefExpand(const std::wstring& text, int& unclosed) {
  std::wstring out;
  size_t n = 0;
  while (n < text.size()) {
    const wchar_t ch = text[n];
    if (ch == L'\\' && n + 1 < text.size() && (text[n + 1] == L'$' || text[n + 1] == L'%')) {
      out += text[n + 1];
      n += 2;
      continue;
    }
    if (ch != L'$') {
      out += ch;
      ++n;
      continue;
    }
    wchar_t close = 0;
    std::wstring opening = L"$";
    if (n + 1 < text.size() && (text[n + 1] == L'{' || text[n + 1] == L'(')) {
      close = text[n + 1] == L'{' ? L'}' : L')';
      opening += text[n + 1];
      ++n;
    }
    size_t m = n + 1;
    while (m < text.size() && NameChar(text[m])) ++m;
    const std::wstring name = text.substr(n + 1, m - n - 1);
    std::wstring value;
    const bool set = Variable(name, value);
    out += set ? value : opening + name;
    if (close) {
      if (m < text.size() && text[m] == close) {
        if (!set) out += close;
        ++m;
      } else {
        ++unclosed;
      }
    }
    n = m;
  }
  return out;
}

// The home directory "~" (user empty) or "~user" names; empty for none.
std::wstring Home(const std::wstring& user) {
  if (user.empty()) {
    std::wstring home;
    if (Variable(L"HOME", home)) return home;
  }
  const passwd* pw = user.empty() ? getpwuid(getuid()) : getpwnam(KxaFuzz::Utf8(user).c_str());
  return pw && pw->pw_dir ? FromUtf8(pw->pw_dir) : std::wstring();
}

std::wstring RefNormalize(std::wstring path, const std::wstring& base) {
  const size_t slash = path.find(L'/');
  if (!path.empty() && path[0] == L'~' && slash != std::wstring::npos) {
    const std::wstring home = Home(path.substr(1, slash - 1));
    if (!home.empty()) path = home + path.substr(slash);
  }
  const bool directory = !path.empty() && path.back() == L'/';
  if (path.empty() || path[0] != L'/') path = base + L"/" + path;
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'/', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(start, end - start);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring out;
  for (const std::wstring& part : parts) out += L"/" + part;
  if (out.empty()) return L"/";
  if (directory) out += L'/';
  return out;
}

// Absolute, no empty, "." or ".." component; a trailing "/" only where the
// path had one (or for the root).
void CheckNormal(const std::wstring& path, bool trailingSlash) {
  Check(!path.empty() && path[0] == L'/', "a normalised path is absolute");
  Check(path.find(L"//") == std::wstring::npos, "no empty component");
  Check(path == L"/" || path.back() != L'/' || trailingSlash,
        "a trailing / only where there was one");
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find(L'/', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring part = path.substr(start, end - start);
    Check(part != L"." && part != L"..", "no . or .. component");
    start = end + 1;
  }
}

// Counts the warnings logged while it lives, and keeps them off standard
// error.
class WarningCounter : public wxLog {
 public:
  WarningCounter() : m_old(wxLog::SetActiveTarget(this)) {}
  ~WarningCounter() override { wxLog::SetActiveTarget(m_old); }
  int warnings = 0;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override {
    if (level == wxLOG_Warning) ++warnings;
  }

 private:
  wxLog* m_old;
};

std::string g_home;  // HOME as the process was started with it
bool g_hadHome = false;

void CheckDomainVar(const std::wstring& option) {
  const size_t eq = option.find(L'=');
  const bool wellFormed = eq != std::wstring::npos && eq > 0;
  wxString name = "untouched", value = "untouched";
  Check(SplitDomainVar(wxString(option), name, value) == wellFormed,
        "refused exactly without a name");
  if (!wellFormed) {
    Check(name == "untouched" && value == "untouched", "a refusal leaves name and value alone");
    return;
  }
  Check(name.ToStdWstring() == option.substr(0, eq), "the name ends at the first =");
  Check(value.ToStdWstring() == option.substr(eq + 1), "the value is everything after it");
  const KxaCore::DomPtr dom(KxaCore::CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set(KxaFuzz::Utf8(name), KxaFuzz::Utf8(value));
  Check(dom->Get(KxaFuzz::Utf8(name)) == KxaFuzz::Utf8(value), "the domain gives the value back");
}

// Equal texts; otherwise the run stops showing both.
void CheckSame(const std::wstring& got, const std::wstring& expected, const std::wstring& input,
               const char* what) {
  if (got == expected) return;
  std::fprintf(stderr, "input [%s]\ngot      [%s]\nexpected [%s]\n", KxaFuzz::Utf8(input).c_str(),
               KxaFuzz::Utf8(got).c_str(), KxaFuzz::Utf8(expected).c_str());
  Check(false, what);
}

void CheckPaths(const std::wstring& entry, const std::wstring& bin) {
  const bool trailing = !entry.empty() && entry.back() == L'/';
  const std::wstring normalized = NormalizeAgainst(wxString(entry), wxString(bin)).ToStdWstring();
  CheckNormal(normalized, trailing);
  CheckSame(normalized, RefNormalize(entry, bin), entry,
            "NormalizeAgainst agrees with the reference");

  int unclosed = 0;
  const std::wstring expanded = RefExpand(entry, unclosed);
  WarningCounter log;
  const std::wstring path = EntryPath(wxString(entry), wxString(bin)).ToStdWstring();
  Check(log.warnings == unclosed, "one warning per unclosed reference");
  if (!expanded.empty() && expanded[0] == L'/') {
    CheckSame(path, expanded, entry, "an absolute outcome is taken as written");
  } else {
    CheckNormal(path, !expanded.empty() && expanded.back() == L'/');
    CheckSame(path, RefNormalize(expanded, bin), entry,
              "a relative outcome is normalised against the bin directory");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The agent runs in the user's locale; environment values and names
  // decode as UTF-8 here.
  Check(std::setlocale(LC_ALL, "C.UTF-8") != nullptr, "the C.UTF-8 locale is there");
  if (const char* home = std::getenv("HOME")) g_home = home, g_hadHome = true;
  static wxInitializer init;
  return init.IsOk() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::wstring bin = kBinDirs[in.ConsumeIntegralInRange<size_t>(0, std::size(kBinDirs) - 1)];
  const auto setMask = in.ConsumeIntegral<uint8_t>();
  for (size_t i = 0; i < std::size(kVariables); ++i) {
    if (setMask & (1u << i)) {
      setenv(kVariables[i], KxaFuzz::Utf8(Text(in.ConsumeRandomLengthString(32))).c_str(), 1);
    } else if (std::string(kVariables[i]) != "HOME") {
      unsetenv(kVariables[i]);
    }
  }
  CheckDomainVar(Text(in.ConsumeRandomLengthString(64)));
  CheckPaths(Text(in.ConsumeRemainingBytesAsString()), bin);

  for (const char* name : kVariables) unsetenv(name);
  if (g_hadHome) setenv("HOME", g_home.c_str(), 1);
  return 0;
}
