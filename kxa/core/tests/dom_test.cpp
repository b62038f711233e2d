/*
 * Checks the domain, a store of named values that are text, bools or 64-bit integers, and the
 * plugin work directories it hands out. Most tests build a fresh domain with NewDom, so no value
 * carries over from one to the next. Conversions are driven by a table: CheckConversion stores
 * each value in its own type and reads it back in each form. The work directory tests set
 * app.path.work to a temporary folder and then look at the returned path, the file modes and the
 * logged warnings.
 */
#include "kxa/core/dom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "services_fixture.h"

using KxaCore::CDom;
using KxaCore::DomPtr;

namespace {

// A root domain: no parent, no name and the last flag false. OnlyRootDomainsExist shows that
// changing any one of these yields null.
DomPtr NewDom() { return DomPtr(CDom::New(nullptr, nullptr, nullptr, false)); }

// How a stored value reads back in each form.
struct ConversionCase {
  const char* label;
  CDom::Value stored;
  std::string text;
  int boolForm;  // 1 true, 0 false
  bool intConverts;
  // Only compared when intConverts is true. Otherwise the caller's number must stay as it was.
  int64_t intForm;
};

void CheckConversion(const ConversionCase& c) {
  SCOPED_TRACE(c.label);
  DomPtr dom = NewDom();
  // The stored type selects the overload, so each value enters the domain with the type named in
  // the table.
  if (const auto* s = std::get_if<std::string>(&c.stored))
    dom->Set("v", *s);
  else if (const auto* b = std::get_if<bool>(&c.stored))
    dom->Set("v", *b);
  else
    dom->Set("v", std::get<int64_t>(c.stored));

  EXPECT_EQ(dom->Get("v"), c.text);
  EXPECT_EQ(dom->GetWxString("v"), wxString::FromUTF8(c.text));

  // Starting from both false and true exposes a getter that reports success without writing: one
  // of the two starting values would then be wrong.
  for (bool initial : {false, true}) {
    bool b = initial;
    EXPECT_TRUE(dom->Get("v", b));
    EXPECT_EQ(b, c.boolForm == 1) << "initial " << initial;
  }
  // No row of the table uses -4242, so finding it afterwards proves that a failed conversion left
  // the variable alone.
  int64_t n = -4242;
  EXPECT_EQ(dom->Get("v", n), c.intConverts);
  EXPECT_EQ(n, c.intConverts ? c.intForm : -4242);
}

// Text is true only as 1, true or yes in the spellings listed, so "on" and "2" are false while the
// integer 5 is true. Text converts to an integer only if all of it is a number that fits: " 12",
// "12a" and twenty nines fail, and the largest int64 still passes.
const ConversionCase kConversions[] = {
    {"text", std::string("hello"), "hello", 0, false, 0},
    {"text_1", std::string("1"), "1", 1, true, 1},
    {"text_true", std::string("true"), "true", 1, false, 0},
    {"text_TRUE", std::string("TRUE"), "TRUE", 1, false, 0},
    {"text_Yes", std::string("Yes"), "Yes", 1, false, 0},
    {"text_yes", std::string("yes"), "yes", 1, false, 0},
    {"text_on", std::string("on"), "on", 0, false, 0},
    {"text_2", std::string("2"), "2", 0, true, 2},
    {"text_0", std::string("0"), "0", 0, true, 0},
    {"text_false", std::string("false"), "false", 0, false, 0},
    {"text_empty", std::string(""), "", 0, false, 0},
    {"text_negative", std::string("-17"), "-17", 0, true, -17},
    {"text_blank_first", std::string(" 12"), " 12", 0, false, 0},
    {"text_trailing", std::string("12a"), "12a", 0, false, 0},
    {"text_overflow", std::string("99999999999999999999"), "99999999999999999999", 0, false, 0},
    {"text_int64_max", std::string("9223372036854775807"), "9223372036854775807", 0, true,
     INT64_MAX},
    {"bool_true", true, "true", 1, true, 1},
    {"bool_false", false, "false", 0, true, 0},
    {"int_0", int64_t{0}, "0", 0, true, 0},
    {"int_5", int64_t{5}, "5", 1, true, 5},
    {"int_negative", int64_t{-3}, "-3", 1, true, -3},
    {"int_large", int64_t{1} << 40, "1099511627776", 1, true, int64_t{1} << 40},
};

TEST(core_Dom, ConvertsEveryStoredTypeToEveryForm) {
  for (const ConversionCase& c : kConversions) CheckConversion(c);
}

TEST(core_Dom, UnsetReadsEmptyAndLeavesOutValuesAlone) {
  DomPtr dom = NewDom();
  EXPECT_EQ(dom->Get("missing"), "");
  EXPECT_TRUE(dom->GetWxString("missing").empty());
  // Tried with true and with false, so a getter that stores a default for a missing name is caught
  // either way.
  bool b = true;
  EXPECT_FALSE(dom->Get("missing", b));
  EXPECT_TRUE(b);
  b = false;
  EXPECT_FALSE(dom->Get("missing", b));
  EXPECT_FALSE(b);
  int64_t n = 9;
  EXPECT_FALSE(dom->Get("missing", n));
  EXPECT_EQ(n, 9);
  EXPECT_FALSE(dom->IsSet("missing"));
}

TEST(core_Dom, SettingReplacesWhateverTypeWasThere) {
  DomPtr dom = NewDom();
  dom->Set("a.b", int64_t{7});
  dom->Set("a.b", "seven");
  EXPECT_EQ(dom->Get("a.b"), "seven");
  dom->Set("a.b", true);
  CDom::Value v;
  ASSERT_TRUE(dom->GetValue("a.b", v));
  // The type is checked directly, because the stored text "true" would read back just like the
  // bool.
  EXPECT_TRUE(std::holds_alternative<bool>(v));
  dom->Unset("a.b");
  EXPECT_FALSE(dom->IsSet("a.b"));
}

TEST(core_Dom, WideSettersKeepTheirTypes) {
  DomPtr dom = NewDom();
  dom->SetWx("s.literal", "text");  // must not turn into a bool
  dom->SetWx("s.wide", L"wide");
  dom->SetWx("s.int", 42);
  dom->SetWx(wxString("s.bool"), true);
  // The literal is split before the e because a hex escape takes in every hex digit that follows,
  // and \x9F would otherwise swallow it.
  dom->SetWx("s.utf8", wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F"
                                          "e"));
  EXPECT_EQ(dom->Get("s.literal"), "text");
  EXPECT_EQ(dom->Get("s.wide"), "wide");
  CDom::Value v;
  ASSERT_TRUE(dom->GetValue("s.int", v));
  // The plain int passed above is stored as a 64-bit integer. std::get throws if the value holds
  // another type.
  EXPECT_EQ(std::get<int64_t>(v), 42);
  EXPECT_EQ(dom->Get("s.bool"), "true");
  EXPECT_EQ(dom->Get("s.utf8"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(dom->GetWxString("s.utf8"), wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F"
                                                           "e"));
}

TEST(core_Dom, OnlyRootDomainsExist) {
  DomPtr root = NewDom();
  ASSERT_TRUE(root);
  EXPECT_EQ(CDom::New(root.get(), nullptr, nullptr, false), nullptr);
  EXPECT_EQ(CDom::New(nullptr, "child", nullptr, false), nullptr);
  EXPECT_EQ(CDom::New(nullptr, nullptr, nullptr, true), nullptr);
  CDom* raw = CDom::New(nullptr, nullptr, nullptr, false);
  raw->Set("x", 1);
  // Without a DomPtr the caller has to give the domain back by hand.
  raw->Release();
}

TEST(core_DomWorkdir, CreatesOwnerOnlyDirectoryOnFirstUse) {
  KxaTest::TempDir tmp;
  DomPtr dom = NewDom();
  EXPECT_TRUE(dom->GetPluginWorkdirWx("diag").empty()) << "app.path.work unset";

  dom->Set("app.path.work", tmp.path());
  // The umask belongs to the whole process, so it is put back straight after the one call that
  // needs it. The value 077 removes only group and other bits, which leaves the owner's bits of a
  // new directory intact.
  const mode_t oldMask = umask(077);
  wxString dir = dom->GetPluginWorkdirWx("diag");
  umask(oldMask);
  EXPECT_EQ(dir, wxString::FromUTF8(tmp / "diag"));
  EXPECT_EQ(KxaTest::ModeOf(tmp / "diag"), 0700u);

  // An existing directory is used as it is.
  ASSERT_EQ(mkdir((tmp / "plug").c_str(), 0750), 0);
  // mkdir's mode is cut by the umask: under 077 a request for 0750 gives 0700. chmod sets the
  // exact bits, so the check below can tell whether the domain changed them.
  chmod((tmp / "plug").c_str(), 0750);
  EXPECT_EQ(dom->GetPluginWorkdirWx("plug"), wxString::FromUTF8(tmp / "plug"));
  EXPECT_EQ(KxaTest::ModeOf(tmp / "plug"), 0750u);
}

TEST(core_DomWorkdir, RefusesNamesThatLeaveTheWorkDirectory) {
  KxaTest::TempDir tmp;
  // The work directory sits one level below the temporary one, so "../escape" would land inside
  // the temporary tree, where the test can look for it.
  ASSERT_EQ(mkdir((tmp / "work").c_str(), 0700), 0);
  DomPtr dom = NewDom();
  dom->Set("app.path.work", tmp / "work");
  KxaTest::CapturedLog log;
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    EXPECT_TRUE(dom->GetPluginWorkdirWx(name).empty()) << name;
  }
  EXPECT_TRUE(log.Has(wxLOG_Warning, "Invalid plugin work directory name '..'"));
  // ModeOf gives 0 for a path that does not exist, so these two lines show that neither
  // "../escape" nor the first part of "a/b" was created.
  EXPECT_EQ(KxaTest::ModeOf(tmp / "escape"), 0u);
  EXPECT_EQ(KxaTest::ModeOf(tmp / "work/a"), 0u);
}

TEST(core_DomWorkdir, MissingWorkDirectoryIsReportedButPathReturned) {
  KxaTest::TempDir tmp;
  DomPtr dom = NewDom();
  // The parent folder is missing, so "diag" cannot be created inside it. The caller still gets the
  // full path, and the warning is what reports the failure.
  dom->Set("app.path.work", tmp / "absent");
  KxaTest::CapturedLog log;
  EXPECT_EQ(dom->GetPluginWorkdirWx("diag"), wxString::FromUTF8(tmp / "absent/diag"));
  EXPECT_TRUE(log.Has(wxLOG_Warning, "Cannot create plugin work directory"));
}

}  // namespace
