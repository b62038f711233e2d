#include "kxa/apps/kxa/user_locale.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <wx/fontmap.h>
#include <wx/log.h>
#include <wx/translation.h>
#include <wx/uilocale.h>
#include <wx/version.h>

namespace {

// True when value is unset or empty.
bool Unset(const char* value) { return !value || !*value; }

// True when value (null: unset) is a language for which wxWidgets takes
// US English, the language its messages are written in: C, POSIX or en_US,
// optionally with an encoding. Anything else (a modifier, another spelling)
// is left to the framework.
bool IsMessageIdLanguage(const char* value) {
  if (Unset(value)) return true;
  const char* dot = std::strchr(value, '.');
  if (std::strchr(value, '@')) return false;
  const size_t length = dot ? static_cast<size_t>(dot - value) : std::strlen(value);
  for (const char* name : {"C", "POSIX", "en_US"}) {
    if (std::strlen(name) == length && std::strncmp(value, name, length) == 0) return true;
  }
  return false;
}

// True when the framework's choice of the messages' language is plain US
// English: it weighs LANGUAGE, LC_ALL, LC_MESSAGES and LANG each in its own
// way, so none may name anything else.
bool MessagesAreInMessageIdLanguage() {
  return Unset(std::getenv("LANGUAGE")) && Unset(std::getenv("LC_MESSAGES")) &&
         IsMessageIdLanguage(std::getenv("LC_ALL")) && IsMessageIdLanguage(std::getenv("LANG"));
}

// The framework's own message domain, named after its version.
const char kStdDomain[] = "wxstd-" wxSTRINGIZE(wxMAJOR_VERSION) "." wxSTRINGIZE(wxMINOR_VERSION);

// Hands out one catalogue already read, then nothing.
class CHandOverLoader : public wxTranslationsLoader {
 public:
  explicit CHandOverLoader(wxMsgCatalog* catalogue) : m_catalogue(catalogue) {}
  wxMsgCatalog* LoadCatalog(const wxString&, const wxString&) override {
    wxMsgCatalog* const catalogue = m_catalogue;
    m_catalogue = nullptr;
    return catalogue;
  }
  wxArrayString GetAvailableTranslations(const wxString&) const override { return wxArrayString(); }

 private:
  wxMsgCatalog* m_catalogue;
};

// Frees a catalogue the framework's loader made: only a translations object
// can (the catalogue's destructor is the library's own).
void Dispose(wxMsgCatalog* catalogue) {
  wxTranslations owner;
  owner.SetLoader(std::make_unique<CHandOverLoader>(catalogue).release());
  owner.SetLanguage("en_US");
  owner.AddCatalog(kStdDomain);
}

// True when the framework would load a catalogue of its own domain for US
// English: it looks for "en_US.<encoding>", "en_US" and "en", in that order,
// in its catalogue folders (the same loader does it here).
bool HasMessageIdCatalogue() {
  wxLogNull quiet;  // the loader reports the catalogue it reads
  wxFileTranslationsLoader loader;
  std::vector<wxString> names;
  const wxFontEncoding encoding = wxLocale::GetSystemEncoding();
  if (encoding != wxFONTENCODING_SYSTEM)
    names.push_back("en_US." + wxFontMapperBase::GetEncodingName(encoding));
  names.push_back("en_US");
  names.push_back("en");
  for (const wxString& name : names) {
    if (wxMsgCatalog* catalogue = loader.LoadCatalog(kStdDomain, name)) {
      Dispose(catalogue);
      return true;
    }
  }
  return false;
}

}  // namespace

CUserLocale::~CUserLocale() {
  if (m_translations && wxTranslations::Get() == m_translations) wxTranslations::Set(nullptr);
}

void CUserLocale::Init() {
  if (!MessagesAreInMessageIdLanguage() || HasMessageIdCatalogue()) {
    m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    return;
  }
  // The framework would have loaded no catalogue: the process locale and an
  // empty translations object (its language found by whoever adds one) are
  // all that is left of the step.
  if (!wxUILocale::UseDefault())
    wxLogWarning(_("Cannot set locale to language \"%s\"."), wxString());
  if (wxTranslations::Get()) return;
  m_translations = std::make_unique<wxTranslations>().release();
  wxTranslations::Set(m_translations);
}
