/*
 * Splits on a single search for "="; name is written first, so it must not alias option.
 */
#include "kxa/apps/kxa/domain_var.h"

bool SplitDomainVar(const wxString& option, wxString& name, wxString& value) {
  const size_t eq = option.find('=');
  if (eq == wxString::npos || eq == 0) return false;
  name = option.substr(0, eq);
  value = option.substr(eq + 1);
  return true;
}
