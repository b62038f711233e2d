-- Relies on LuaUnit's defaults and on nothing left by another script.
local lu = require("luaunit")

TestDefaults = {}
function TestDefaults:test_actual_comes_first()
  lu.assertTrue(lu.ORDER_ACTUAL_EXPECTED)
  local ok, err = pcall(lu.assertEquals, "actual", "expected")
  lu.assertFalse(ok)
  lu.assertStrContains(tostring(err), 'expected: "expected"')
end
function TestDefaults:test_nothing_left_over()
  lu.assertNil(rawget(_G, "shared_state"))
  lu.assertNil(string.shout)
  lu.assertNil(package.loaded["fixture.helper"])
  lu.assertNil(rawget(_G, "TestChanged"))
end

os.exit(lu.LuaUnit.run())
