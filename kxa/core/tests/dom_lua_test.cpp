// The domain in Lua: class "SLB.Dom", its methods and the non-owning reference.
#include "kxa/core/dom_lua.h"

#include <string>

#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <lua.hpp>

#include "archive_fixture.h"
#include "kxa/core/dom.h"
#include "kxa/core/lua_interpreter.h"

using KxaCore::CDom;
using KxaCore::CLuaInterpreter;
using KxaCore::DomPtr;

namespace {

// Registering during static initialisation puts the environment in place before the tests run, so
// wxWidgets is up for every fixture. GoogleTest takes ownership of the object.
const auto* const kWx = ::testing::AddGlobalTestEnvironment(new KxaTest::WxEnvironment);

class core_dom_lua : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one pushed object is duplicated, and each lua_setglobal pops one copy. Both globals then
    // name the same userdata and the stack is as it was before.
    KxaCore::PushDomObject(L(), m_dom.get());
    lua_pushvalue(L(), -1);
    lua_setglobal(L(), "dom0");
    lua_setglobal(L(), "dom");
  }
  lua_State* L() { return m_lua.L(); }

  // Runs code that returns one value; gives its tostring, or "ERROR: <info>".
  std::string Eval(const std::string& code) {
    // The script must return a value, which is why scripts run only for their effect end in
    // something like return 'ok'. An error message comes back as ordinary text, so a test can
    // search it or see it in a failed comparison.
    wxStringInputStream in(wxString::FromUTF8(code.c_str()));
    wxMemoryOutputStream out;
    if (m_lua.RunScript(in, 0, 1, "test", out) != 0)
      return "ERROR: " + std::string(m_lua.GetErrorInfo().utf8_str());
    // luaL_tolstring pushes the text on top of the script's value, so two entries have to be
    // popped. The text is copied into result first, because Lua may free its string once it is off
    // the stack.
    std::string result = luaL_tolstring(L(), -1, nullptr);
    lua_pop(L(), 2);
    return result;
  }

  // Declared before m_lua and therefore destroyed after it: the Lua state closes while the domain
  // that its objects refer to still exists.
  DomPtr m_dom{CDom::New(nullptr, nullptr, nullptr, false)};
  CLuaInterpreter m_lua{"t", CLuaInterpreter::kStandardLibraries};
};

TEST_F(core_dom_lua, GettersConvertEachType) {
  m_dom->Set("s.text", "hello");
  m_dom->Set("s.num", "42");
  m_dom->Set("s.yes", "YES");
  m_dom->Set("s.one", "1");
  m_dom->Set("b.true", true);
  m_dom->Set("b.false", false);
  m_dom->Set("i.neg", int64_t{-7});
  m_dom->Set("i.zero", int64_t{0});
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Text and integers become bools by different rules: the text '42' is false, since only words
  // such as 'YES' and '1' count as true, but the integer -7 is true because it is not zero. Get
  // returns a string even for a stored bool, and an unset name gives nil from all three getters
  // instead of false or 0.
  const Case cases[] = {
      {"dom:Get('unset')", "nil"},           {"dom:GetBool('unset')", "nil"},
      {"dom:GetInt('unset')", "nil"},        {"dom:Get('s.text')", "hello"},
      {"type(dom:Get('s.num'))", "string"},  {"dom:GetInt('s.num')", "42"},
      {"dom:GetInt('s.text')", "nil"},       {"dom:GetBool('s.text')", "false"},
      {"dom:GetBool('s.num')", "false"},     {"dom:GetBool('s.yes')", "true"},
      {"dom:GetBool('s.one')", "true"},      {"dom:Get('b.true')", "true"},
      {"type(dom:Get('b.true'))", "string"}, {"dom:GetBool('b.false')", "false"},
      {"dom:GetInt('b.true')", "1"},         {"dom:Get('i.neg')", "-7"},
      {"dom:GetInt('i.neg')", "-7"},         {"dom:GetBool('i.neg')", "true"},
      {"dom:GetBool('i.zero')", "false"},    {"dom0:Get('s.text')", "hello"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Eval(std::string("return ") + c.expr), c.expected) << c.expr;
}

TEST_F(core_dom_lua, SetStoresTypedValues) {
  // The final return 'ok' is reached only if none of the five calls raised an error.
  ASSERT_EQ(Eval("dom:Set('a.bool', true) dom:Set('a.int', 12) dom:Set('a.neg', -3) "
                 "dom:Set('a.text', 'x y') dom:Set('a.numtext', '5') return 'ok'"),
            "ok");
  CDom::Value v;
  ASSERT_TRUE(m_dom->GetValue("a.bool", v));
  // Comparing whole values checks the stored type as well as the content. Reading text back could
  // not tell the integer 5 from the string '5'.
  EXPECT_EQ(v, CDom::Value(true));
  ASSERT_TRUE(m_dom->GetValue("a.int", v));
  EXPECT_EQ(v, CDom::Value(int64_t{12}));
  ASSERT_TRUE(m_dom->GetValue("a.neg", v));
  EXPECT_EQ(v, CDom::Value(int64_t{-3}));
  ASSERT_TRUE(m_dom->GetValue("a.text", v));
  EXPECT_EQ(v, CDom::Value(std::string("x y")));
  ASSERT_TRUE(m_dom->GetValue("a.numtext", v));
  EXPECT_EQ(v, CDom::Value(std::string("5"))) << "a string stays a string";
  // Storing text under a name that held an integer replaces the type along with the value.
  EXPECT_EQ(Eval("dom:Set('a.int', 'now text') return dom:Get('a.int')"), "now text");
}

TEST_F(core_dom_lua, SetRefusesOtherTypesNamingThem) {
  struct Case {
    const char* value;
    const char* type;
  };
  // 1.5 is refused although integers are accepted, and the message can only call it a number. nil
  // is refused as well, so Set cannot be used to remove a name.
  const Case cases[] = {{"{}", "table"},
                        {"print", "function"},
                        {"nil", "nil"},
                        {"1.5", "number"},
                        {"coroutine.create(print)", "thread"},
                        {"dom", "userdata"}};
  for (const auto& c : cases) {
    const std::string r = Eval(std::string("dom:Set('bad', ") + c.value + ") return 'set'");
    EXPECT_NE(r.find("ERROR: "), std::string::npos) << c.value;
    // With the colon syntax Lua does not count the object itself, so the value is argument 2 and
    // the name is argument 1.
    EXPECT_NE(r.find("bad argument #2 to 'Set'"), std::string::npos) << r;
    EXPECT_NE(r.find(std::string("got ") + c.type), std::string::npos) << r;
    // The refused call must leave no entry behind, not even an empty one.
    EXPECT_FALSE(m_dom->IsSet("bad")) << c.value;
  }
}

TEST_F(core_dom_lua, MethodsCheckTheirArguments) {
  // Calling with a dot passes the table as the object, so the type check on the object itself has
  // to catch it.
  EXPECT_NE(Eval("return dom.Get({}, 'x')").find("SLB.Dom expected"), std::string::npos);
  EXPECT_NE(Eval("return dom:Get()").find("bad argument #1 to 'Get'"), std::string::npos);
  EXPECT_NE(Eval("return dom:Set({}, 1)").find("bad argument #1 to 'Set'"), std::string::npos);
}

TEST_F(core_dom_lua, ClassMetatableHasItsFields) {
  EXPECT_EQ(Eval("return getmetatable(dom).__class"), "SLB.Dom");
  EXPECT_EQ(Eval("return getmetatable(dom) == debug.getregistry()['SLB.Dom']"), "true");
  EXPECT_EQ(Eval("local cls = getmetatable(dom).__index "
                 "return type(cls.Get)..type(cls.GetBool)..type(cls.GetInt)..type(cls.Set)"),
            "functionfunctionfunctionfunction");
  // The class table has a metatable of its own, and it is empty: type gives "table" and next finds
  // no key, hence "tablenil".
  EXPECT_EQ(
      Eval("local m = getmetatable(getmetatable(dom).__index) return type(m) .. tostring(next(m))"),
      "tablenil");
  EXPECT_EQ(Eval("return type(getmetatable(dom).__gc)"), "function");
  // rawequal ignores metamethods, so this proves that both globals are one object and not two that
  // compare equal.
  EXPECT_EQ(Eval("return rawequal(dom, dom0)"), "true");
  EXPECT_EQ(Eval("return type(dom)"), "userdata");

  // Asking again neither changes the stack nor replaces the class.
  const int top = lua_gettop(L());
  // SetUp has already created the class by pushing an object, so this is a repeated call.
  KxaCore::EnsureDomClass(L());
  EXPECT_EQ(lua_gettop(L()), top);
  EXPECT_EQ(Eval("return getmetatable(dom) == debug.getregistry()['SLB.Dom']"), "true");
  // A null domain becomes nil, not an object without a domain. It is still one pushed value, so it
  // has to be popped.
  KxaCore::PushDomObject(L(), nullptr);
  EXPECT_TRUE(lua_isnil(L(), -1));
  lua_pop(L(), 1);
}

TEST_F(core_dom_lua, DomainSurvivesCollection) {
  m_dom->Set("kept", "yes");
  // Both globals are cleared so that nothing refers to the object. In Lua a full collection runs
  // the finalizer of an object with __gc, and a later one frees its memory, hence two of them.
  EXPECT_EQ(
      Eval("dom, dom0 = nil, nil collectgarbage('collect') collectgarbage('collect') return 'gc'"),
      "gc");
  EXPECT_EQ(m_dom->Get("kept"), "yes");  // ASan sees any use after free here
  // A new object for the same domain still works, and closing the state with
  // one alive leaves the domain alone too.
  {
    // This interpreter ends with the block while its global still holds an object. The domain is
    // used again below to show that it outlived that state.
    CLuaInterpreter other("other", CLuaInterpreter::kStandardLibraries);
    KxaCore::PushDomObject(other.L(), m_dom.get());
    lua_setglobal(other.L(), "dom");
  }
  m_dom->Set("after", int64_t{1});
  EXPECT_EQ(m_dom->Get("after"), "1");
}

}  // namespace
