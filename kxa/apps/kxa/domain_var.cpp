#include "kxa/apps/kxa/domain_var.h"

bool SplitDomainVar(const wxString& spec, wxString& name, wxString& value) {
  const size_t eq = spec.find('=');
  if (eq == wxString::npos || eq == 0) return false;
  name = spec.substr(0, eq);
  value = spec.substr(eq + 1);
  return true;
}
