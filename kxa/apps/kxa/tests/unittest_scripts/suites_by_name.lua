-- Runs chosen suites by name, the way a developer narrows a run: only
-- TestSelected and one method of TestOther run, so TestNotSelected's failure
-- never counts.
local lu = require("luaunit")

TestSelected = {}
function TestSelected:test_adds() lu.assertEquals(1 + 1, 2) end
function TestSelected:test_concatenates() lu.assertEquals("a" .. "b", "ab") end

TestOther = {}
function TestOther:test_chosen() lu.assertTrue(true) end
function TestOther:test_not_chosen() lu.fail("not selected") end

TestNotSelected = {}
function TestNotSelected:test_fails() lu.fail("not selected") end

local runner = lu.LuaUnit.new()
os.exit(runner:runSuite("TestSelected", "TestOther.test_chosen"))
