-- tests.kxaunit: the LuaUnit driver behind `kx_agent --unittest SCRIPT`.
--
-- require("tests.kxaunit") gives a function that takes the
-- script pattern (one string) and returns the number of failed tests, 0 when
-- every test passed. The pattern names one script, or, with "*" or "?"
-- in its last path component, every plain file of that directory whose name
-- matches ("*" any run of bytes, "?" one character; names that begin with a
-- dot never match). Wildcards elsewhere in the path are plain characters.
-- Scripts run one after another in byte-wise order of their paths.
--
-- A script runs as `lua5.2 script.lua` would run it: with _G as its globals
-- (where the agent's dom, arg and kxaAppModule are), so runSuite("Name"),
-- LuaUnit's walk of _G and EXPORT_ASSERT_TO_GLOBALS = true before
-- require("luaunit") work as under the stock interpreter. Its
-- require("luaunit") loads a fresh LuaUnit, which sees an empty command line
-- (the agent's arg holds the application's parameters, not LuaUnit options).
-- A script may be written either way:
--   * a stock LuaUnit script that runs LuaUnit itself (the usual last line
--     os.exit(lu.LuaUnit.run()), or runner:runSuite(...)): the failures of
--     the runs it made are its count, and an os.exit after them ends the
--     script, counting at least 1 when it asks for a failure status; it never
--     makes a failed run look passed;
--   * a script without that line, defining its tests as globals whose names
--     start with "test" or "Test" (functions, or tables of test methods with
--     optional setUp and tearDown): the driver runs them in byte-wise name
--     order, in verbose text output (LUAUNIT_OUTPUT chooses another).
--
-- Scripts are insulated from each other: each starts from the globals, the
-- package.loaded entries (and the fields of the tables found there, such as
-- string or os) and the metatable of _G that the run started with, and with
-- no LuaUnit loaded; what a script changed is undone before the next, and
-- after the last. (The agent stops a run that outlasts its watchdog, 600 s
-- or KXA_UNITTEST_WATCHDOG_SECONDS, as a failure.)
--
-- Counted as failed, besides the tests LuaUnit reports as failures or errors:
-- a script that cannot be read, does not compile (binary chunks are refused)
-- or raises an error while it runs; a script that defines no test; a pattern
-- that names no script at all (1); and a script that calls os.exit other
-- than after its own LuaUnit run. During the test run the os library's exit
-- (the one function that os.exit, require("os").exit, _G.os.exit and
-- package.loaded.os.exit all reach) is replaced: in a test it raises an
-- error (the test fails, the run goes on); before the script ran its tests
-- it ends the script, which counts as failed. A run that tested nothing
-- must never look like success: the agent would end with a status that says
-- nothing about the tests.
--
-- Directory listing needs a shell: the directory goes into the command as a
-- single-quoted word (each ' written as '\''), the shell only expands "*" and
-- prints each plain file's name ended by a NUL byte, and the matching is done
-- here, so no file or directory name can change the command or be split.

-- What the driver uses, taken before any script can replace it.
local _G, debug, error, ipairs, loadfile, next, os, package, pcall, print, rawequal, rawget, rawset, require, table,
      tonumber, tostring, type, xpcall =
      _G, debug, error, ipairs, loadfile, next, os, package, pcall, print, rawequal, rawget, rawset, require, table,
      tonumber, tostring, type, xpcall
local getmetatable, setmetatable, traceback = debug.getmetatable, debug.setmetatable, debug.traceback
local pack, unpack, sort = table.pack, table.unpack, table.sort
local loaded, preload = package.loaded, package.preload

local function byte_less(a, b)
  local n = math.min(#a, #b)
  for i = 1, n do
    local x, y = a:byte(i), b:byte(i)
    if x ~= y then return x < y end
  end
  return #a < #b
end

local function shell_quote(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

-- A path as it is shown in messages: control bytes (a line break in a file
-- name, say) as decimal escapes, so that one message stays one line.
local function shown(path)
  return (path:gsub("%c", function(c) return ("\\%03d"):format(c:byte()) end))
end

local function has_wildcard(text)
  return text:find("[*?]") ~= nil
end

-- The Lua pattern matching exactly the names that the wildcard name matches.
local function name_pattern(wildcard)
  local out = { "^" }
  for i = 1, #wildcard do
    local c = wildcard:sub(i, i)
    if c == "*" then
      out[#out + 1] = ".*"
    elseif c == "?" then
      -- one character: a byte that is no UTF-8 continuation byte, with the
      -- continuation bytes after it
      out[#out + 1] = "[^\128-\191][\128-\191]*"
    elseif c:find("^[%^%$%(%)%%%.%[%]%+%-]$") then
      out[#out + 1] = "%" .. c
    else
      out[#out + 1] = c
    end
  end
  out[#out + 1] = "$"
  return table.concat(out)
end

-- Names of the plain files (symbolic links followed) in the directory that
-- prefix ("" or a path ending in "/") names; dot files are left out.
local function plain_files(prefix)
  local command = "for f in " .. shell_quote(prefix) .. "*; do if [ -f \"$f\" ]; then "
      .. "printf '%s\\0' \"${f##*/}\"; fi; done"
  local pipe = io.popen(command, "r")
  if not pipe then return {} end
  local listing = pipe:read("*a") or ""
  pipe:close()
  local names = {}
  for name in listing:gmatch("([^\0]+)\0") do
    if name:sub(1, 1) ~= "." then names[#names + 1] = name end
  end
  return names
end

-- The script paths the pattern names, in byte-wise order.
local function script_paths(pattern)
  local prefix, last = pattern:match("^(.-)([^/]*)$")
  if not has_wildcard(last) then return { pattern } end
  local matcher = name_pattern(last)
  local paths = {}
  for _, name in ipairs(plain_files(prefix)) do
    if name:find(matcher) then paths[#paths + 1] = prefix .. name end
  end
  table.sort(paths, byte_less)
  return paths
end

-- The state of the script that is running: its path, the depth of LuaUnit
-- runs in progress, the runs it finished with their failures and tests, and
-- its calls of os.exit. nil between scripts.
local current

-- The error value with which os.exit ends a script.
local EXIT = setmetatable({}, { __tostring = function() return "os.exit" end })

local EXIT_MESSAGE = "os.exit() called by a test script: the test run would end without its result"

-- The os library's exit during the run.
local function refused_exit(code)
  local s = current
  if s == nil then error(EXIT_MESSAGE, 2) end
  if s.depth == 0 and s.runs > 0 then
    -- After the script's own LuaUnit run: the end of the script.
    s.exitCode = { code }
    error(EXIT, 0)
  end
  s.refused = s.refused + 1
  if s.depth > 0 then error(EXIT_MESSAGE, 2) end
  error(EXIT, 0)
end

-- Wraps the LuaUnit runs of a freshly loaded module so that the failures
-- they find count for the current script.
local function watch_runs(M)
  local class = type(M) == "table" and rawget(M, "LuaUnit")
  if type(class) ~= "table" then return end
  for _, method in ipairs({ "runSuite", "runSuiteByInstances" }) do
    local original = rawget(class, method)
    if type(original) == "function" then
      rawset(class, method, function(self, ...)
        local s = current
        if s == nil then return original(self, ...) end
        s.depth = s.depth + 1
        local results = pack(pcall(original, self, ...))
        s.depth = s.depth - 1
        if not results[1] then error(results[2], 0) end
        if s.depth == 0 then
          s.runs = s.runs + 1
          local failed = tonumber(results[2]) or 0
          s.failed = s.failed + (failed > 0 and failed or 0)
          local result = type(self) == "table" and rawget(self, "result")
          s.ran = s.ran + (type(result) == "table" and tonumber(result.runCount) or 0)
        end
        return unpack(results, 2, results.n)
      end)
    end
  end
end

-- package.preload.luaunit: a fresh LuaUnit from the search path, which finds
-- the script's command line empty, as a script run without options does.
local function fresh_luaunit(name)
  local savedArg = rawget(_G, "arg")
  rawset(_G, "arg", { [0] = current and current.path or name })
  preload.luaunit = nil
  local ok, M = pcall(require, name)
  preload.luaunit = fresh_luaunit
  rawset(_G, "arg", savedArg)
  if not ok then error(M, 0) end
  -- LuaUnit puts its own guard into os.exit when it loads; the driver's
  -- stays the one every route reaches.
  os.exit = refused_exit
  watch_runs(M)
  return M
end

-- The fields and metatable of t, to be put back by restore.
local function snapshot(t)
  local fields = {}
  for k, v in next, t do fields[k] = v end
  return { t = t, fields = fields, meta = getmetatable(t) }
end

local function restore(snap)
  local t, fields = snap.t, snap.fields
  local added = {}
  for k in next, t do
    if rawget(fields, k) == nil then added[#added + 1] = k end
  end
  for _, k in ipairs(added) do rawset(t, k, nil) end
  for k, v in next, fields do
    if not rawequal(rawget(t, k), v) then rawset(t, k, v) end
  end
  if not rawequal(getmetatable(t), snap.meta) then setmetatable(t, snap.meta) end
end

-- Snapshots of _G, package.loaded, arg, package.preload, package.searchers
-- and every table in package.loaded.
local function snapshot_all()
  local snaps, seen = {}, {}
  local function add(t)
    if type(t) == "table" and not seen[t] then
      seen[t] = true
      snaps[#snaps + 1] = snapshot(t)
    end
  end
  add(_G)
  add(loaded)
  add(rawget(_G, "arg"))
  add(preload)
  add(rawget(package, "searchers"))
  for _, v in next, loaded do add(v) end
  return snaps
end

local function restore_all(snaps)
  for _, snap in ipairs(snaps) do restore(snap) end
end

local function is_test_name(name)
  return type(name) == "string" and name:sub(1, 4):lower() == "test"
end

-- The tests the script defined (test globals it added or changed), as
-- LuaUnit's runner takes them, in byte-wise name order.
local function collect_tests(before)
  local names = {}
  for name, value in next, _G do
    if is_test_name(name) and (type(value) == "function" or type(value) == "table")
        and not rawequal(rawget(before, name), value) then
      names[#names + 1] = name
    end
  end
  sort(names, byte_less)
  local tests = {}
  for i, name in ipairs(names) do tests[i] = { name, rawget(_G, name) } end
  return tests
end

local function script_error(e)
  if rawequal(e, EXIT) then return e end
  return traceback(tostring(e), 2)
end

-- Runs the tests a script without its own LuaUnit run defined. Returns
-- false and a message when there is none or LuaUnit cannot run them.
local function run_collected(globals)
  local tests = collect_tests(globals)
  if #tests == 0 then return false, "defines no test (no global named test... or Test...)" end
  local lu = rawget(loaded, "luaunit")
  if type(lu) ~= "table" or type(rawget(lu, "LuaUnit")) ~= "table" then
    local ok, M = pcall(require, "luaunit")
    if not ok then return false, "cannot load LuaUnit: " .. tostring(M) end
    lu = M
  end
  local ok, err = pcall(function()
    local runner = lu.LuaUnit.new()
    return runner:runSuiteByInstances(tests, "--verbose")
  end)
  if not ok then return false, "LuaUnit could not run it: " .. tostring(err) end
  return true
end

-- Runs one script; returns its number of failed tests and of tests run.
local function run_script(path, globals)
  print(("kxaunit: running %s"):format(shown(path)))
  local chunk, loadError = loadfile(path, "t")
  if not chunk then
    print(("kxaunit: FAILED to load %s: %s"):format(shown(path), tostring(loadError)))
    return 1, 0
  end
  local s = { path = path, depth = 0, runs = 0, failed = 0, ran = 0, refused = 0 }
  current = s
  local ok, runError = xpcall(chunk, script_error)
  local failed = 0
  if not ok and not rawequal(runError, EXIT) then
    print(("kxaunit: FAILED while running %s: %s"):format(shown(path), tostring(runError)))
    failed = 1
  elseif s.runs == 0 and s.refused == 0 then
    local ran, why = run_collected(globals)
    if not ran then
      print(("kxaunit: FAILED: %s %s"):format(shown(path), why))
      failed = 1
    end
  end
  current = nil
  failed = failed + s.failed
  if s.refused > 0 then
    print(("kxaunit: FAILED: %s: %s"):format(EXIT_MESSAGE, shown(path)))
    if failed == 0 then failed = 1 end
  elseif s.exitCode and failed == 0 then
    -- os.exit(false), os.exit(1): the script itself says it failed.
    local code = s.exitCode[1]
    if code == false or (code ~= nil and code ~= true and tonumber(code) ~= 0) then
      print(("kxaunit: FAILED: %s ended with os.exit(%s)"):format(shown(path), tostring(code)))
      failed = 1
    end
  end
  return failed, s.ran
end

-- Runs the scripts with the os library's exit replaced and LuaUnit loaded
-- afresh for each, undoing each script's changes; returns the totals.
local function run_scripts(paths)
  local savedExit, savedLuaUnit, savedPreload = os.exit, rawget(loaded, "luaunit"), preload.luaunit
  os.exit = refused_exit
  loaded.luaunit = nil
  preload.luaunit = fresh_luaunit
  local snaps = snapshot_all()
  local globals = snaps[1].fields
  local ok, failed, ran = pcall(function()
    local failed, ran = 0, 0
    for _, path in ipairs(paths) do
      local f, n = run_script(path, globals)
      restore_all(snaps)
      failed, ran = failed + f, ran + n
    end
    return failed, ran
  end)
  current = nil
  restore_all(snaps)
  os.exit, loaded.luaunit, preload.luaunit = savedExit, savedLuaUnit, savedPreload
  if not ok then error(failed, 0) end
  return failed, ran
end

return function(pattern)
  if type(pattern) ~= "string" then
    error(("kxaunit: the test script must be given as a string, not %s"):format(type(pattern)), 2)
  end
  if pattern:find("\0", 1, true) then
    print("kxaunit: FAILED: the test script path contains a NUL byte")
    return 1
  end
  local paths = script_paths(pattern)
  if #paths == 0 then
    print(("kxaunit: FAILED: no test script matches %s"):format(shown(pattern)))
    return 1
  end
  local failed, ran = run_scripts(paths)
  print(("kxaunit: %d script(s), %d test(s) run, %d failed"):format(#paths, ran, failed))
  return failed
end
