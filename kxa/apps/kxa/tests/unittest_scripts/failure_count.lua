-- Tests collected from the globals, two of three failing (one an error): the
-- status is the number of failed tests.
local lu = require("luaunit")

function test_passes() lu.assertEquals(#"abc", 3) end
function test_fails() lu.assertEquals(1, 2) end
function test_raises() error("boom") end

os.exit(lu.LuaUnit.run())
