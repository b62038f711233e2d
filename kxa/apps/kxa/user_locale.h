// The process locale and wxWidgets' own message catalogue for the user's
// language.
#pragma once

#include <wx/intl.h>

class wxTranslations;

class CUserLocale {
 public:
  CUserLocale() = default;
  ~CUserLocale();
  CUserLocale(const CUserLocale&) = delete;
  CUserLocale& operator=(const CUserLocale&) = delete;

  // Has the effect of wxLocale::Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT):
  // the process locale is set from the environment (a failure is logged as
  // the framework logs it) and wxWidgets' catalogue for the user's language
  // is loaded where one exists. When the messages' language is the one
  // wxWidgets' messages are written in (LANGUAGE and LC_MESSAGES unset,
  // LC_ALL and LANG each unset or C, POSIX or en_US, with or without an
  // encoding), the framework chooses US English whatever catalogues it
  // finds, so only that language's folders are looked at (not every
  // catalogue folder there is); when they hold no catalogue, nothing more
  // is done (the framework's language table is never built). Call once.
  void Init();

 private:
  wxLocale m_locale;
  // Set when m_locale was not needed: the process's translations object,
  // owned by the framework while it is the current one.
  wxTranslations* m_translations = nullptr;
};
