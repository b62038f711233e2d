-- sample.copy: `kx_agent -- copy SOURCE REPOSITORY [PRODUCT ...]` copies the
-- products (by default the sample source's two, c1t256 and c1t512) from an
-- update source (a folder, or an http:// or https:// URL) into the repository
-- with the update module, printing each package as it lands.
local M = {}

local DEFAULT_PRODUCTS = { "c1t256", "c1t512" }

-- Returns the run's status: 0 when the copy succeeded, 1 otherwise (the
-- relay's status and text go to standard error).
function M.run(dom, args)
  local source, repository = args[2], args[3]
  if not source or not repository then
    io.stderr:write("usage: kx_agent -- copy SOURCE REPOSITORY [PRODUCT ...]\n")
    return 1
  end
  local products = {}
  for i = 4, #args do products[#products + 1] = args[i] end
  if #products == 0 then products = DEFAULT_PRODUCTS end

  local update = require("update")
  local options = {
    ur = true,  -- keep what was copied: no clean-up afterwards
    downloadend = function(event)
      print(("copied %s (%d bytes)"):format(event.information or "?", event.total or 0))
    end,
  }
  local list, code, text = update.everything(repository, products, source, options)
  if not list then
    io.stderr:write(("copy from %s failed: %s (%d)\n"):format(source, tostring(text), code))
    return 1
  end
  -- The result list holds each product, then its components.
  for _, entry in ipairs(list) do
    print(("  %s %s"):format(entry.name, entry.version))
  end
  print(("copy from %s: %s"):format(source, text))
  return 0
end

return M
