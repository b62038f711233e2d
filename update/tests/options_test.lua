-- Options tables and argument errors of the list and copy operations, as the
-- Lua caller sees them: raised errors with the caller's position in front.
package.path = (os.getenv("UPDATE_TEST_DIR") or ".") .. "/?.lua;" .. package.path
local lu = require("luaunit")
local fx = require("fixture")
local update = require("update")

local root, source, repo

local function setUp()
  root = fx.tmpdir()
  source = fx.source(root .. "/source", {
    { 1, 100, -1, -1, -1, -1, 11, 0, 0, 0,
      components = { { 3, 2048, -1, -1, -1, -1, 1234, 0, 0, 0, package = "tolvane_1234.zip" } } },
  })
  repo = root .. "/repo"
end

local function tearDown() fx.rmtree(root) end

-- Runs f(...) expecting a raised error; returns its message.
local function raised(f, ...)
  local ok, err = pcall(f, ...)
  lu.assertFalse(ok, "expected an error")
  return tostring(err)
end

TestOptionErrors = { setUp = setUp, tearDown = tearDown }

function TestOptionErrors:testEveryMessage()
  local f = function() end
  local cases = {
    { 5, "not a table of options" },
    { { maxmerge = "x" }, "maxmerge must be a integer" },
    { { diffcount = {} }, "diffcount must be a integer" },
    { { buildpatch = 1 }, "buildpatch must be a boolean" },
    { { file_type_blacklist = f }, "file_type_blacklist must be a string" },
    { { progress = true }, "progress must be a function" },
    { { [1] = 5 }, "1 is not a valid option" },
    { { [true] = 1 }, "options must be named" },
    { { ur = 1 }, "ur must be boolean" },
    { { removeur = "x" }, "removeur must be a function" },
    { { unknown = 1 }, "unknown must be a function" },
    { { colour = "red" }, "colour is not a valid option" },
  }
  local operations = { "list", "everything", "patterns", "patternsExceptMorl", "components" }
  for _, name in ipairs(operations) do
    for _, c in ipairs(cases) do
      -- The error carries this line's position: it is raised for the caller.
      local err = raised(function() return update[name](repo, "c1t100", source, c[1]) end)
      lu.assertStrMatches(err, ".*options_test%.lua:%d+: " .. c[2]:gsub("%p", "%%%0"),
                          nil, nil, name)
    end
  end
  -- Nothing was copied or cleaned on the way.
  lu.assertNil(fx.read(repo .. "/server.ini"))
end

function TestOptionErrors:testAcceptedOptions()
  local list, code, text = update.list(repo, "c1t100", source, {
    maxbandwidth = "100", maxmerge = 2.5, diffcount = 1, keepcount = 3, httpslevel = 0,
    buildpatch = false, enable_check_file_type_blacklist = true,
    file_type_blacklist = ".exe", ur = true, removeur = print, unknown = print,
    progress = print })
  lu.assertIsTable(list, text)
  lu.assertEquals(code, 1)
  lu.assertEquals(#list, 2)
end

function TestOptionErrors:testListArguments()
  local cases = {
    { true, nil, "expected products" },
    { { "c3t4", 5 }, nil, "invalid product class" },
    { { "c3t4v1.123456" }, nil, "minor version too large" },
    { "c1t100", true, "expected sources" },
    { "c1t100", print, "expected sources" },
    -- raised by the operation after freeing what it holds (no leak)
    { "c1t100", setmetatable({}, { __len = function() return "x" end }),
      "object length is not a number" },
    -- a raising metamethod's error, raised the same way (it used to unwind
    -- past the operation, leaking the products and the relay context)
    { "c1t100", setmetatable({}, { __len = function() error("no length", 0) end }),
      "no length" },
    { "c1t100", { setmetatable({}, { __index = function() error("no url", 0) end }) },
      "no url" },
  }
  for _, c in ipairs(cases) do
    local err = raised(function() return update.list(repo, c[1], c[2]) end)
    lu.assertStrMatches(err, ".*options_test%.lua:%d+: " .. c[3])
  end
  local err = raised(function() return update.components(repo, "c1t100", nil, nil, true) end)
  lu.assertStrMatches(err, ".*options_test%.lua:%d+: expected products")
  err = raised(function() return update.list({}, "c1t100") end)
  lu.assertStrContains(err, "bad argument #1 to 'list' (expected repository path)")
end

function TestOptionErrors:testEmptyProductList()
  local list, code = update.list(repo, {}, source)
  lu.assertEquals(code, 1)
  lu.assertEquals(list, {})
end

os.exit(lu.LuaUnit.run())
