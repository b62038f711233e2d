-- A test that waits for a command's output that never comes.
local lu = require("luaunit")

TestPipe = {}
function TestPipe:test_reads_the_command_output()
  local pipe = assert(io.popen("sleep 1000"))
  lu.assertEquals(pipe:read("*a"), "done")
  pipe:close()
end

os.exit(lu.LuaUnit.run())
