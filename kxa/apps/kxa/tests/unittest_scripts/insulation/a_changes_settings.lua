-- Changes LuaUnit's argument order, a global, a library table and the loaded
-- modules, and tests with those changes in place.
local lu = require("luaunit")
lu.ORDER_ACTUAL_EXPECTED = false
shared_state = "set by a"
string.shout = function(s) return s:upper() .. "!" end
package.loaded["fixture.helper"] = { answer = 42 }

TestChanged = {}
function TestChanged:test_expected_first() lu.assertEquals(2, 1 + 1) end
function TestChanged:test_sees_its_changes()
  lu.assertEquals("set by a", shared_state)
  lu.assertEquals("HI!", ("hi"):shout())
  lu.assertEquals(42, require("fixture.helper").answer)
end

os.exit(lu.LuaUnit.run())
