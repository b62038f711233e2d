-- update.so over signed sources: keys made by the openssl program, sources
-- signed by the real vurrelay-publish and a configuration folder of the test's
-- own. The interpreter cannot set the environment, so the script runs itself
-- again with VURRELAY_CONFIG_DIR pointing at a fresh temporary folder.
package.path = (os.getenv("UPDATE_TEST_DIR") or ".") .. "/?.lua;" .. package.path
local fx = require("fixture")

local q = fx.quote
if not os.getenv("VURRELAY_CONFIG_DIR") then
  local config = fx.tmpdir()
  local ok, how, code = os.execute("exec env VURRELAY_CONFIG_DIR=" .. q(config) .. " " ..
                                   q(arg[-1]) .. " " .. q(arg[0]) .. " -v")
  fx.rmtree(config)
  os.exit(ok and how == "exit" and code == 0 and 0 or 1)
end

local lu = require("luaunit")
local update = require("update")

local config = os.getenv("VURRELAY_CONFIG_DIR")
local openssl = assert(os.getenv("UPDATE_TEST_OPENSSL"), "UPDATE_TEST_OPENSSL")
local publish = assert(os.getenv("UPDATE_TEST_PUBLISH"), "UPDATE_TEST_PUBLISH")

-- The trusted key: private beside the configuration, public in its keys/.
local private = config .. "/publisher.key"
fx.run(q(openssl) .. " genpkey -algorithm ed25519 -out " .. q(private))
fx.mkdir(config .. "/keys")
fx.run(q(openssl) .. " pkey -in " .. q(private) .. " -pubout -out " .. q(config .. "/keys/publisher.pem"))
fx.run("chmod 0755 " .. q(config) .. " " .. q(config .. "/keys"))
fx.run("chmod 0644 " .. q(config .. "/keys/publisher.pem"))

local CATALOG = {
  { 1, 100, -1, -1, -1, -1, 11, 0, 0, 0, components = {
    { 3, 4, 1, -1, -1, -1, 1653000, 0, 0, 0, package = "morl_english_1.zip" },
  } },
}

local root, repo

local function signedSource(name)
  local dir = root .. "/" .. name
  fx.source(dir, CATALOG)
  fx.run(q(publish) .. " " .. q(dir) .. " " .. q(private))
  return dir
end

TestSigned = {
  setUp = function()
    root = fx.tmpdir()
    repo = root .. "/repo"
  end,
  tearDown = function() fx.rmtree(root) end,
}

function TestSigned:testSignedSourceIsCopied()
  local source = signedSource("source")
  local list, code, text = update.everything(repo, "c1t100", source, { ur = true })
  lu.assertEquals(code, 1, text)
  lu.assertEquals(text, "success")
  lu.assertIsTable(list)
  lu.assertEquals(fx.files(repo .. "/packages"), { "morl_english_1.zip" })
  lu.assertEquals(fx.read(repo .. "/packages/morl_english_1.zip"),
                  fx.read(source .. "/morl_english_1.zip"))
end

function TestSigned:testTamperedCatalogueIsRefusedWithItsStatus()
  local source = signedSource("source")
  fx.write(source .. "/catalog.txt", fx.read(source .. "/catalog.txt") .. "# changed\n")
  local list, code, text = update.list(repo, "c1t100", source)
  lu.assertNil(list)
  lu.assertEquals(code, -13)
  lu.assertEquals(text, "catalog.txt lacks a valid signature by a trusted key")
  lu.assertFalse(update.ok(code))
end

function TestSigned:testTamperedPackageFallsBackToTheNextSource()
  local bad = signedSource("bad")
  local good = signedSource("good")
  local data = fx.read(bad .. "/morl_english_1.zip")
  fx.write(bad .. "/morl_english_1.zip", data .. "x")
  local _, code, text = update.everything(repo, "c1t100", bad, { ur = true })
  lu.assertEquals(code, -16)
  lu.assertEquals(text, "package differs from its size or SHA-256 in catalog.txt")
  lu.assertFalse(fx.exists(repo .. "/packages/morl_english_1.zip"))
  local list
  list, code, text = update.everything(repo, "c1t100", { { url = bad }, { url = good } }, { ur = true })
  lu.assertEquals(code, 1, text)
  lu.assertEquals(fx.read(repo .. "/packages/morl_english_1.zip"),
                  fx.read(good .. "/morl_english_1.zip"))
end

os.exit(lu.LuaUnit.run())
