// Product and source lists, wide strings, status texts, the semaphore file and
// the options table, built from values of a real Lua state and handed to the
// real relay library (option and subscription calls are recorded on the way).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "context.h"
#include "lists.h"
#include "lua_api.h"
#include "status.h"
#include "testing/temp_dir.h"

using namespace update;

// What the module handed the relay library's option and subscription calls,
// recorded on the way to the real library (found with RTLD_NEXT). The module's
// code is linked into this program, so its calls land here first.
namespace {

struct RelayCall {
  int what;       // option id, or event type for subscriptions
  int64_t value;  // the option's value, or the subscription's user pointer
  std::wstring text;
  bool subscribed;
};
std::vector<RelayCall> relayCalls;

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" VURRELAY_Status VURRELAY_SetOption(VURRELAY_Context context, int option, int64_t value) {
  relayCalls.push_back({option, value, L"", false});
  static const auto real =
      Real<VURRELAY_Status (*)(VURRELAY_Context, int, int64_t)>("VURRELAY_SetOption");
  return real(context, option, value);
}

extern "C" VURRELAY_Status VURRELAY_SetStringOption(VURRELAY_Context context, int option,
                                                    const wchar_t* value) {
  relayCalls.push_back({option, 0, value ? value : L"<null>", false});
  static const auto real =
      Real<VURRELAY_Status (*)(VURRELAY_Context, int, const wchar_t*)>("VURRELAY_SetStringOption");
  return real(context, option, value);
}

extern "C" VURRELAY_Status VURRELAY_SubscribeEvent(VURRELAY_Context context,
                                                   VURRELAY_EventType type,
                                                   VURRELAY_EventCallback callback, void* user) {
  relayCalls.push_back({static_cast<int>(type), reinterpret_cast<intptr_t>(user), L"", true});
  static const auto real =
      Real<VURRELAY_Status (*)(VURRELAY_Context, VURRELAY_EventType, VURRELAY_EventCallback,
                               void*)>("VURRELAY_SubscribeEvent");
  return real(context, type, callback, user);
}

namespace {

class LuaState : public ::testing::Test {
 protected:
  void SetUp() override {
    m_l = luaL_newstate();
    ASSERT_NE(nullptr, m_l);
    luaL_openlibs(m_l);
  }
  void TearDown() override { lua_close(m_l); }

  // Pushes the value of a Lua expression.
  void Push(const std::string& expression) {
    ASSERT_EQ(LUA_OK, luaL_dostring(m_l, ("return " + expression).c_str()))
        << lua_tostring(m_l, -1);
  }

  lua_State* m_l = nullptr;
};

std::wstring Wide(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(L"<null>"); }

using update_lists = LuaState;

TEST_F(update_lists, SourcesFromArrayShareOneBlock) {
  Push(R"({ {url = "file:///a"}, 5, {url = 7, proxy = {type = 1, host = "h", port = 8080,
            user = "u", password = "p"}}, {url = "u", proxy = {port = 70000}},
            {url = {}, proxy = {type = "x", port = -1}} })");
  VURRELAY_Source* sources = nullptr;
  size_t count = 0;
  ASSERT_EQ(nullptr, LuaToSources(m_l, -1, &sources, &count));
  ASSERT_EQ(5u, count);
  const VURRELAY_Proxy* proxies = reinterpret_cast<const VURRELAY_Proxy*>(sources + count);

  EXPECT_EQ(L"file:///a", Wide(sources[0].url));
  EXPECT_EQ(nullptr, sources[0].proxy);
  EXPECT_EQ(nullptr, sources[1].url);  // not a table: an empty source
  EXPECT_EQ(nullptr, sources[1].proxy);

  EXPECT_EQ(L"7", Wide(sources[2].url));
  ASSERT_EQ(&proxies[2], sources[2].proxy);
  EXPECT_EQ(1u, proxies[2].type);
  EXPECT_EQ(L"h", Wide(proxies[2].host));
  EXPECT_EQ(8080, proxies[2].port);
  EXPECT_EQ(L"u", Wide(proxies[2].user));
  EXPECT_EQ(L"p", Wide(proxies[2].password));

  ASSERT_EQ(&proxies[3], sources[3].proxy);
  EXPECT_EQ(4464, proxies[3].port);  // 70000 kept in 16 bits
  EXPECT_EQ(0u, proxies[3].type);
  EXPECT_EQ(nullptr, proxies[3].host);

  EXPECT_EQ(nullptr, sources[4].url);
  ASSERT_EQ(&proxies[4], sources[4].proxy);
  EXPECT_EQ(0u, proxies[4].type);  // non-numeric type counts as 0
  EXPECT_EQ(65535, proxies[4].port);

  for (size_t i = 0; i < count; ++i)
    for (unsigned char byte : sources[i].reserved) EXPECT_EQ(0, byte);
  DestroySources(sources, count);
}

TEST_F(update_lists, SourceForms) {
  struct Case {
    const char* lua;
    const char* message;
    size_t count;
  };
  const Case cases[] = {
      {"nil", nullptr, 0},
      {"{}", nullptr, 0},
      {"'/srv/source'", nullptr, 1},
      {"42", nullptr, 1},
      {"setmetatable({}, {__len = function() return 2 end})", nullptr, 2},
      {"setmetatable({}, {__len = function() return 'x' end})", "object length is not a number", 0},
      {"setmetatable({}, {__len = function() return -1 end})", nullptr, 0},
      {"true", "expected sources", 0},
      {"print", "expected sources", 0},
  };
  for (const Case& c : cases) {
    Push(c.lua);
    VURRELAY_Source* sources = nullptr;
    size_t count = 99;
    const char* message = LuaToSources(m_l, -1, &sources, &count);
    if (c.message)
      EXPECT_STREQ(c.message, message) << c.lua;
    else
      EXPECT_EQ(nullptr, message) << c.lua;
    EXPECT_EQ(c.count, count) << c.lua;
    DestroySources(sources, count);
    lua_settop(m_l, 0);
  }
  // An absent argument is no sources.
  VURRELAY_Source* sources = nullptr;
  size_t count = 99;
  EXPECT_EQ(nullptr, LuaToSources(m_l, 3, &sources, &count));
  EXPECT_EQ(0u, count);
}

// A metamethod that raises while a source list is read (the table's __len, an
// element's or a proxy's __index) is answered with its error's text, left on
// the stack, and nothing read so far stays allocated (the ASan build checks).
// It used to unwind through the reader, leaking the half-built list, and in
// the operations the products and the relay context too.
TEST_F(update_lists, RaisingMetamethodsInSourcesAreMessages) {
  struct Case {
    const char* lua;
    const char* message;
  };
  const Case cases[] = {
      {"setmetatable({}, {__len = function() error('no length', 0) end})", "no length"},
      {"setmetatable({}, {__len = function() error({}) end})", "(error object is a table value)"},
      {"{ setmetatable({}, {__index = function() error('no url', 0) end}) }", "no url"},
      {"{ {url = 'a', proxy = {host = 'h', port = 1}}, {url = 'b'},"
       "  setmetatable({}, {__index = function() error('third', 0) end}) }",
       "third"},
      {"{ {url = 'u', proxy = setmetatable({host = 'h', user = 'u'}, {__index ="
       "  function(_, k) if k == 'port' then error('no port', 0) end end})} }",
       "no port"},
      {"{ {url = 'u', proxy = setmetatable({host = 'h', user = 'u'}, {__index ="
       "  function(_, k) if k == 'password' then error(false) end end})} }",
       "(error object is a boolean value)"},
      {"(function() local t = {} return { setmetatable(t, {__index = t}) } end)()",
       "loop in gettable"},
  };
  for (const Case& c : cases) {
    Push(c.lua);
    VURRELAY_Source* sources = nullptr;
    size_t count = 99;
    const char* message = LuaToSources(m_l, 1, &sources, &count);
    EXPECT_STREQ(c.message, message) << c.lua;
    EXPECT_EQ(nullptr, sources) << c.lua;
    EXPECT_EQ(0u, count) << c.lua;
    ASSERT_EQ(2, lua_gettop(m_l)) << c.lua;  // the message stays above the value
    EXPECT_EQ(message, lua_tostring(m_l, 2)) << c.lua;
    lua_settop(m_l, 0);
  }
  // Fields read through __index without error are taken as they come.
  Push("{ setmetatable({}, {__index = {url = 'file:///d', proxy = {type = 1, port = 8}}}) }");
  VURRELAY_Source* sources = nullptr;
  size_t count = 0;
  ASSERT_EQ(nullptr, LuaToSources(m_l, 1, &sources, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(L"file:///d", Wide(sources[0].url));
  ASSERT_NE(nullptr, sources[0].proxy);
  EXPECT_EQ(1u, sources[0].proxy->type);
  EXPECT_EQ(8, sources[0].proxy->port);
  EXPECT_EQ(1, lua_gettop(m_l));
  DestroySources(sources, count);
}

TEST_F(update_lists, SingleUrlSource) {
  Push("'file:///srv/a'");
  VURRELAY_Source* sources = nullptr;
  size_t count = 0;
  ASSERT_EQ(nullptr, LuaToSources(m_l, -1, &sources, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(L"file:///srv/a", Wide(sources[0].url));
  EXPECT_EQ(nullptr, sources[0].proxy);
  DestroySources(sources, count);
}

TEST_F(update_lists, Products) {
  struct Case {
    const char* lua;
    const char* message;
    size_t count;
  };
  const Case cases[] = {
      {"{}", nullptr, 0},
      {"'c3t4'", nullptr, 1},
      {"{'c3t4', 'c22t2213v1.5l1'}", nullptr, 2},
      {"true", "expected products", 0},
      {"nil", "expected products", 0},
      {"{'c3t4', 5}", "invalid product class", 0},
      {"{'c3t4', {}}", "expected product id string", 0},
      {"{'c3t4v1.123456'}", "minor version too large", 0},
  };
  for (const Case& c : cases) {
    Push(c.lua);
    VURRELAY_Product* products = nullptr;
    size_t count = 99;
    const char* message = LuaToProducts(m_l, -1, &products, &count);
    if (c.message) {
      EXPECT_STREQ(c.message, message) << c.lua;
      EXPECT_EQ(nullptr, products) << c.lua;
    } else {
      EXPECT_EQ(nullptr, message) << c.lua;
    }
    EXPECT_EQ(c.count, count) << c.lua;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(nullptr, products[i].components);
      EXPECT_EQ(0u, products[i].componentCount);
    }
    DestroyProducts(products);
    lua_settop(m_l, 0);
  }
}

TEST_F(update_lists, ProductFields) {
  Push("{'c22t2213v1.5.7l1o-3'}");
  VURRELAY_Product* products = nullptr;
  size_t count = 0;
  ASSERT_EQ(nullptr, LuaToProducts(m_l, -1, &products, &count));
  ASSERT_EQ(1u, count);
  const VURRELAY_EntityItem& e = products[0].entity;
  EXPECT_EQ(22, e.klass);
  EXPECT_EQ(2213, e.type);
  EXPECT_EQ(1, e.language);
  EXPECT_EQ(-1, e.platform);
  EXPECT_EQ(-1, e.region);
  EXPECT_EQ(-3, e.oem);
  EXPECT_EQ(1u, e.version.major);
  EXPECT_EQ(5000u, e.version.minor);
  EXPECT_EQ(7u, e.version.build);
  DestroyProducts(products);
}

TEST_F(update_lists, WideStrings) {
  PushstringWtoA(m_l, L"caf\u00e9 \u4e2d\u6587.");
  EXPECT_EQ(std::string("caf? ??."), lua_tostring(m_l, -1));
  PushstringWtoA(m_l, nullptr);
  EXPECT_TRUE(lua_isnil(m_l, -1));

  wchar_t* wide = AtoW("a\xc3\xa9z");
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(4u, wcslen(wide));
  EXPECT_EQ(0xc3, wide[1]);  // one wide character per byte, no decoding
  EXPECT_EQ(0xa9, wide[2]);
  FreeWide(wide);
  EXPECT_EQ(nullptr, AtoW(nullptr));
}

TEST_F(update_lists, StatusTriple) {
  EXPECT_EQ(3, Dostatus(m_l, 1));
  EXPECT_TRUE(lua_toboolean(m_l, 1));
  EXPECT_EQ(1, lua_tointeger(m_l, 2));
  EXPECT_EQ(std::string("success"), lua_tostring(m_l, 3));
  lua_settop(m_l, 0);
  EXPECT_EQ(3, Dostatus(m_l, -4));
  EXPECT_TRUE(lua_isnil(m_l, 1));
  EXPECT_EQ(-4, lua_tointeger(m_l, 2));
  EXPECT_EQ(std::string("out of memory"), lua_tostring(m_l, 3));
}

// Leaves the relay library's semaphore file in place, as any operation of any
// process may (the library creates the semaphore with the count 1 when missing).
void MakeSemaphoreFile() {
  sem_t* semaphore = sem_open("/vurrelay", O_CREAT, 0600, 1);
  ASSERT_NE(SEM_FAILED, semaphore);
  sem_close(semaphore);
  ASSERT_EQ(0, access(kSemaphoreFile, F_OK));
}

TEST_F(update_lists, FailedContextRemovesSemaphoreFile) {
  char file[] = "/tmp/update_lists.XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  lua_pushstring(m_l, file);  // argument 1: a plain file, not a repository
  MakeSemaphoreFile();
  VURRELAY_Context context = nullptr;
  EXPECT_EQ(3, CreateContext(m_l, &context));
  EXPECT_NE(0, access(kSemaphoreFile, F_OK));
  EXPECT_TRUE(lua_isnil(m_l, 2));
  EXPECT_GE(0, lua_tointeger(m_l, 3));
  EXPECT_EQ(std::string("not a repository"), lua_tostring(m_l, 4));
  unlink(file);
}

TEST_F(update_lists, DestroyedContextRemovesSemaphoreFile) {
  const KxaTesting::TempDir dir("update_lists");
  lua_pushstring(m_l, dir.path().c_str());
  VURRELAY_Context context = nullptr;
  ASSERT_EQ(0, CreateContext(m_l, &context));
  EXPECT_EQ(1, lua_gettop(m_l));  // nothing pushed on success
  MakeSemaphoreFile();
  DestroyContext(context);
  EXPECT_NE(0, access(kSemaphoreFile, F_OK));
}

// The options table is argument 4 of an operation; these tests put it there
// and apply it to a real context.
class update_options : public LuaState {
 protected:
  void SetUp() override {
    LuaState::SetUp();
    m_repository = m_scratch.path();
    wchar_t* wide = AtoW(m_repository.c_str());
    ASSERT_GT(VURRELAY_CreateContext(&m_context, wide), 0);
    FreeWide(wide);
  }
  void TearDown() override {
    DestroyContext(m_context);
    LuaState::TearDown();
  }

  // Applies `options` (a Lua expression) with the mode starting at *mode.
  const char* Apply(const std::string& options, CleanUpMode* mode) {
    lua_settop(m_l, 0);
    lua_pushstring(m_l, m_repository.c_str());
    lua_pushnil(m_l);
    lua_pushnil(m_l);
    Push(options);
    return ContextOptions(m_l, m_context, mode);
  }

  KxaTesting::TempDir m_scratch{"update_options"};
  std::string m_repository;
  VURRELAY_Context m_context = nullptr;
};

TEST_F(update_options, Messages) {
  struct Case {
    const char* options;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"nil", nullptr},
      {"{}", nullptr},
      {"5", "not a table of options"},
      {"'x'", "not a table of options"},
      {"{maxmerge = 'x'}", "maxmerge must be a integer"},
      {"{maxbandwidth = '100'}", nullptr},
      {"{keepcount = 2.7, diffcount = 1, httpslevel = -3}", nullptr},
      {"{buildpatch = 1}", "buildpatch must be a boolean"},
      {"{buildpatch = true, enable_check_file_type_blacklist = false}", nullptr},
      {"{enable_check_file_type_blacklist = 'yes'}",
       "enable_check_file_type_blacklist must be a boolean"},
      {"{file_type_blacklist = '.exe;.dll'}", nullptr},
      {"{file_type_blacklist = 12}", nullptr},
      {"{file_type_blacklist = true}", "file_type_blacklist must be a string"},
      {"{progress = true}", "progress must be a function"},
      {"{downloadend = 'f'}", "downloadend must be a function"},
      {"{download = print, progress = print, removebegin = print, removefailed = print,"
       " downloadbegin = print, downloadend = print, unknown = print}",
       nullptr},
      {"{[1] = 5}", "1 is not a valid option"},
      {"{[2.5] = 5}", "2.5 is not a valid option"},
      {"{[true] = 1}", "options must be named"},
      {"{[{}] = 1}", "options must be named"},
      {"{ur = 1}", "ur must be boolean"},
      {"{removeur = true}", "removeur must be a function"},
      {"{unknown = 3}", "unknown must be a function"},
      {"{bogus = 3}", "bogus is not a valid option"},
  };
  for (const Case& c : cases) {
    CleanUpMode mode = CleanUpMode::kAll;
    const char* message = Apply(c.options, &mode);
    if (c.message)
      EXPECT_STREQ(c.message, message) << c.options;
    else
      EXPECT_EQ(nullptr, message) << c.options;
  }
}

TEST_F(update_options, CleanupModes) {
  struct Case {
    const char* options;
    CleanUpMode mode;
  };
  const Case cases[] = {
      {"nil", CleanUpMode::kAll},
      {"{}", CleanUpMode::kAll},
      {"{ur = true}", CleanUpMode::kNone},
      {"{ur = false}", CleanUpMode::kAll},
      {"{removeur = print}", CleanUpMode::kUnlessKept},
      {"{ur = false, removeur = print}", CleanUpMode::kUnlessKept},
  };
  for (const Case& c : cases) {
    CleanUpMode mode = CleanUpMode::kAll;
    ASSERT_EQ(nullptr, Apply(c.options, &mode)) << c.options;
    EXPECT_EQ(c.mode, mode) << c.options;
  }
  // ur = true together with removeur means no clean-up in either traversal
  // order; each order is forced here by applying the entries one at a time.
  const char* orders[][2] = {{"{ur = true}", "{removeur = print}"},
                             {"{removeur = print}", "{ur = true}"},
                             {"{ur = false}", "{removeur = print}"},
                             {"{removeur = print}", "{ur = false}"}};
  const bool cleanup[] = {false, false, true, true};
  for (int i = 0; i < 4; ++i) {
    CleanUpMode mode = CleanUpMode::kAll;
    ASSERT_EQ(nullptr, Apply(orders[i][0], &mode));
    ASSERT_EQ(nullptr, Apply(orders[i][1], &mode));
    EXPECT_EQ(cleanup[i], mode != CleanUpMode::kNone) << orders[i][0] << " then " << orders[i][1];
    if (cleanup[i]) {
      EXPECT_EQ(CleanUpMode::kUnlessKept, mode);
    }
  }
  CleanUpMode mode = CleanUpMode::kAll;
  ASSERT_EQ(nullptr, Apply("{ur = true, removeur = print}", &mode));
  EXPECT_EQ(CleanUpMode::kNone, mode);
}

// Each option reaches the relay library under its id with its converted value,
// and each handler subscribes its event type with the Lua state as user pointer.
TEST_F(update_options, ValuesReachTheRelay) {
  struct Case {
    const char* options;
    RelayCall call;
  };
  const Case cases[] = {
      {"{maxbandwidth = '100'}", {0, 100, L"", false}},
      {"{maxbandwidth = 2.9}", {0, 2, L"", false}},
      {"{buildpatch = true}", {9, 1, L"", false}},
      {"{buildpatch = false}", {9, 0, L"", false}},
      {"{maxmerge = -3.7}", {10, -3, L"", false}},
      {"{diffcount = '0x10'}", {11, 16, L"", false}},
      {"{keepcount = 1e10}", {12, 10000000000, L"", false}},
      {"{httpslevel = 2}", {15, 2, L"", false}},
      {"{enable_check_file_type_blacklist = true}", {23, 1, L"", false}},
      {"{file_type_blacklist = '.exe;.dll'}", {22, 0, L".exe;.dll", false}},
      {"{file_type_blacklist = 12}", {22, 0, L"12", false}},
      // Subscriptions: the value is the Lua state.
      {"{download = print}", {0, 0, L"", true}},
      {"{progress = print}", {1, 0, L"", true}},
      {"{removebegin = print}", {2, 0, L"", true}},
      {"{removefailed = print}", {3, 0, L"", true}},
      {"{downloadbegin = print}", {4, 0, L"", true}},
      {"{downloadend = print}", {5, 0, L"", true}},
  };
  for (const Case& c : cases) {
    relayCalls.clear();
    CleanUpMode mode = CleanUpMode::kAll;
    ASSERT_EQ(nullptr, Apply(c.options, &mode)) << c.options;
    ASSERT_EQ(1u, relayCalls.size()) << c.options;
    const RelayCall& call = relayCalls[0];
    EXPECT_EQ(c.call.subscribed, call.subscribed) << c.options;
    EXPECT_EQ(c.call.what, call.what) << c.options;
    const int64_t value = c.call.subscribed ? reinterpret_cast<intptr_t>(m_l) : c.call.value;
    EXPECT_EQ(value, call.value) << c.options;
    EXPECT_EQ(c.call.text, call.text) << c.options;
  }
  // "ur", "removeur" and "unknown" are the module's own: nothing reaches the relay.
  relayCalls.clear();
  CleanUpMode mode = CleanUpMode::kAll;
  ASSERT_EQ(nullptr, Apply("{ur = false, removeur = print, unknown = print}", &mode));
  EXPECT_TRUE(relayCalls.empty());
}

// String options go through the locale's multibyte conversion (not the
// byte-per-character widening of paths); text that does not convert is passed
// as an empty string.
TEST_F(update_options, StringOptionsFollowTheLocale) {
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
  struct Case {
    const char* options;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"{file_type_blacklist = 'caf\\195\\169'}", L"caf\u00e9"},
      {"{file_type_blacklist = 'bad\\255'}", L""},
      {"{file_type_blacklist = ''}", L""},
  };
  for (const Case& c : cases) {
    relayCalls.clear();
    CleanUpMode mode = CleanUpMode::kAll;
    EXPECT_EQ(nullptr, Apply(c.options, &mode)) << c.options;
    ASSERT_EQ(1u, relayCalls.size()) << c.options;
    EXPECT_EQ(22, relayCalls[0].what);
    EXPECT_EQ(std::wstring(c.text), relayCalls[0].text) << c.options;
  }
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
