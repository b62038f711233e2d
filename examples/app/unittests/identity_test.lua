-- LuaUnit tests of the module sample.identity, run inside the agent by
-- kx_agent --unittest (dom and arg are the agent's).
local lu = require("luaunit")
local identity = require("sample.identity")

-- The lines that print writes while fn runs.
local function printed(fn, ...)
  local lines = {}
  local saved = _G.print
  _G.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    lines[#lines + 1] = table.concat(parts, "\t")
  end
  local ok, err = pcall(fn, ...)
  _G.print = saved
  if not ok then error(err, 0) end
  return lines
end

-- The value shown for name in the identity block, nil without such a line.
local function field(lines, name)
  for _, line in ipairs(lines) do
    local label, value = line:match("^  (%S+)%s+(.*)$")
    if label == name then return value end
  end
end

-- A domain in which nothing is set.
local emptyDom = {
  Get = function() return nil end,
  GetBool = function() return false end,
}

TestSummary = {}

function TestSummary:test_name_and_version_from_the_domain()
  local version = dom:Get("app.version")
  lu.assertStrMatches(version, "%d+%.%d+%.%d+%.%d+")
  lu.assertEquals(identity.summary(dom), dom:Get("app.name") .. " " .. version)
end

function TestSummary:test_unset_values()
  lu.assertEquals(identity.summary(emptyDom), "? ?")
end

TestShow = {}

function TestShow:test_identity_block_shows_the_agents_domain()
  local lines = printed(identity.show, dom, arg)
  lu.assertEquals(lines[1], "Agent identity:")
  for _, name in ipairs({ "app.name", "app.version", "app.path.bin", "app.path.lib", "app.path.work",
                          "app.lua.zippath" }) do
    lu.assertEquals(field(lines, name), dom:Get(name), name)
  end
  -- This very run is a unit-test run in the foreground.
  lu.assertEquals(field(lines, "app.mode.unittest"), "yes")
  lu.assertEquals(field(lines, "app.background"), "no")
end

function TestShow:test_unset_variables()
  local lines = printed(identity.show, emptyDom, {})
  lu.assertEquals(field(lines, "app.name"), "(not set)")
  lu.assertEquals(field(lines, "app.trace+"), "(not set)")
  lu.assertEquals(field(lines, "app.mode.unittest"), "no")
end

function TestShow:test_script_parameters()
  local cases = {
    { nil, "Script parameters (0): none" },
    { {}, "Script parameters (0): none" },
    { { [0] = "kx_agent", [-1] = "-u" }, "Script parameters (0): none" },
    { { "a" }, "Script parameters (1): [1]=a" },
    { { "a", "b c", "" }, "Script parameters (3): [1]=a [2]=b c [3]=" },
  }
  for i, c in ipairs(cases) do
    local lines = printed(identity.show, emptyDom, c[1])
    lu.assertEquals(lines[#lines], c[2], "case " .. i)
  end
end

TestShowUpdate = {}

function TestShowUpdate:test_without_the_module()
  local noLib = { Get = function(_, name) return name == "app.path.lib" and "/nonexistent/lib" or nil end }
  lu.assertEquals(printed(identity.show_update, noLib), { "Update module: not installed" })
  lu.assertEquals(printed(identity.show_update, emptyDom), { "Update module: not installed" })
end

function TestShowUpdate:test_with_the_installed_module()
  local lib = dom:Get("app.path.lib")
  local file = io.open(lib .. "/update.so", "rb")
  lu.skipIf(not file, "no update.so in " .. lib)
  file:close()
  local lines = printed(identity.show_update, dom)
  lu.assertEquals(#lines, 1)
  lu.assertStrMatches(lines[1], "Update module: relay library .+ %(revision %d+%)")
end
