// The value of option domain_var ("-d name=value").
#pragma once

#include <wx/string.h>

// Splits option at its first "=": name is the text before it, value everything
// after it (further "=" included, so "a=b=c" gives a and b=c; "k=" gives k and
// an empty value). False, with name and value left alone, when option has no
// "=" or begins with one: such an option names no variable.
bool SplitDomainVar(const wxString& option, wxString& name, wxString& value);
