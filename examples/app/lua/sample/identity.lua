-- sample.identity: what the sample application shows about the agent.
-- A second module, required by kx_agent.lua, found the same way as the
-- application module itself (archive or package path).
local M = {}

-- One line: name and version.
function M.summary(dom)
  return ("%s %s"):format(dom:Get("app.name") or "?", dom:Get("app.version") or "?")
end

local function show_value(label, value)
  print(("  %-20s %s"):format(label, value == nil and "(not set)" or tostring(value)))
end

-- The agent's identity from the domain and the script parameters from arg.
function M.show(dom, args)
  print("Agent identity:")
  for _, name in ipairs({ "app.name", "app.version", "app.path.bin", "app.path.lib",
                          "app.path.zq", "app.path.work", "app.path.ini", "app.path.ini.global",
                          "app.trace", "app.trace+", "app.lua.zippath" }) do
    show_value(name, dom:Get(name))
  end
  -- Switches are set only when given, so unset reads as "no".
  show_value("app.background", dom:GetBool("app.background") and "yes" or "no")
  show_value("app.mode.unittest", dom:GetBool("app.mode.unittest") and "yes" or "no")
  local params = {}
  for i = 1, #(args or {}) do
    params[#params + 1] = ("[%d]=%s"):format(i, args[i])
  end
  print(("Script parameters (%d): %s"):format(#params, #params > 0 and table.concat(params, " ") or "none"))
end

-- The update module, when it is installed beside the agent (<bin>/lib).
-- Loading it must never end the run: a failure is one line of output.
function M.show_update(dom)
  local lib = dom:Get("app.path.lib")
  local file = lib and io.open(lib .. "/update.so", "rb")
  if not file then
    print("Update module: not installed")
    return
  end
  file:close()
  local ok, update = pcall(require, "update")
  if not ok then
    print("Update module: cannot be loaded: " .. tostring(update))
    return
  end
  local version, code, text = update.version()
  if version then
    print(("Update module: relay library %s (revision %d)"):format(version.string, version.revision))
  else
    print(("Update module: no relay version: %s (%s)"):format(tostring(text), tostring(code)))
  end
end

return M
