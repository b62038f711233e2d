-- The sample application's LuaUnit driver, tests.kxaunit, run by the stock
-- lua5.2 interpreter. Each case lays out test scripts in a scratch directory
-- and calls the driver in a child lua5.2 (a fresh state, as in the agent, and
-- its exit status is the driver's count); the scripts print "RAN <id>" when
-- they run, so the output shows which ran and in what order.
local lu = require("luaunit")

local here = arg[0]:match("^(.*)/[^/]*$") or "."
local APP_LUA = here .. "/../lua"
local LUA = arg[-1] or "lua5.2"
package.path = APP_LUA .. "/?.lua;" .. package.path

-- Quoting for the few commands the test itself runs.
local function q(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

local function mkdir(path)
  assert(os.execute("mkdir -p -- " .. q(path)))
end

local function scratch()
  local pipe = assert(io.popen("mktemp -d"))
  local dir = pipe:read("*l")
  pipe:close()
  assert(dir and dir ~= "", "mktemp -d failed")
  return dir
end

-- A script that announces itself and passes one test.
local function passing(id)
  return ("print('RAN %s')\nTestOk = { test_ok = function() end }\n"):format(id)
end

-- Runs the driver on pattern in a child lua5.2 started in cwd, with extra
-- command-line words after the child script (already quoted) and an optional
-- locale. Returns the exit status, the output and the ids of the scripts that
-- ran, in order.
local function run_driver(root, cwd, pattern, extra, locale)
  write(root .. "/pattern", pattern)
  write(root .. "/child.lua", ([[
package.path = %q .. "/?.lua;" .. package.path
%s
local f = assert(io.open(%q, "rb"))
local pattern = f:read("*a")
f:close()
os.exit(require("tests.kxaunit")(pattern))
]]):format(APP_LUA, locale and ("assert(os.setlocale(%q))"):format(locale) or "", root .. "/pattern"))
  local command = ("cd %s && %s %s %s >%s 2>&1"):format(q(cwd), q(LUA), q(root .. "/child.lua"), extra or "",
                                                      q(root .. "/out"))
  local _, how, status = os.execute(command)
  local out = read(root .. "/out") or ""
  assert(how == "exit", "child ended by " .. tostring(how) .. " " .. tostring(status) .. "\n" .. out)
  local ran = {}
  for id in ("\n" .. out):gmatch("\nRAN ([^\n]*)") do ran[#ran + 1] = id end
  return status, out, ran
end

local function contains(haystack, needle)
  return haystack:find(needle, 1, true) ~= nil
end

-- Which scripts a pattern selects, and in what order.
TestPatterns = {}

function TestPatterns:setUp()
  self.root = scratch()
  self.dir = self.root .. "/t"
  mkdir(self.dir)
  local files = {
    ["a.lua"] = "a", ["b.lua"] = "b", ["ab.lua"] = "ab", ["B.lua"] = "B", ["\195\169.lua"] = "e_acute",
    ["c.txt"] = "c_txt", [".hidden.lua"] = "hidden", ["[ab]x.lua"] = "brackets", ["50%.lua"] = "percent",
  }
  for name, id in pairs(files) do write(self.dir .. "/" .. name, passing(id)) end
  -- A directory and a dangling link whose names match: neither is a script.
  mkdir(self.dir .. "/sub.lua")
  write(self.dir .. "/sub.lua/x.lua", passing("in_sub"))
  assert(os.execute("ln -s nowhere " .. q(self.dir .. "/dangling.lua")))
end

function TestPatterns:tearDown()
  os.execute("rm -rf -- " .. q(self.root))
end

function TestPatterns:test_selection_and_order()
  local cases = {
    { "*.lua", { "percent", "B", "brackets", "a", "ab", "b", "e_acute" } },
    { "?.lua", { "B", "a", "b", "e_acute" } },  -- "?" is one character, é included
    { "a*", { "a", "ab" } },
    { "*b.lua", { "ab", "b" } },
    { "a.*", { "a" } },                          -- "." is no wildcard
    { "[ab]*", { "brackets" } },                 -- neither are brackets
    { "50%*", { "percent" } },
    { "c.???", { "c_txt" } },
    { "*", { "percent", "B", "brackets", "a", "ab", "b", "c_txt", "e_acute" } },
    { "a.lua", { "a" } },
    { self.dir .. "/*b.lua", { "ab", "b" } },
    { "./?b.lua", { "ab" } },
    { "sub.lua/*", { "in_sub" } },
  }
  for _, c in ipairs(cases) do
    local status, out, ran = run_driver(self.root, self.dir, c[1])
    lu.assertEquals(ran, c[2], "pattern " .. c[1] .. "\n" .. out)
    lu.assertEquals(status, 0, "pattern " .. c[1] .. "\n" .. out)
  end
end

function TestPatterns:test_nothing_selected_is_a_failure()
  local cases = {
    { "*.nomatch", "no test script matches *.nomatch" },
    { ".hidden*", "no test script matches .hidden*" },  -- dot files never match
    { "*hidden.lua", "no test script matches *hidden.lua" },
    { "dangling*", "no test script matches dangling*" },
    { "s*/*.lua", "no test script matches s*/*.lua" },  -- wildcards only in the last component
    { "missing.lua", "FAILED to load missing.lua" },
    { "sub.lua", "FAILED to load sub.lua" },
  }
  for _, c in ipairs(cases) do
    local status, out, ran = run_driver(self.root, self.dir, c[1])
    lu.assertEquals(ran, {}, "pattern " .. c[1] .. "\n" .. out)
    lu.assertEquals(status, 1, "pattern " .. c[1] .. "\n" .. out)
    lu.assertStrContains(out, c[2])
  end
end

-- Byte-wise order whatever the locale's collation (in most locales "B" sorts
-- after "a").
function TestPatterns:test_order_is_byte_wise_in_any_locale()
  local locale
  for _, name in ipairs({ "en_US.UTF-8", "en_US.utf8", "de_DE.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8" }) do
    if os.setlocale(name, "collate") then
      locale = name
      break
    end
  end
  os.setlocale("C")
  lu.skipIf(not locale, "no locale with a collation other than C's is installed")
  local status, out, ran = run_driver(self.root, self.dir, "*.lua", nil, locale)
  lu.assertEquals(ran, { "percent", "B", "brackets", "a", "ab", "b", "e_acute" }, out)
  lu.assertEquals(status, 0, out)
end

-- File and directory names are data: none may run a command or be split.
TestHostileNames = {}

function TestHostileNames:setUp()
  self.root = scratch()
  self.cwd = self.root .. "/cwd"
  mkdir(self.cwd)
end

function TestHostileNames:tearDown()
  os.execute("rm -rf -- " .. q(self.root))
end

function TestHostileNames:test_names_cannot_change_the_command()
  local names = {
    { "x';touch PWNED;'.lua", "quote" },
    { "$(touch PWNED).lua", "dollar" },
    { "`touch PWNED`.lua", "backtick" },
    { "a\nb.lua", "newline" },
    { "b.lua", "plain_b" },  -- what a split "a\nb.lua" would name
    { "sp ace.lua", "space" },
    { "-n.lua", "dash" },
    { "\\\".lua", "backslash_quote" },
    { "*.lua", "star" },
  }
  local expected = {}
  for _, n in ipairs(names) do expected[#expected + 1] = n end
  table.sort(expected, function(x, y) return x[1] < y[1] end)  -- ASCII names: C order is byte order
  local order = {}
  for i, n in ipairs(expected) do order[i] = n[2] end

  local dirs = { "d';touch PWNED;'", "d$(touch PWNED)", "d`touch PWNED`", "d\"\\ \n" }
  for _, d in ipairs(dirs) do
    local dir = self.root .. "/" .. d
    mkdir(dir)
    for _, n in ipairs(names) do write(dir .. "/" .. n[1], passing(n[2])) end
    for _, pattern in ipairs({ dir .. "/*.lua", dir .. "/*" }) do
      local status, out, ran = run_driver(self.root, self.cwd, pattern)
      lu.assertEquals(ran, order, out)
      lu.assertEquals(status, 0, out)
      lu.assertFalse(exists(self.cwd .. "/PWNED"), "a name ran a command: " .. pattern)
    end
  end
  -- The same names in the working directory, without a directory part.
  for _, n in ipairs(names) do write(self.cwd .. "/" .. n[1], passing(n[2])) end
  local status, out, ran = run_driver(self.root, self.cwd, "*.lua")
  lu.assertEquals(ran, order, out)
  lu.assertEquals(status, 0, out)
  lu.assertFalse(exists(self.cwd .. "/PWNED"))
end

-- What counts as failed, and that one bad script never stops the others.
TestFailures = {}

function TestFailures:setUp()
  self.root = scratch()
  self.dir = self.root .. "/t"
  mkdir(self.dir)
  local lu_line = "local lu = require('luaunit')\n"
  self.scripts = {
    { "1_pass.lua", passing("pass") .. "function TestOk.test_two() end\n", 0, "Ran 2 tests" },
    { "2_fail.lua", lu_line .. "print('RAN fail')\nTestF = {}\n"
        .. "function TestF:test_a() lu.assertEquals(1, 2) end\n"
        .. "function TestF:test_b() lu.assertTrue(false) end\n"
        .. "function TestF:test_c() error('boom-in-test') end\n"
        .. "function TestF:test_d() end\n", 3, "boom-in-test" },
    { "3_syntax.lua", "print('RAN syntax')\nthis is not Lua\n", 1, "FAILED to load 3_syntax.lua: 3_syntax.lua:2:" },
    { "4_raises.lua", "print('RAN raises')\nerror('boom-at-load')\n", 1, "FAILED while running 4_raises.lua" },
    { "5_notests.lua", "print('RAN notests')\nlocal TestHidden = { test = function() end }\n", 1,
      "5_notests.lua defines no test" },
    { "6_exit.lua", "print('RAN exit')\nos.exit(0)\n", 1, "os.exit() called by a test script" },
    { "7_binary.lua", string.dump(function() print("RAN binary") end), 1, "FAILED to load 7_binary.lua" },
    { "8_exit_in_test.lua", "print('RAN exit_in_test')\nfunction test_exit() os.exit(0) end\n", 1,
      "os.exit() called by a test script" },
    { "9_last.lua", passing("last"), 0, "Ran 1 tests" },
  }
  for _, s in ipairs(self.scripts) do write(self.dir .. "/" .. s[1], s[2]) end
end

function TestFailures:tearDown()
  os.execute("rm -rf -- " .. q(self.root))
end

function TestFailures:test_each_script_alone()
  for _, s in ipairs(self.scripts) do
    local status, out = run_driver(self.root, self.dir, s[1])
    lu.assertEquals(status, s[3], s[1] .. "\n" .. out)
    lu.assertStrContains(out, s[4])
  end
end

function TestFailures:test_all_scripts_in_one_run()
  local status, out, ran = run_driver(self.root, self.dir, "*.lua")
  lu.assertEquals(ran, { "pass", "fail", "raises", "notests", "exit", "exit_in_test", "last" }, out)
  lu.assertEquals(status, 9, out)
  lu.assertStrContains(out, "kxaunit: 9 script(s), 8 test(s) run, 9 failed")
end

-- The interpreter's own arguments (in the agent: the application's script
-- parameters) are no LuaUnit options: "--help" must not end the run with
-- LuaUnit's usage and status 0.
function TestFailures:test_command_line_is_not_read_by_luaunit()
  for _, extra in ipairs({ "--help", "--version", "-o junit", "-p nothing", "--bogus", "TestOk" }) do
    local status, out, ran = run_driver(self.root, self.dir, "2_fail.lua", extra)
    lu.assertEquals(ran, { "fail" }, extra .. "\n" .. out)
    lu.assertEquals(status, 3, extra .. "\n" .. out)
  end
end

-- Each script starts from the same globals: a test table of one script never
-- runs again with the next, and nothing it set leaks into the next.
function TestFailures:test_scripts_do_not_share_globals()
  local dir = self.root .. "/iso"
  mkdir(dir)
  write(dir .. "/a.lua", "local lu = require('luaunit')\nTestShared = { test_fails = function() lu.fail('a') end }\n"
                         .. "leaked_from_a = true\n")
  write(dir .. "/b.lua", "local lu = require('luaunit')\nTestShared = { test_passes = function() end }\n"
                         .. "function test_no_leak() lu.assertNil(rawget(_G, 'leaked_from_a')) "
                         .. "lu.assertNil(TestShared.test_fails) end\n")
  local status, out = run_driver(self.root, dir, "*.lua")
  lu.assertEquals(status, 1, out)
  lu.assertStrContains(out, "kxaunit: 2 script(s), 3 test(s) run, 1 failed")
end

-- The driver called in this very state: what the scripts changed, the
-- os library's exit and the caller's LuaUnit are as before once it returns.
function TestFailures:test_the_callers_state_is_restored()
  local dir = self.root .. "/state"
  mkdir(dir)
  write(dir .. "/a.lua", "local lu = require('luaunit')\nlu.ORDER_ACTUAL_EXPECTED = false\n"
                         .. "string.leaked = true\npackage.loaded.leaked = {}\nsetmetatable(_G, {})\n"
                         .. "function test_exit() os.exit(0) end\n")
  write(dir .. "/b.lua", "local lu = require('luaunit')\nfunction test_fails() lu.assertEquals(1, 2) end\n"
                         .. "os = setmetatable({}, { __index = os })\nos.exit(lu.LuaUnit.run('test_fails'))\n")
  local exit, callers, meta, osTable = os.exit, package.loaded.luaunit, getmetatable(_G), os
  local out = {}
  local saved = print
  print = function(...) out[#out + 1] = table.concat({ ... }, "\t") end
  local ok, failed = pcall(require("tests.kxaunit"), dir .. "/*.lua")
  print = saved
  lu.assertTrue(ok, failed)
  lu.assertEquals(failed, 2, table.concat(out, "\n"))
  lu.assertIs(_G.os, osTable)
  lu.assertIs(os.exit, exit)
  lu.assertIs(package.loaded.luaunit, callers)
  lu.assertIs(getmetatable(_G), meta)
  lu.assertTrue(lu.ORDER_ACTUAL_EXPECTED)
  lu.assertNil(string.leaked)
  lu.assertNil(package.loaded.leaked)
  lu.assertNil(rawget(_G, "test_exit"))
  lu.assertNil(rawget(_G, "test_fails"))
end

TestArguments = {}

function TestArguments:test_driver_is_a_function()
  lu.assertEquals(type(require("tests.kxaunit")), "function")
end

function TestArguments:test_a_non_string_is_an_error()
  local kxaunit = require("tests.kxaunit")
  for _, bad in ipairs({ { nil }, { 42 }, { {} } }) do
    local ok, err = pcall(kxaunit, bad[1])
    lu.assertFalse(ok)
    lu.assertStrContains(err, "must be given as a string")
  end
end

function TestArguments:test_a_nul_byte_is_refused()
  lu.assertEquals(require("tests.kxaunit")("x\0*.lua"), 1)
end

os.exit(lu.LuaUnit.run())
