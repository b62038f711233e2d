-- Ends through os.exit(0) by the route that KXA_FIXTURE_EXIT_ROUTE names, at
-- the place KXA_FIXTURE_EXIT_WHERE names: "top" (before the tests ran), "test"
-- (inside a test) or "after" (once a run with a failing test has ended).
local captured = os.exit  -- taken before LuaUnit loads and puts its guard in
local lu = require("luaunit")

local routes = {
  ["os.exit"] = function(code) os.exit(code) end,
  ["require"] = function(code) require("os").exit(code) end,
  ["_G"] = function(code) _G.os.exit(code) end,
  ["package.loaded"] = function(code) package.loaded.os.exit(code) end,
  ["registry"] = function(code) debug.getregistry()._LOADED.os.exit(code) end,
  ["captured"] = function(code) captured(code) end,
}
local exit = assert(routes[os.getenv("KXA_FIXTURE_EXIT_ROUTE")], "no such route")
local where = os.getenv("KXA_FIXTURE_EXIT_WHERE")

if where == "top" then exit(0) end

TestExit = {}
function TestExit:test_exits()
  if where == "test" then exit(0) end
  lu.assertEquals(where, "after")
  lu.fail("a failure the exit must not hide")
end
function TestExit:test_passes() lu.assertTrue(true) end

local failed = lu.LuaUnit.run()
if where == "after" then exit(0) end
os.exit(failed)
