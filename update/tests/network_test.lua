-- update.so over network sources: the network lab's real servers (nginx over
-- HTTP and HTTPS, tinyproxy, microsocks, the quirk server) started by
-- testing/netlab.py around this script, sources signed by the real
-- vurrelay-publish and a configuration folder of the test's own. The
-- interpreter cannot start servers or set the environment, so the script runs
-- itself again under "netlab.py run" with VURRELAY_CONFIG_DIR set.
package.path = (os.getenv("UPDATE_TEST_DIR") or ".") .. "/?.lua;" .. package.path
local fx = require("fixture")

local q = fx.quote
if not os.getenv("NETLAB_HTTP_PORT") then
  for _, tool in ipairs({ "nginx", "tinyproxy", "microsocks", "openssl" }) do
    if not os.execute("command -v " .. tool .. " >/dev/null 2>&1") then
      print("skipped: " .. tool .. " is not installed (scripts/deps installs it)")
      os.exit(0)
    end
  end
  local top = fx.tmpdir()
  fx.mkdir(top .. "/root")
  fx.mkdir(top .. "/config")
  fx.run("chmod 0755 " .. q(top .. "/config"))
  local python = os.getenv("UPDATE_TEST_PYTHON") or "python3"
  local netlab = assert(os.getenv("UPDATE_TEST_NETLAB"), "UPDATE_TEST_NETLAB")
  -- The lab runs without the sanitizer runtimes a sanitizer build preloads;
  -- the interpreter it starts gets them back.
  local preload = os.getenv("LD_PRELOAD")
  local ok, how, code = os.execute("exec env -u LD_PRELOAD " .. q(python) .. " " .. q(netlab) ..
                                   " run --root " .. q(top .. "/root") .. " -- env " ..
                                   (preload and ("LD_PRELOAD=" .. q(preload) .. " ") or "") ..
                                   "VURRELAY_CONFIG_DIR=" .. q(top .. "/config") .. " " ..
                                   q(arg[-1]) .. " " .. q(arg[0]) .. " -v")
  fx.rmtree(top)
  os.exit(ok and how == "exit" and code == 0 and 0 or 1)
end

local lu = require("luaunit")
local update = require("update")

local config = os.getenv("VURRELAY_CONFIG_DIR")
local served = os.getenv("NETLAB_ROOT")
local openssl = assert(os.getenv("UPDATE_TEST_OPENSSL"), "UPDATE_TEST_OPENSSL")
local publish = assert(os.getenv("UPDATE_TEST_PUBLISH"), "UPDATE_TEST_PUBLISH")

-- The trusted key, the lab's CA and short timeouts with one try per source.
local private = config .. "/../publisher.key"
fx.run(q(openssl) .. " genpkey -algorithm ed25519 -out " .. q(private))
fx.mkdir(config .. "/keys")
fx.run(q(openssl) .. " pkey -in " .. q(private) .. " -pubout -out " .. q(config .. "/keys/publisher.pem"))
fx.write(config .. "/ca.pem", fx.read(os.getenv("NETLAB_CA")))
fx.write(config .. "/relay.conf", "connect_timeout=2\nstall_timeout=1\nretries=1\n")
fx.run("chmod 0755 " .. q(config .. "/keys") .. " && chmod 0644 " .. q(config .. "/keys/publisher.pem") ..
       " " .. q(config .. "/ca.pem") .. " " .. q(config .. "/relay.conf"))

local PACKAGE = "morl_english_1.zip"
local CATALOG = {
  { 1, 100, -1, -1, -1, -1, 11, 0, 0, 0, components = {
    { 3, 4, 1, -1, -1, -1, 1653000, 0, 0, 0, package = PACKAGE,
      files = { { "morl.bin", "@400000" } } },
  } },
}
local source = served .. "/src"
fx.source(source, CATALOG)
fx.run(q(publish) .. " " .. q(source) .. " " .. q(private))
local original = fx.read(source .. "/" .. PACKAGE)

local function http(path) return "http://127.0.0.1:" .. os.getenv("NETLAB_HTTP_PORT") .. "/" .. path end
local function https(path) return "https://localhost:" .. os.getenv("NETLAB_HTTPS_PORT") .. "/" .. path end
local function quirk(path) return "http://127.0.0.1:" .. os.getenv("NETLAB_QUIRK_PORT") .. "/" .. path end

-- Every file below dir, read whole, joined.
local function everything(dir)
  local p = assert(io.popen("exec env -u LD_PRELOAD find " .. q(dir) .. " -type f"))
  local texts = {}
  for path in p:lines() do texts[#texts + 1] = fx.read(path) or "" end
  p:close()
  return table.concat(texts, "\n")
end

local root, repo

TestNetwork = {
  setUp = function()
    root = fx.tmpdir()
    repo = root .. "/repo"
  end,
  tearDown = function() fx.rmtree(root) end,
}

function TestNetwork:testListsAndCopiesOverHttpAndHttps()
  for _, url in ipairs({ http("src"), https("src") }) do
    fx.rmtree(root)
    root = fx.tmpdir()
    repo = root .. "/repo"
    local list, code, text = update.list(repo, "c1t100", url)
    lu.assertEquals(code, 1, text)
    lu.assertIsTable(list)
    list, code, text = update.everything(repo, "c1t100", url, { ur = true })
    lu.assertEquals(code, 1, text)
    lu.assertEquals(fx.files(repo .. "/packages"), { PACKAGE })
    lu.assertTrue(fx.read(repo .. "/packages/" .. PACKAGE) == original)
    lu.assertEquals(fx.files(repo .. "/partial"), {})
  end
end

function TestNetwork:testCopiesThroughEachProxy()
  local proxies = {
    { url = http("src"), proxy = { type = 0, host = "127.0.0.1",
      port = tonumber(os.getenv("NETLAB_HTTP_PROXY_PORT")),
      user = os.getenv("NETLAB_HTTP_PROXY_USER"), password = os.getenv("NETLAB_HTTP_PROXY_PASSWORD") } },
    { url = https("src"), proxy = { type = 0, host = "127.0.0.1",
      port = tonumber(os.getenv("NETLAB_HTTP_PROXY_PORT")),
      user = os.getenv("NETLAB_HTTP_PROXY_USER"), password = os.getenv("NETLAB_HTTP_PROXY_PASSWORD") } },
    { url = https("src"), proxy = { type = 1, host = "127.0.0.1",
      port = tonumber(os.getenv("NETLAB_SOCKS_PORT")),
      user = os.getenv("NETLAB_SOCKS_USER"), password = os.getenv("NETLAB_SOCKS_PASSWORD") } },
  }
  for i, s in ipairs(proxies) do
    local target = root .. "/repo" .. i
    local _, code, text = update.everything(target, "c1t100", { s }, { ur = true })
    lu.assertEquals(code, 1, text)
    lu.assertTrue(fx.read(target .. "/packages/" .. PACKAGE) == original)
  end
end

function TestNetwork:testWrongProxyPasswordIsRefusedAndNeverStored()
  local secret = "Wrong-Secret-77"
  local s = { url = http("src"), proxy = { type = 1, host = "127.0.0.1",
    port = tonumber(os.getenv("NETLAB_SOCKS_PORT")), user = os.getenv("NETLAB_SOCKS_USER"),
    password = secret } }
  local list, code, text = update.everything(repo, "c1t100", { s }, { ur = true })
  lu.assertNil(list)
  lu.assertEquals(code, -23)
  lu.assertEquals(text, "proxy refused the connection or the credentials")
  lu.assertNil(everything(repo):find(secret, 1, true))
end

function TestNetwork:testCutCopyResumesFromThePart()
  local _, code = update.everything(repo, "c1t100", quirk("cut/150000/src"), { ur = true })
  lu.assertEquals(code, -25)
  local parts = fx.files(repo .. "/partial")
  lu.assertEquals(#parts, 1)
  lu.assertEquals(#fx.read(repo .. "/partial/" .. parts[1]), 150000)
  local _, code2, text = update.everything(repo, "c1t100", http("src"), { ur = true })
  lu.assertEquals(code2, 1, text)
  lu.assertTrue(fx.read(repo .. "/packages/" .. PACKAGE) == original)
  lu.assertEquals(fx.files(repo .. "/partial"), {})
  -- nginx sent only the rest.
  local log = fx.read(os.getenv("NETLAB_ACCESS_LOG"))
  lu.assertNotNil(log:find('"path":"/src/' .. PACKAGE .. '","range":"bytes=150000-","status":206,"bytes":' ..
                           tostring(#original - 150000), 1, true), log)
end

function TestNetwork:testUnknownCertificateAuthorityUnlessTheBitIsClear()
  local url = "https://localhost:" .. os.getenv("NETLAB_HTTPS_UNKNOWN_CA_PORT") .. "/src"
  local list, code, text = update.list(repo, "c1t100", url)
  lu.assertNil(list)
  lu.assertEquals(code, -18)
  lu.assertEquals(text, "server certificate not trusted")
  list, code, text = update.list(repo, "c1t100", url, { httpslevel = 11 })
  lu.assertEquals(code, 1, text)
end

os.exit(lu.LuaUnit.run())
