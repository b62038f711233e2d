-- kx_agent: the sample application module.
--
-- The agent requires the module named after the application (normally
-- "kx_agent") and calls its functions init, main and shutdown in that order,
-- each without arguments. Each returns a status: 0 goes on, any other number
-- stops the run and becomes the process's exit status (a missing function,
-- nil or a non-numeric value counts as 0). The agent provides the globals:
--   dom, dom0  the agent's domain (dom:Get, dom:GetBool, dom:GetInt, dom:Set)
--   arg        script parameters after "--" at arg[1], arg[2], ...; arg[0] is
--              the application name, the agent's own command line sits at
--              negative indices
--
-- With the script parameters "copy SOURCE REPOSITORY [PRODUCT ...]" main
-- copies from an update source instead of showing the identity (sample.copy).
local identity = require("sample.identity")

local M = {}

local function log(text)
  print(("%s [%s] %s"):format(os.date("%Y-%m-%d %H:%M:%S"), dom:Get("app.name") or "?", text))
end

function M.init()
  log("init: " .. identity.summary(dom))
  return 0
end

function M.main()
  if arg[1] == "copy" then
    local status = require("sample.copy").run(dom, arg)
    dom:Set("sample.main.done", true)
    return status
  end
  identity.show(dom, arg)
  identity.show_update(dom)
  dom:Set("sample.main.done", true)
  return 0
end

function M.shutdown()
  log("shutdown: main " .. (dom:GetBool("sample.main.done") and "completed" or "did not run"))
  return 0
end

return M
