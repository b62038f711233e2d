-- The list, copy, clean-up and extract operations of update.so against real
-- source folders and repositories made here, with the real relay library.
package.path = (os.getenv("UPDATE_TEST_DIR") or ".") .. "/?.lua;" .. package.path
local lu = require("luaunit")
local fx = require("fixture")
local update = require("update")

local SEMAPHORE_FILE = "/dev/shm/sem.vurrelay"
local EMPTY_SERVER_INI = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"

-- One product with patterns, the kxru component, a scan engine, an entry the
-- module hides (-10) and a component with a short package name.
local PACKAGES = {
  "morl_english_1.zip", "morl_china_1.zip", "tolvane_1234.zip", "kxru_update.zip",
  "engine_scan.zip", "hidden_entry.zip", "morl_eight.zip", "morl_seven.zip", "k.zip",
}
local function catalog()
  return {
    { 1, 100, -1, -1, -1, -1, 11, 0, 0, 0, components = {
      { 3, 4, 1, -1, -1, -1, 1653000, 0, 0, 0, package = PACKAGES[1] },
      { 3, 4, 2, -1, -1, -1, 1653000, 0, 0, 0, package = PACKAGES[2] },
      { 3, 2048, -1, -1, -1, -1, 1234, 0, 0, 0, package = PACKAGES[3] },
      { 22, 2213, -1, -1, -1, -1, 1, 20, 0, 0, package = PACKAGES[4] },
      { 2, 1207960066, -1, -1, -1, -1, 10, 8500, 1234, 0, package = PACKAGES[5] },
      { 3, 536870944, 9, -10, -1, -1, 1, 0, 0, 0, package = PACKAGES[6] },
      { 3, 4, 8, -1, -1, -1, 2, 0, 0, 0, package = PACKAGES[7] },
      { 3, 4, 7, -1, -1, -1, 3, 0, 0, 0, package = PACKAGES[8] },
      { 7, 1, -1, -1, -1, -1, 1, 0, 0, 0, package = PACKAGES[9] },
    } },
  }
end

-- The source folder is built once and copied for each test.
local template = fx.tmpdir()
fx.source(template .. "/source", catalog())

local root, source, repo

local function setUp()
  root = fx.tmpdir()
  source = root .. "/source"
  fx.copy(template .. "/source", source)
  repo = root .. "/repo"
end
local function tearDown() fx.rmtree(root) end

local function packages() return fx.files(repo .. "/packages") end

local function set(list)
  local s = {}
  for _, v in ipairs(list) do s[v] = true end
  return s
end

local function assertSuccess(list, code, text)
  lu.assertEquals(code, 1, text)
  lu.assertEquals(text, "success")
  lu.assertIsTable(list)
end

-------------------------------------------------------------------------------
TestList = { setUp = setUp, tearDown = tearDown }

function TestList:testEntriesAndFriendlyNames()
  local list, code, text = update.list(repo, "c1t100", source)
  assertSuccess(list, code, text)
  lu.assertEquals(list[1].name, "c1t100v11.0.0l-1p-1r-1o-1")
  lu.assertEquals(list[1].version, "11.0")
  lu.assertEquals(list[2].name, "c3t4l1p-1r-1o-1")
  lu.assertEquals(list[2].version, "16.530.00")
  lu.assertEquals(list[2].extract, "c3t4v1653000.0.0l1p-1r-1o-1")
  lu.assertIs(list.morl_english, list[2])
  lu.assertIs(list.morl_china, list[3])
  lu.assertIs(list.tolvane, list[4])
  lu.assertIs(list.kxru, list[5])
  lu.assertEquals(list.kxru.version, "1.002")
  lu.assertEquals(list[6].version, "10.850.1234")
  lu.assertNil(list[6].friendly)
  lu.assertNil(list[7])                 -- the -10 entry leaves its key empty
  lu.assertNil(list.gromble_white)
  lu.assertIs(list.morl_unknown, list[9]) -- the later of two with that name
  lu.assertEquals(list[8].friendly, "morl_unknown")
  lu.assertEquals(list[10].name, "c7t1l-1p-1r-1o-1")
  lu.assertNil(list[11])
end

function TestList:testSourceForms()
  for _, sources in ipairs({ "file://" .. source, { { url = source } },
                             { 5, { url = source, proxy = { host = "p", port = 3128 } } } }) do
    local list, code, text = update.list(repo, { "c1t100" }, sources)
    assertSuccess(list, code, text)
    lu.assertIs(list.tolvane, list[4])
  end
end

function TestList:testTouchesNoRepositoryFile()
  fx.mkdir(repo .. "/packages")
  fx.write(repo .. "/server.ini", "mine")
  fx.write(repo .. "/packages/long_package_name.zip", "zip")
  local list, code, text = update.list(repo, "c1t100", source)
  assertSuccess(list, code, text)
  lu.assertEquals(fx.read(repo .. "/server.ini"), "mine")
  lu.assertEquals(packages(), { "long_package_name.zip" })
end

function TestList:testMissingSourceIsReturned()
  local list, code, text = update.list(repo, "c1t100", root .. "/nowhere")
  lu.assertNil(list)
  lu.assertTrue(code <= 0)
  lu.assertIsString(text)
  lu.assertFalse(update.ok(code))
end

-------------------------------------------------------------------------------
TestCopy = { setUp = setUp, tearDown = tearDown }

function TestCopy:testEverythingCleansUpByDefault()
  fx.mkdir(repo .. "/packages")
  for _, name in ipairs({ "a.zip", "x_merged.zip", "old_package_1.zip", "notes_file.txt" }) do
    fx.write(repo .. "/packages/" .. name, name)
  end
  local list, code, text = update.everything(repo, "c1t100", source)
  assertSuccess(list, code, text)
  lu.assertIs(list.tolvane, list[4])
  lu.assertEquals(fx.read(repo .. "/server.ini"), EMPTY_SERVER_INI)
  lu.assertEquals(packages(), { "a.zip", "k.zip", "notes_file.txt", "x_merged.zip" })
end

function TestCopy:testEverythingWithUrKeepsPackages()
  local list, code, text = update.everything(repo, "c1t100", source, { ur = true })
  assertSuccess(list, code, text)
  local copied = set(packages())
  for _, name in ipairs(PACKAGES) do lu.assertTrue(copied[name], name) end
  local ini = fx.read(repo .. "/server.ini")
  lu.assertStrContains(ini, "[PATTERN]")
  lu.assertNotEquals(ini, EMPTY_SERVER_INI)
end

function TestCopy:testRemoveurOptionAsksForEachCandidate()
  local asked = {}
  local keep = function(name)
    asked[#asked + 1] = name
    return name:find("morl_", 1, true) ~= nil
  end
  local _, code = update.everything(repo, "c1t100", source, { removeur = keep })
  lu.assertEquals(code, 1)
  table.sort(asked)
  local expected = {}
  for _, name in ipairs(PACKAGES) do
    if name ~= "k.zip" then expected[#expected + 1] = repo .. "/packages/" .. name end
  end
  table.sort(expected)
  lu.assertEquals(asked, expected)
  lu.assertEquals(packages(), { "k.zip", "morl_china_1.zip", "morl_eight.zip",
                                "morl_english_1.zip", "morl_seven.zip" })
end

function TestCopy:testUrAndRemoveurTogether()
  local called = 0
  local f = function() called = called + 1 end
  update.everything(repo, "c1t100", source, { ur = true, removeur = f })
  lu.assertEquals(called, 0)
  lu.assertEquals(#packages(), #PACKAGES)
  update.everything(repo, "c1t100", source, { ur = false, removeur = f })
  lu.assertEquals(called, #PACKAGES - 1)
  lu.assertEquals(packages(), { "k.zip" })
end

function TestCopy:testFilteredCopies()
  local cases = {
    { "patterns", nil, { "hidden_entry.zip", "kxru_update.zip", "morl_china_1.zip",
                         "morl_eight.zip", "morl_english_1.zip", "morl_seven.zip",
                         "tolvane_1234.zip" } },
    { "patternsExceptMorl", nil, { "hidden_entry.zip", "kxru_update.zip", "tolvane_1234.zip" } },
    -- class and type are compared, the language is not
    { "components", { "c3t2048l5" }, { "tolvane_1234.zip" } },
    { "components", { "c2t1207960066", "c22t2213v9.9" }, { "engine_scan.zip", "kxru_update.zip" } },
    { "components", "c3t4", { "morl_china_1.zip", "morl_eight.zip", "morl_english_1.zip",
                              "morl_seven.zip" } },
    { "components", {}, {} },
  }
  for _, c in ipairs(cases) do
    fx.rmtree(repo)
    local list, code, text = update[c[1]](repo, "c1t100", source, { ur = true }, c[2])
    assertSuccess(list, code, text)
    lu.assertEquals(packages(), c[3], c[1])
  end
end

function TestCopy:testComponentsWithoutSelectionCopiesNothing()
  local list, code, text = update.components(repo, "c1t100", nil, nil)
  -- no sources: the (empty) repository answers; then an empty copy
  assertSuccess(list, code, text)
  lu.assertEquals(list, {})
  list, code, text = update.components(repo, "c1t100", source, nil)
  assertSuccess(list, code, text)
  lu.assertEquals(list, {})
  lu.assertEquals(packages(), {})
end

function TestCopy:testComponentsNeverCleansUp()
  local _, code = update.components(repo, "c1t100", source, { removeur = error }, { "c3t2048" })
  lu.assertEquals(code, 1)
  lu.assertEquals(packages(), { "tolvane_1234.zip" })
end

function TestCopy:testFailedListingCopiesNothing()
  for _, name in ipairs({ "patterns", "patternsExceptMorl", "components" }) do
    local list, code, text = update[name](repo, "c1t100", root .. "/nowhere", { ur = true },
                                          { "c3t4" })
    lu.assertNil(list, name)
    lu.assertTrue(code <= 0, name)
    lu.assertIsString(text)
    lu.assertEquals(packages(), {}, name)
  end
end

-- The clean-up follows a copy whatever its status.
function TestCopy:testCleanUpFollowsAFailedCopy()
  for _, name in ipairs({ "everything", "patterns", "patternsExceptMorl" }) do
    fx.mkdir(repo .. "/packages")
    fx.write(repo .. "/server.ini", "[PATTERN]\nx=1\n")
    fx.write(repo .. "/packages/old_package_1.zip", "zip")
    local list, code, text = update[name](repo, "c1t100", root .. "/nowhere")
    lu.assertNil(list, name)
    lu.assertFalse(update.ok(code), name)
    lu.assertIsString(text, name)
    lu.assertEquals(fx.read(repo .. "/server.ini"), EMPTY_SERVER_INI, name)
    lu.assertEquals(packages(), {}, name)
  end
end

-- An error inside the clean-up is dropped: the copy's results still arrive.
function TestCopy:testCleanUpErrorIsDiscarded()
  local savedIo = io
  io = nil  -- removeur needs the global io and raises without it
  local ok, list, code, text = pcall(update.everything, repo, "c1t100", source)
  io = savedIo
  lu.assertTrue(ok, tostring(list))
  assertSuccess(list, code, text)
  lu.assertEquals(#packages(), #PACKAGES)  -- nothing was cleaned
end

-------------------------------------------------------------------------------
TestRemoveur = { setUp = setUp, tearDown = tearDown }

local function makeRepository(dir, names)
  fx.mkdir(dir .. "/packages")
  fx.write(dir .. "/server.ini", "[PATTERN]\nx=1\n")
  for _, name in ipairs(names) do fx.write(dir .. "/packages/" .. name, name) end
end

function TestRemoveur:testBothPathForms()
  for _, path in ipairs({ repo, repo .. "/" }) do
    makeRepository(repo, { "a.zip", "x_merged.zip", "long_name_1.zip", "long_name_2.ZIP",
                           "long_name_3.zip.bak" })
    lu.assertEquals(update.removeur(path), true)
    lu.assertEquals(fx.read(repo .. "/server.ini"), EMPTY_SERVER_INI)
    lu.assertEquals(packages(), { "a.zip", "long_name_2.ZIP", "long_name_3.zip.bak",
                                  "x_merged.zip" })
  end
end

function TestRemoveur:testKeepFunctionAnswers()
  makeRepository(repo, { "keep_true_1.zip", "keep_error.zip", "keep_nil_1.zip",
                         "keep_false.zip" })
  local answers = {
    ["keep_true_1.zip"] = function() return true end,
    ["keep_error.zip"] = function() error("boom") end,  -- an error message counts as true
    ["keep_nil_1.zip"] = function() end,
    ["keep_false.zip"] = function() return false end,
  }
  lu.assertTrue(update.removeur(repo, function(full)
    return answers[full:match("[^/]+$")]()
  end))
  lu.assertEquals(packages(), { "keep_error.zip", "keep_true_1.zip" })
end

function TestRemoveur:testNotARepository()
  fx.mkdir(repo .. "/packages")
  fx.write(repo .. "/packages/long_package_name.zip", "x")
  local ok, message = update.removeur(repo)
  lu.assertNil(ok)
  lu.assertEquals(message, repo .. " is not a repository")
  lu.assertEquals(packages(), { "long_package_name.zip" })
  ok, message = update.removeur(repo .. "/")
  lu.assertEquals(message, repo .. "/ is not a repository")
end

function TestRemoveur:testWithoutPackagesDirectory()
  fx.mkdir(repo)
  fx.write(repo .. "/server.ini", "x")
  lu.assertTrue(update.removeur(repo))
  lu.assertEquals(fx.read(repo .. "/server.ini"), EMPTY_SERVER_INI)
end

function TestRemoveur:testArgumentErrors()
  local ok, err = pcall(function() return update.removeur({}) end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #1 to 'removeur' (expected repository path)")
  ok, err = pcall(function() return update.removeur(repo, 5) end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #2 to 'removeur' (expected function)")
end

-------------------------------------------------------------------------------
TestEvents = {}

function TestEvents:setUp()
  root = fx.tmpdir()
  source = fx.source(root .. "/source", {
    { 1, 100, -1, -1, -1, -1, 11, 0, 0, 0, components = {
      { 3, 2048, -1, -1, -1, -1, 1234, 0, 0, 0, package = "big_package.zip",
        files = { { "big.bin", "@300000" } } },
    } },
  })
  repo = root .. "/repo"
end
TestEvents.tearDown = tearDown

local function recorder(events, answer)
  return function(e)
    events[#events + 1] = e
    if type(answer) == "function" then return answer(e) end
    return answer
  end
end

function TestEvents:testHandlersSeeEachStep()
  local events = {}
  local options = { ur = true }
  for _, name in ipairs({ "download", "progress", "removebegin", "removefailed",
                          "downloadbegin", "downloadend" }) do
    options[name] = recorder(events, false)
  end
  local list, code, text = update.everything(repo, "c1t100", source, options)
  assertSuccess(list, code, text)
  lu.assertEquals(events[1].type, "downloadbegin")
  lu.assertStrContains(events[1].information, "big_package")
  local size = events[1].total
  lu.assertTrue(size > 300000)
  local progress = {}
  for _, e in ipairs(events) do
    if e.type == "progress" then progress[#progress + 1] = e end
  end
  lu.assertTrue(#progress >= 4)
  for i = 2, #progress do lu.assertTrue(progress[i].finished >= progress[i - 1].finished) end
  lu.assertEquals(progress[#progress].finished, progress[#progress].total)
  lu.assertEquals(events[#events - 1].type, "downloadend")
  lu.assertEquals(events[#events].type, "download")
  lu.assertEquals(events[#events].total, 1)
  lu.assertEquals(events[#events].finished, 1)
  lu.assertEquals(packages(), { "big_package.zip" })
end

function TestEvents:testReplacedPackageIsAnnounced()
  assertSuccess(update.everything(repo, "c1t100", source, { ur = true }))
  -- a newer package of the same component
  fx.source(source, {
    { 1, 100, -1, -1, -1, -1, 11, 0, 0, 0, components = {
      { 3, 2048, -1, -1, -1, -1, 1235, 0, 0, 0, package = "newer_package.zip" } } },
  })
  local events = {}
  local list, code, text = update.everything(repo, "c1t100", source,
                                             { ur = true, removebegin = recorder(events, nil) })
  assertSuccess(list, code, text)
  lu.assertEquals(#events, 1)
  lu.assertEquals(events[1].type, "removebegin")
  lu.assertStrContains(events[1].information, "big_package")
  lu.assertEquals(packages(), { "newer_package.zip" })
  lu.assertEquals(list.tolvane.version, "1235")
end

function TestEvents:testTrueAnswerCancels()
  local answers = {
    { true, true }, { "yes", true }, { false, false }, { nil, false },
    { function() error("stop") end, true },
    { function() error(false) end, false },
  }
  for _, c in ipairs(answers) do
    fx.rmtree(repo)
    local events = {}
    local list, code, text = update.everything(repo, "c1t100", source,
                                               { ur = true, progress = recorder(events, c[1]) })
    lu.assertTrue(#events >= 1)
    if c[2] then
      lu.assertNil(list)
      lu.assertEquals(text, "cancelled")
      lu.assertFalse(update.ok(code))
      lu.assertEquals(#events, 1)
      lu.assertEquals(packages(), {})
    else
      assertSuccess(list, code, text)
      lu.assertEquals(packages(), { "big_package.zip" })
    end
  end
end

-------------------------------------------------------------------------------
TestExtract = { setUp = setUp, tearDown = tearDown }

function TestExtract:testListEntry()
  assertSuccess(update.everything(repo, "c1t100", source, { ur = true }))
  local list = update.list(repo, "c1t100")  -- the repository's own catalogue
  lu.assertIsTable(list.tolvane)
  local out = root .. "/out"
  local ok, code, text = update.extract(repo, list.tolvane, out)
  lu.assertEquals({ ok, code, text }, { true, 1, "success" })
  lu.assertEquals(fx.read(out .. "/tolvane_1234.zip.txt"), "tolvane_1234.zip")
  -- the extract id string does the same
  ok, code = update.extract(repo, list.kxru.extract, out)
  lu.assertTrue(ok)
  lu.assertEquals(fx.read(out .. "/kxru_update.zip.txt"), "kxru_update.zip")
end

function TestExtract:testMissingComponent()
  assertSuccess(update.everything(repo, "c1t100", source, { ur = true }))
  local ok, code, text = update.extract(repo, "c9t9", root .. "/out")
  lu.assertNil(ok)
  lu.assertTrue(code <= 0)
  lu.assertEquals(text, "not found")
end

function TestExtract:testArgumentErrors()
  local ok, err = pcall(function() return update.extract(repo, "c3t4") end)
  lu.assertFalse(ok)
  lu.assertStrContains(err, "bad argument #3 to 'extract' (expected destination directory)")
  ok, err = pcall(function() return update.extract(repo, "c3t4z", "/tmp") end)
  lu.assertStrContains(err, "bad argument #2 to 'extract' (invalid field)")
  ok, err = pcall(function() return update.extract(repo, {}, "/tmp") end)
  lu.assertStrContains(err, "bad argument #2 to 'extract' (expected product id string)")
  ok, err = pcall(function() return update.extract(nil, "c3t4", "/tmp") end)
  lu.assertStrContains(err, "bad argument #1 to 'extract' (expected repository path)")
end

-------------------------------------------------------------------------------
TestContext = { setUp = setUp, tearDown = tearDown }

function TestContext:testFailedCreationIsReturned()
  local file = root .. "/a_file"
  fx.write(file, "not a directory")
  local calls = {
    function() return update.list(file, "c1t100", source) end,
    function() return update.everything(file, "c1t100", source) end,
    function() return update.patterns(file, "c1t100", source) end,
    function() return update.components(file, "c1t100", source, nil, { "c3t4" }) end,
    function() return update.extract(file, "c3t4", root .. "/out") end,
  }
  for i, call in ipairs(calls) do
    local result, code, text = call()
    lu.assertNil(result, i)
    lu.assertTrue(code <= 0, i)
    lu.assertEquals(text, "not a repository", i)
    lu.assertFalse(fx.exists(SEMAPHORE_FILE), i)
  end
end

function TestContext:testSemaphoreFileRemovedAfterOperations()
  assertSuccess(update.everything(repo, "c1t100", source))
  lu.assertFalse(fx.exists(SEMAPHORE_FILE))
  assertSuccess(update.list(repo, "c1t100", source))
  lu.assertFalse(fx.exists(SEMAPHORE_FILE))
end

-------------------------------------------------------------------------------
TestLibrary = {}

function TestLibrary:testVersionStartupShutdown()
  local v, code, text = update.version()
  lu.assertIsTable(v)
  lu.assertEquals(code, 1)
  lu.assertEquals(text, "success")
  lu.assertEquals(v.string, string.format("%d.%d.%d", v.major, v.minor, v.build))
  lu.assertIsNumber(v.revision)
  lu.assertEquals({ update.startup() }, { true, 1, "success" })
  lu.assertEquals({ update.shutdown() }, { true, 1, "success" })
end

local status = lu.LuaUnit.run()
fx.rmtree(template)
os.exit(status)
