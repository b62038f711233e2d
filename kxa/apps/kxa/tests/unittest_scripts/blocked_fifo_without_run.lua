-- In the driver's own form (tests only, no line that runs LuaUnit): a test
-- that waits to open the FIFO KXA_FIXTURE_FIFO names, which nobody writes.
local lu = require("luaunit")

TestFifo = {}
function TestFifo:test_reads_the_fifo()
  local fifo = assert(io.open(assert(os.getenv("KXA_FIXTURE_FIFO")), "r"))
  lu.assertEquals(fifo:read("*a"), "done")
  fifo:close()
end
