-- Real files for the update tests: temporary directories, source folders with
-- a catalog.txt and ZIP packages, and small file helpers.
local M = {}

local python = os.getenv("UPDATE_TEST_PYTHON") or "python3"
local here = os.getenv("UPDATE_TEST_DIR") or "."
local make_zip = os.getenv("UPDATE_TEST_MAKE_ZIP") or (here .. "/../../testing/make_zip.py")

local function quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end
M.quote = quote

-- Helper commands run without the sanitizer runtimes that a sanitizer build
-- preloads into the interpreter: the shell execs at once, so neither it nor
-- the tools it starts report their own leaks.
local function clean(cmd)
  return "exec env -u LD_PRELOAD /bin/sh -c " .. quote(cmd)
end

local function run(cmd)
  local ok = os.execute(clean(cmd))
  assert(ok, "command failed: " .. cmd)
end
M.run = run

function M.tmpdir()
  local p = assert(io.popen(clean("mktemp -d /tmp/update_test.XXXXXX")))
  local dir = p:read("*l")
  p:close()
  assert(dir and #dir > 0, "mktemp failed")
  return dir
end

function M.rmtree(dir)
  if dir and dir:match("^/tmp/update_test%.") then run("rm -rf " .. quote(dir)) end
end

function M.mkdir(dir) run("mkdir -p " .. quote(dir)) end

function M.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

function M.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

function M.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() return true end
  -- directories cannot be opened for reading by io.open on every libc
  return os.execute(clean("test -e " .. quote(path))) == true
end

-- Sorted plain-file names in a directory.
function M.files(dir)
  local p = assert(io.popen(clean("ls -1A " .. quote(dir) .. " 2>/dev/null")))
  local names = {}
  for line in p:lines() do names[#names + 1] = line end
  p:close()
  table.sort(names)
  return names
end

-- A ZIP archive with entries {name, content} (content "@N": N pattern bytes).
function M.zip(path, entries)
  local args = {}
  for _, e in ipairs(entries) do
    args[#args + 1] = quote(e[1])
    args[#args + 1] = quote(e[2])
  end
  run(python .. " " .. quote(make_zip) .. " " .. quote(path) .. " " ..
      table.concat(args, " "))
end

local function numbers(t)
  local out = {}
  for i = 1, 10 do out[i] = tostring(t[i] or 0) end
  return table.concat(out, " ")
end

-- A source folder: products = { {ten numbers, components = { {ten numbers,
-- package = "name.zip", files = {{name, content}...}} } } }.
function M.source(dir, products)
  M.mkdir(dir)
  local lines = { "# test source" }
  for _, product in ipairs(products) do
    lines[#lines + 1] = "product " .. numbers(product)
    for _, c in ipairs(product.components or {}) do
      lines[#lines + 1] = "component " .. numbers(c) .. " " .. c.package
      M.zip(dir .. "/" .. c.package, c.files or { { c.package .. ".txt", c.package } })
    end
  end
  M.write(dir .. "/catalog.txt", table.concat(lines, "\n") .. "\n")
  return dir
end

-- A copy of a directory tree (to reuse a source folder built once).
function M.copy(from, to) run("cp -R " .. quote(from) .. " " .. quote(to)) end

return M
