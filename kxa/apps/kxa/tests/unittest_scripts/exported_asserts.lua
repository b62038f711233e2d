-- The asserts exported to the globals, asked for before LuaUnit loads.
EXPORT_ASSERT_TO_GLOBALS = true
local lu = require("luaunit")

TestExported = {}
function TestExported:test_equals() assertEquals({ 1, 2 }, { 1, 2 }) end
function TestExported:test_str_contains() assertStrContains("hello world", "lo wo") end
function TestExported:test_is_nil() assertNil(nil) end

os.exit(lu.LuaUnit.run())
