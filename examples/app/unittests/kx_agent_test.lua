-- LuaUnit tests of the sample application module kx_agent, run inside the
-- agent by kx_agent --unittest, after the agent has run its init.
local lu = require("luaunit")

local function printed(fn, ...)
  local lines = {}
  local saved = _G.print
  _G.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    lines[#lines + 1] = table.concat(parts, "\t")
  end
  local results = table.pack(pcall(fn, ...))
  _G.print = saved
  if not results[1] then error(results[2], 0) end
  return lines, table.unpack(results, 2, results.n)
end

TestApplication = {}

function TestApplication:test_is_the_module_the_agent_loaded()
  lu.assertIs(require("kx_agent"), kxaAppModule)
  for _, name in ipairs({ "init", "main", "shutdown" }) do
    lu.assertEquals(type(kxaAppModule[name]), "function", name)
  end
end

function TestApplication:test_init_logs_name_and_version()
  local lines, status = printed(kxaAppModule.init)
  lu.assertEquals(status, 0)
  lu.assertEquals(#lines, 1)
  local name = dom:Get("app.name")
  lu.assertStrContains(lines[1], ("[%s] init: %s %s"):format(name, name, dom:Get("app.version")))
end

-- shutdown reports whether main ran, which main records in the domain.
function TestApplication:test_shutdown_reports_whether_main_ran()
  dom:Set("sample.main.done", false)
  local lines, status = printed(kxaAppModule.shutdown)
  lu.assertEquals(status, 0)
  lu.assertStrContains(lines[1], "shutdown: main did not run")

  local mainLines
  mainLines, status = printed(kxaAppModule.main)
  lu.assertEquals(status, 0)
  lu.assertEquals(mainLines[1], "Agent identity:")
  lu.assertTrue(dom:GetBool("sample.main.done"))

  lines, status = printed(kxaAppModule.shutdown)
  lu.assertEquals(status, 0)
  lu.assertStrContains(lines[1], "shutdown: main completed")
end

-- arg: the application's name at 0, the agent's own command line, with the
-- --unittest option, at negative indices.
function TestApplication:test_arg_holds_the_command_line()
  lu.assertEquals(arg[0], dom:Get("app.name"))
  local lowest = 0
  while arg[lowest - 1] ~= nil do lowest = lowest - 1 end
  lu.assertTrue(lowest < -1)
  lu.assertStrMatches(arg[lowest], ".*kx_agent")
  local found = false
  for i = lowest + 1, -1 do
    local a = arg[i]
    found = found or a == "-u" or a == "--unittest" or a:sub(1, 11) == "--unittest=" or
        (a:sub(1, 2) == "-u" and #a > 2)
  end
  lu.assertTrue(found, "no --unittest option among the negative indices of arg")
end
