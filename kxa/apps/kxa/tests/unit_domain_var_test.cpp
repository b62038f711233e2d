// The value of option domain_var, split into the variable's name and value.
#include <string>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/domain_var.h"

namespace {

// Runs SplitDomainVar over a table of option texts: the cut is at the first equals sign, so
// "a=b=c" gives "a" and "b=c", blanks are kept, and an empty value passes while an empty name or a
// missing sign fails.
TEST(agent_UnitDomainVar, SplitsAtTheFirstEquals) {
  struct Case {
    const char* option;
    bool ok;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"a=b=c", true, "a", "b=c"},
      {"my.var=hello world", true, "my.var", "hello world"},
      {"k=", true, "k", ""},
      {"k==", true, "k", "="},
      {" k = v ", true, " k ", " v "},
      {"\xc3\xa9t\xc3\xa9=\xe2\x82\xac", true, "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"},
      {"=x", false, "", ""},
      {"=", false, "", ""},
      {"abc", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Both outputs start with a marker, so that a refused text can be seen to leave them
    // untouched.
    wxString name = "before", value = "before";
    EXPECT_EQ(SplitDomainVar(wxString::FromUTF8(c.option), name, value), c.ok);
    EXPECT_EQ(std::string(name.utf8_str()), c.ok ? c.name : "before");
    EXPECT_EQ(std::string(value.utf8_str()), c.ok ? c.value : "before");
  }
}

}  // namespace
