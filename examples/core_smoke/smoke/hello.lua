-- Loaded by kxa_core_smoke from its archive through the domain's loader.
local name, where = ...
local M = {}

function M.run(dom)
  print(("module '%s' loaded from %s"):format(name, where))
  print("app.path.bin  = " .. dom:Get("app.path.bin"))
  print("app.path.work = " .. dom:Get("app.path.work"))
  print("smoke.answer  = " .. tostring(dom:GetInt("smoke.answer")))
  print("smoke.enabled = " .. tostring(dom:GetBool("smoke.enabled")))
  print("unset.name    = " .. tostring(dom:Get("unset.name")))
  print(("dom is a %s object; dom == dom0: %s"):format(getmetatable(dom).__class, tostring(rawequal(dom, dom0))))
  dom:Set("smoke.visited", true)
  return 0
end

return M
