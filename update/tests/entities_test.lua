-- update.ok, update.tocomponent and update.toproduct against the built module.
package.path = (os.getenv("UPDATE_TEST_DIR") or ".") .. "/?.lua;" .. package.path
local lu = require("luaunit")
local update = require("update")

TestOk = {}

function TestOk:testStatusValues()
  local cases = {
    { 1, true }, { 7, true }, { "7", true }, { 2.9, true }, { "0x10", true },
    { 0, false }, { -4, false }, { "x", false }, { "", false }, { {}, false },
    { 0.5, false }, { 2 ^ 32, false }, { 2 ^ 32 + 1, true }, { 2 ^ 31, false },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(update.ok(c[1]), c[2], "ok(" .. tostring(c[1]) .. ")")
  end
  lu.assertFalse(update.ok(nil))
  lu.assertFalse(update.ok())
end

function TestOk:testModuleTable()
  local names = { "startup", "shutdown", "version", "tocomponent", "toproduct", "extract",
                  "removeur", "list", "everything", "patterns", "patternsExceptMorl",
                  "components", "ok" }
  local count = 0
  for _ in pairs(update) do count = count + 1 end
  lu.assertEquals(count, #names)
  for _, name in ipairs(names) do lu.assertIsFunction(update[name], name) end
end

TestEntities = {}

-- id -> expected component table fields
local components = {
  { "c3t4", { klass = 3, type = 4, language = -1, platform = -1, region = -1, oem = -1,
              name = "c3t4l-1p-1r-1o-1", extract = "c3t4v0.0.0l-1p-1r-1o-1",
              version = "0.000.00", friendly = "morl_unknown" } },
  { "c3t4v1.5.1034l1", { language = 1, name = "c3t4l1p-1r-1o-1",
                         extract = "c3t4v1.5000.1034l1p-1r-1o-1", version = "1.5.1034",
                         friendly = "morl_english" } },
  { "c3t4v1.12345", { extract = "c3t4v1.1234.0l-1p-1r-1o-1" } },
  { "c3t4v1.05", { extract = "c3t4v1.0500.0l-1p-1r-1o-1", version = "1.05" } },
  { "c3t4v1.0005.7.9", { extract = "c3t4v1.0005.7l-1p-1r-1o-1", version = "1.0005.7" } },
  { "c3t4l1l2", { language = 2, friendly = "morl_china" } },
  { "c3t4l-", { language = 0, friendly = "morl_unknown" } },
  { "c3t4l-5p7r-8o9", { language = -5, platform = 7, region = -8, oem = 9,
                        name = "c3t4l-5p7r-8o9" } },
  { "c3t4v1653000", { version = "16.530.00" } },
  { "c3t4v1653000.0.1", { version = "1653000.0.1" } },
  { "ct", { klass = 0, type = 0, name = "c0t0l-1p-1r-1o-1", version = "0.0", friendly = false } },
  { "c22t2213v1.002", { friendly = "kxru", version = "1.002" } },
  { "c22t2214", { friendly = false } },
  { "c3t5", { friendly = false } },
  { "c3t1208221798l4", { friendly = "pellow" } },
  { "c3t1207992320l4", { friendly = "fobe_japan" } },
  { "c3t1207992320l9", { friendly = "fobe_unknown" } },
  { "c2t1207960066v10.850.1234", { version = "10.850.1234" } },
  { "c3t4294967297", { type = 1 } },  -- kept in 32 bits
}

function TestEntities:testComponentTables()
  for _, case in ipairs(components) do
    -- friendly = false: the entity must have no friendly name
    local id, want = case[1], case[2]
    local t = update.tocomponent(id)
    lu.assertIsTable(t, id)
    for key, value in pairs(want) do
      if value == false then value = nil end
      lu.assertEquals(t[key], value, id .. "." .. key)
    end
  end
end

-- The whole table of friendly names, and entities next to it that have none.
function TestEntities:testFriendlyNames()
  local cases = {
    { "c3t4l1", "morl_english" }, { "c3t4l2", "morl_china" }, { "c3t4l4", "morl_japan" },
    { "c3t4l3", "morl_unknown" }, { "c3t4", "morl_unknown" },
    { "c3t2048l1", "tolvane" }, { "c3t536870913", "quor" },
    { "c3t536870944", "gromble_white" }, { "c3t536870976", "gromble_black" },
    { "c3t536871936", "morl_spyware" }, { "c3t1073741840l2", "trel_da6" },
    { "c3t1082130432", "ostrel_white_list" },
    { "c3t1207992320l1", "fobe_english" }, { "c3t1207992320l2", "fobe_china" },
    { "c3t1207992320l4", "fobe_japan" }, { "c3t1207992320l-1", "fobe_unknown" },
    { "c3t1208221798l1", "pellow" }, { "c22t2213l4", "kxru" },
    { "c2t4l1", nil }, { "c22t4", nil }, { "c3t2213", nil }, { "c3t536870912", nil },
    { "c4t2048", nil },
  }
  for _, c in ipairs(cases) do
    lu.assertEquals(update.tocomponent(c[1]).friendly, c[2], c[1])
  end
end

function TestEntities:testHiddenFields()
  for _, id in ipairs({ "c3t4l-10", "c3t4p-10", "c3t4r-10", "c3t4o-10" }) do
    lu.assertNil(update.tocomponent(id), id)
  end
end

function TestEntities:testParseErrors()
  local cases = {
    { "x3t4", "invalid product class" },
    { "", "invalid product class" },
    { 12, "invalid product class" },
    { "c3x4", "invalid product type" },
    { "c3", "invalid product type" },
    { "c3t4q1", "invalid field" },
    { "c3t4l1v1", "invalid field" },
    { "c3t4v1.123456", "minor version too large" },
    { "c3t4l1p1r1o1l2", "too many fields" },
    { {}, "expected product id string" },
    { true, "expected product id string" },
  }
  -- Called by field name, so the message names the function.
  local calls = {
    tocomponent = function(id) return update.tocomponent(id) end,
    toproduct = function(id) return update.toproduct(id) end,
  }
  for _, c in ipairs(cases) do
    for f, call in pairs(calls) do
      local ok, err = pcall(call, c[1])
      lu.assertFalse(ok, f .. "(" .. tostring(c[1]) .. ")")
      lu.assertStrContains(err, "bad argument #1 to '" .. f .. "' (" .. c[2] .. ")")
    end
  end
end

function TestEntities:testProductIds()
  local cases = {
    { "c3t4v1.5.1034l1", "c3t4v1.5.1034l1p-1r-1o-1" },
    { "c3t4", "c3t4v0.0.0l-1p-1r-1o-1" },
    { "c3t4v6.5", "c3t4v6.5.0l-1p-1r-1o-1" },
    { "c7t9v2.0005.3p4", "c7t9v2.0005.3l-1p4r-1o-1" },
    { "c3t4l-10", "c3t4v0.0.0l-10p-1r-1o-1" },
  }
  for _, c in ipairs(cases) do lu.assertEquals(update.toproduct(c[1]), c[2], c[1]) end
end

-- Every string form parses back to the same klass, type, version and fields.
function TestEntities:testFormsRoundTrip()
  local ids = { "c3t4v1.5.1034l1", "c7t9v2.0005.3l-1p4r-1o-1", "c2t1207960066v10.85.12o3",
                "c22t2213v1.9999.65535l2p3r4o5" }
  for _, id in ipairs(ids) do
    local t = update.tocomponent(id)
    local fromExtract = update.tocomponent(t.extract)
    local fromProduct = update.tocomponent(update.toproduct(id))
    local fromName = update.tocomponent(t.name)
    for _, other in ipairs({ fromExtract, fromProduct, fromName }) do
      for _, key in ipairs({ "klass", "type", "language", "platform", "region", "oem" }) do
        lu.assertEquals(other[key], t[key], id .. " " .. key)
      end
    end
    lu.assertEquals(fromExtract.version, t.version, id)
    lu.assertEquals(fromProduct.version, t.version, id)
    lu.assertEquals(fromExtract.extract, t.extract, id)
  end
end

-- Klass and type at or above 2^31 are printed with a "-", versions as their
-- low 32 bits, unsigned; every form still parses back. (The parser used to
-- refuse the "-" and the extract id printed such a major or build negative.)
function TestEntities:testWideNumbersRoundTrip()
  local t = update.tocomponent("c2147483648t4294967295v2147483648.5.3000000000l-7")
  lu.assertEquals(t.klass, -2147483648)
  lu.assertEquals(t.type, -1)
  lu.assertEquals(t.name, "c-2147483648t-1l-7p-1r-1o-1")
  lu.assertEquals(t.extract, "c-2147483648t-1v2147483648.5000.3000000000l-7p-1r-1o-1")
  lu.assertEquals(update.toproduct(t.extract),
                  "c-2147483648t-1v2147483648.5.3000000000l-7p-1r-1o-1")
  for _, form in ipairs({ t.name, t.extract, update.toproduct(t.name),
                          update.toproduct(t.extract) }) do
    local back = update.tocomponent(form)
    for _, key in ipairs({ "klass", "type", "language", "platform", "region", "oem" }) do
      lu.assertEquals(back[key], t[key], form .. " " .. key)
    end
  end
  lu.assertEquals(update.tocomponent(t.extract).extract, t.extract)
  lu.assertEquals(update.tocomponent(update.toproduct(t.extract)).extract, t.extract)
  lu.assertEquals(update.tocomponent("c-3t-").klass, -3)
  lu.assertEquals(update.tocomponent("c-t4").klass, 0)
  -- Versions are shown in 32 bits: 2^32 + 5 is 5.
  lu.assertEquals(update.tocomponent("c1t1v4294967301").extract, "c1t1v5.0.0l-1p-1r-1o-1")
end

os.exit(lu.LuaUnit.run())
