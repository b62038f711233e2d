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
-- A test script is an ordinary LuaUnit script without the line that runs
-- LuaUnit: it defines its tests as globals whose names start with "test" or
-- "Test" (functions, or tables of test methods with optional setUp and
-- tearDown). Each script runs in an environment of its own (reading through
-- to the real globals, so dom, arg and kxaAppModule are there), and each gets
-- a LuaUnit runner of its own, in verbose text output (LUAUNIT_OUTPUT chooses
-- another). The runner is never given the agent's arg table, whose script
-- parameters are the application's, not LuaUnit options.
--
-- Counted as failed, besides the tests LuaUnit reports as failures or errors:
-- a script that cannot be read, does not compile (binary chunks are refused)
-- or raises an error while it runs; a script that defines no test; and a
-- pattern that names no script at all (1). A run that tested nothing
-- must never look like success, and for the same reason a script that calls
-- os.exit gets an error instead: the agent would end with a status that says
-- nothing about the tests.
--
-- Directory listing needs a shell: the directory goes into the command as a
-- single-quoted word (each ' written as '\''), the shell only expands "*" and
-- prints each plain file's name ended by a NUL byte, and the matching is done
-- here, so no file or directory name can change the command or be split.
local lu = require("luaunit")

-- Byte-wise a < b (Lua's < follows the locale's collation).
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

local function refuse_exit()
  error("os.exit() called by a test script: the test run would end without its result", 2)
end

-- The script's own globals, reading through to the real ones.
local function script_environment()
  local env = setmetatable({}, { __index = _G })
  env.os = setmetatable({ exit = refuse_exit }, { __index = os })
  return env
end

-- The script's tests as LuaUnit's runner takes them, in byte-wise name order.
local function collect_tests(env)
  local names = {}
  for name, value in pairs(env) do
    if type(name) == "string" and lu.LuaUnit.isTestName(name)
        and (type(value) == "function" or type(value) == "table") then
      names[#names + 1] = name
    end
  end
  table.sort(names, byte_less)
  local tests = {}
  for i, name in ipairs(names) do tests[i] = { name, env[name] } end
  return tests
end

-- Runs one script; returns its number of failed tests and of tests run.
local function run_script(path)
  print(("kxaunit: running %s"):format(shown(path)))
  local env = script_environment()
  local chunk, loadError = loadfile(path, "t", env)
  if not chunk then
    print(("kxaunit: FAILED to load %s: %s"):format(shown(path), tostring(loadError)))
    return 1, 0
  end
  local ok, runError = xpcall(chunk, debug.traceback)
  if not ok then
    print(("kxaunit: FAILED while running %s: %s"):format(shown(path), tostring(runError)))
    return 1, 0
  end
  local tests = collect_tests(env)
  if #tests == 0 then
    print(("kxaunit: FAILED: %s defines no test (no global named test... or Test...)"):format(shown(path)))
    return 1, 0
  end
  local runner = lu.LuaUnit.new()
  local ran, failed = pcall(runner.runSuiteByInstances, runner, tests, "--verbose")
  if not ran then
    runner:unregisterSuite()
    print(("kxaunit: FAILED: LuaUnit could not run %s: %s"):format(shown(path), tostring(failed)))
    return 1, 0
  end
  return failed, runner.result.runCount or 0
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
  local failed, ran = 0, 0
  for _, path in ipairs(paths) do
    local f, n = run_script(path)
    failed, ran = failed + f, ran + n
  end
  print(("kxaunit: %d script(s), %d test(s) run, %d failed"):format(#paths, ran, failed))
  return failed
end
