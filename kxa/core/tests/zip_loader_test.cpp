// The domain's module loader: archives of app.lua.zippath searched by require.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <zlib.h>
#include <lua.hpp>

#include "archive_fixture.h"
#include "kxa/core/dom.h"
#include "kxa/core/lua_interpreter.h"
#include "kxa/core/zip_loader.h"

using KxaCore::CDom;
using KxaCore::CLuaInterpreter;
using KxaCore::DomPtr;
using KxaTest::ZipItem;

namespace {

// The initialiser of this namespace-scope constant registers the environment before the tests run;
// GoogleTest owns the object from then on.
const auto* const kWx = ::testing::AddGlobalTestEnvironment(new KxaTest::WxEnvironment);

// Gives each test a scratch folder, a domain and a Lua state whose require searches the domain's
// archives as well as Lua's own path. m_dom is declared before m_lua, so the state holding the
// registered loader is closed before the domain is destroyed.
class core_zip_loader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_tmp.path().empty());
    // Lua's own file search looks in files/ of the scratch folder. A test that creates this folder
    // can set a file against an archive entry; otherwise the path just shows up in the not-found
    // text.
    m_lua.SetPackagePaths("", m_tmp / "files/?.lua", "");
    m_dom->RegisterLoader(m_lua.L());
  }

  // require(name) with package.loaded[name] cleared first; the module's
  // value as text, or "ERROR: <info>".
  std::string Require(const std::string& name) { return RequireIn(m_lua, name); }

  // Clearing package.loaded makes require search again instead of returning the cached module, so
  // a test can change archives or the list and ask once more. The name is pasted between single
  // quotes in Lua code, so it must hold no quote or backslash.
  static std::string RequireIn(CLuaInterpreter& lua, const std::string& name) {
    const std::string code =
        "package.loaded['" + name + "'] = nil local v = require('" + name + "') return tostring(v)";
    wxStringInputStream in(wxString::FromUTF8(code.c_str()));
    wxMemoryOutputStream out;
    if (lua.RunScript(in, 0, 1, "test", out) != 0)
      return "ERROR: " + std::string(lua.GetErrorInfo().utf8_str());
    // tostring in the chunk ensures a string here, not null. The text belongs to Lua, so it is
    // copied before the pop allows it to be collected.
    std::string result = lua_tostring(lua.L(), -1);
    lua_pop(lua.L(), 1);
    return result;
  }

  void SetZipPath(const std::vector<std::string>& archives) {
    std::string list;
    // The separator goes between names only: {a, b} gives "a;b", and no archives give an empty
    // list.
    for (const auto& a : archives) list += (list.empty() ? "" : ";") + a;
    m_dom->Set("app.lua.zippath", list);
  }

  KxaTest::TempDir m_tmp;
  DomPtr m_dom{CDom::New(nullptr, nullptr, nullptr, false)};
  CLuaInterpreter m_lua{"t", CLuaInterpreter::kStandardLibraries};
};

TEST_F(core_zip_loader, SitsRightAfterPreload) {
  wxStringInputStream in("return #package.searchers, package.searchers[2] ~= nil");
  wxMemoryOutputStream out;
  ASSERT_EQ(m_lua.RunScript(in, 0, 1, "t", out), 0);
  // Stock Lua installs four searchers, so five means that ours was added without replacing one.
  // Its place in the order is shown by the requires below.
  EXPECT_EQ(lua_tointeger(m_lua.L(), -1), 5);  // preload, ours, Lua, C, all-in-one
  lua_pop(m_lua.L(), 1);

  const std::string a = m_tmp / "a.kxe";
  ASSERT_TRUE(KxaTest::WriteWxZip(a, {{"m.lua", "return 'archive'"}}));
  ASSERT_EQ(mkdir((m_tmp / "files").c_str(), 0755), 0);
  KxaTest::WriteFile(m_tmp / "files/m.lua", "return 'file'");
  SetZipPath({a});
  EXPECT_EQ(Require("m"), "archive") << "the archive comes before package.path";
  wxStringInputStream pre("package.preload.m = function() return 'preload' end");
  ASSERT_EQ(m_lua.RunScript(pre, 0, 0, "t", out), 0);
  EXPECT_EQ(Require("m"), "preload") << "package.preload comes first";
}

TEST_F(core_zip_loader, FirstArchiveInListOrderWins) {
  // One archive from each writer.
  const std::string a = m_tmp / "a.kxe", b = m_tmp / "b.kxe";
  ASSERT_TRUE(KxaTest::WriteWxZip(a, {{"m.lua", "return 'A'"}, {"only_a.lua", "return 'onlyA'"}}));
  ASSERT_TRUE(
      KxaTest::WritePyZip(b, {{"m.lua", "return 'B'"}, {"sub/only_b.lua", "return 'onlyB'"}}));
  SetZipPath({a, b});
  EXPECT_EQ(Require("m"), "A");
  EXPECT_EQ(Require("only_a"), "onlyA");
  // Dots in a module name become slashes in the entry name: "sub.only_b" is looked up as
  // "sub/only_b.lua".
  EXPECT_EQ(Require("sub.only_b"), "onlyB");
  SetZipPath({b, a});  // the list is read at each search
  EXPECT_EQ(Require("m"), "B");
  // Empty items are passed over: this list splits into two empty names, the archive, and one more
  // empty name.
  m_dom->Set("app.lua.zippath", ";;" + a + ";");
  EXPECT_EQ(Require("m"), "A");
}

// An archive is searched completely, module file first and init.lua second, before the next one
// gets its turn. For "x.y" the order is x/y.lua in a, x/y/init.lua in a, then x/y.lua in b, so the
// second step answers.
TEST_F(core_zip_loader, InitLuaAndModuleFileOrder) {
  const std::string a = m_tmp / "a.kxe", b = m_tmp / "b.kxe";
  ASSERT_TRUE(KxaTest::WritePyZip(a, {{"pkg/init.lua", "return 'pkg init'"},
                                      {"both/init.lua", "return 'both init'"},
                                      {"both.lua", "return 'both file'"},
                                      {"x/y/init.lua", "return 'A x.y init'"}}));
  ASSERT_TRUE(KxaTest::WriteWxZip(b, {{"x/y.lua", "return 'B x.y file'"}}));
  SetZipPath({a, b});
  EXPECT_EQ(Require("pkg"), "pkg init");
  EXPECT_EQ(Require("both"), "both file") << "a/b.lua comes before a/b/init.lua";
  EXPECT_EQ(Require("x.y"), "A x.y init") << "an earlier archive's init.lua beats a later archive";
}

TEST_F(core_zip_loader, ChunkNameShowsArchiveAndEntry) {
  const std::string a = m_tmp / "lib.kxe";
  // require passes a chunk the module name and the searcher's extra value, here
  // "<archive>:<entry>". The chunk's source is that same text behind "@", Lua's mark for a file
  // name, so messages show it as a path and not as quoted source.
  ASSERT_TRUE(KxaTest::WriteWxZip(a, {{"a/b.lua",
                                       "local name, where = ...\nreturn debug.getinfo(1, "
                                       "'S').source .. '|' .. name .. '|' .. where"},
                                      {"bad/run.lua", "local x = 1\nerror('failing at load')"},
                                      {"bad/syntax.lua", "return = 1"}}));
  SetZipPath({a});
  EXPECT_EQ(Require("a.b"), "@" + a + ":a/b.lua|a.b|" + a + ":a/b.lua");

  // This module compiles and fails only when run; error() stands on its second line, hence the 2.
  std::string r = Require("bad.run");
  EXPECT_NE(r.find(":bad/run.lua:2: failing at load"), std::string::npos) << r;
  // A compile failure is reported as an error in loading, with archive and entry in the place
  // where Lua puts the file name.
  r = Require("bad.syntax");
  EXPECT_NE(r.find("error loading module 'bad.syntax' from file '" + a + ":bad/syntax.lua'"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find(":bad/syntax.lua:1:"), std::string::npos) << r;
}

TEST_F(core_zip_loader, NotFoundListsWhatWasTried) {
  const std::string a = m_tmp / "a.kxe", missing = m_tmp / "missing.kxe", junk = m_tmp / "junk.kxe";
  ASSERT_TRUE(KxaTest::WriteWxZip(a, {{"other.lua", "return 1"}}));
  KxaTest::WriteFile(junk, "this is not a zip archive at all");
  SetZipPath({a, missing, junk});
  const std::string r = Require("no.such");
  // A readable archive lists both names tried in it, while the missing one and the junk one give
  // one line each and do not stop the search. The lines follow list order, and matching them in
  // one piece right after the preload line fixes the loader's position too.
  const std::string expected = "\n\tno file '" + a + ":no/such.lua'\n\tno file '" + a +
                               ":no/such/init.lua'\n\tno archive '" + missing +
                               "'\n\tcannot read archive '" + junk + "'";
  EXPECT_NE(r.find("module 'no.such' not found:"), std::string::npos) << r;
  EXPECT_NE(r.find("no field package.preload['no.such']" + expected), std::string::npos) << r;
  EXPECT_NE(r.find(m_tmp / "files/no/such.lua"), std::string::npos)
      << "Lua's own searchers still run";

  // An archive without entries is valid, only empty.
  const std::string empty = m_tmp / "empty.kxe";
  ASSERT_TRUE(KxaTest::WritePyZip(empty, {}));
  SetZipPath({empty});
  EXPECT_NE(Require("no.such").find("\n\tno file '" + empty + ":no/such.lua'"), std::string::npos);

  // With the key gone there is no archive to name, so the loader contributes a line of its own.
  m_dom->Unset("app.lua.zippath");
  EXPECT_NE(Require("no.such").find("\n\tno archive in app.lua.zippath"), std::string::npos);
}

// The file behind one path is rewritten, replaced and removed between requires. The answer has to
// follow the disk each time, so nothing remembered about an archive may outlast a change to it.
TEST_F(core_zip_loader, ChangedArchiveIsReadAgain) {
  const std::string a = m_tmp / "a.kxe";
  ASSERT_TRUE(KxaTest::WriteWxZip(a, {{"m.lua", "return 'v1'"}}));
  SetZipPath({a});
  EXPECT_EQ(Require("m"), "v1");
  // A failed search must not be remembered either: this module is absent now and found after the
  // rewrite.
  EXPECT_EQ(Require("later").find("ERROR"), 0u);

  // Rewritten in place by the other writer, with more entries.
  ASSERT_TRUE(
      KxaTest::WritePyZip(a, {{"m.lua", "return 'version 2'"}, {"later.lua", "return 'new'"}}));
  EXPECT_EQ(Require("m"), "version 2");
  EXPECT_EQ(Require("later"), "new");

  // Replaced by rename, then removed.
  const std::string next = m_tmp / "next.kxe";
  ASSERT_TRUE(KxaTest::WriteWxZip(next, {{"m.lua", "return 'v3'"}}));
  ASSERT_EQ(rename(next.c_str(), a.c_str()), 0);
  EXPECT_EQ(Require("m"), "v3");
  ASSERT_EQ(remove(a.c_str()), 0);
  EXPECT_NE(Require("m").find("no archive '" + a + "'"), std::string::npos);
}

// Archives of the usual shapes and of less usual ones (an archive comment,
// names that wxWidgets normalises, no entries at all) are searched alike.
TEST_F(core_zip_loader, ArchiveShapesAreSearchedAlike) {
  struct Case {
    const char* label;
    bool python;  // written by Python's zipfile, else by wxWidgets
    std::vector<ZipItem> items;
    std::string comment;                                      // appended as the archive comment
    std::vector<std::pair<std::string, std::string>> expect;  // module, value ("" for not found)
  };
  // Some rows mark limits: a/b.lua answers to "a.b" but not to "b", and "./dot.lua" is found as
  // "dot" while "x//y.lua" is not found as "x.y".
  const std::vector<Case> cases = {
      {"wx, directory and nested",
       false,
       {{"sub/", "", 0755, true},
        {"sub/init.lua", "return 'sub init'"},
        {"a/b.lua", "return 'a.b'"}},
       "",
       {{"sub", "sub init"}, {"a.b", "a.b"}, {"b", ""}}},
      {"python, stored and deflated",
       true,
       {{"s.lua", "return 'stored'", 0644, false, false, true}, {"d.lua", "return 'deflated'"}},
       "",
       {{"s", "stored"}, {"d", "deflated"}}},
      {"python, with a comment",
       true,
       {{"c.lua", "return 'commented'"}},
       "an archive comment",
       {{"c", "commented"}}},
      {"python, names to normalise",
       true,
       {{"./dot.lua", "return 'dot'"}, {"x//y.lua", "return 'xy'"}},
       "",
       {{"dot", "dot"}, {"x.y", ""}}},
      {"python, no entries", true, {}, "", {{"m", ""}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new file name for each shape keeps a row from being answered out of the archive before it.
    const std::string a = m_tmp / ("shape" + std::to_string(n++) + ".kxe");
    ASSERT_TRUE(c.python ? KxaTest::WritePyZip(a, c.items) : KxaTest::WriteWxZip(a, c.items));
    if (!c.comment.empty()) {
      std::string bytes = KxaTest::ReadFile(a);
      // Without a comment, a zip ends in a 22-byte record whose last two bytes are the comment
      // length, low byte first. They are patched before the comment is appended: the 18 characters
      // of "an archive comment" give 0x12, 0x00.
      ASSERT_GE(bytes.size(), 22u);
      bytes[bytes.size() - 2] = static_cast<char>(c.comment.size() & 0xff);
      bytes[bytes.size() - 1] = static_cast<char>(c.comment.size() >> 8);
      KxaTest::WriteFile(a, bytes + c.comment);
    }
    SetZipPath({a});
    for (const auto& e : c.expect) {
      const std::string got = Require(e.first);
      if (e.second.empty()) {
        // Looking for "no file" with this archive's name shows more than a failed require: the
        // archive was read and searched, since an unreadable one gives "cannot read archive"
        // instead.
        EXPECT_NE(got.find("no file '" + a + ":"), std::string::npos) << e.first << ": " << got;
      } else {
        EXPECT_EQ(got, e.second) << e.first;
      }
    }
  }
}

// Damage to an archive and damage to an entry have different results. A list item that cannot be
// read as an archive is skipped, but an entry that is found and fails its checksum ends the search
// with an error, even though the next archive has a good m.lua.
TEST_F(core_zip_loader, DamagedArchivesGiveErrorsNotCrashes) {
  const std::string good = m_tmp / "good.kxe", cut = m_tmp / "cut.kxe", crc = m_tmp / "crc.kxe";
  ASSERT_TRUE(KxaTest::WritePyZip(good, {{"m.lua", "return 'good'"}}));
  std::string bytes = KxaTest::ReadFile(good);
  // The cut takes away the end of the file, where a zip keeps the record that leads to its
  // directory.
  KxaTest::WriteFile(cut, bytes.substr(0, bytes.size() / 2));
  SetZipPath({cut, good});
  EXPECT_EQ(Require("m"), "good") << "a truncated archive is passed over";
  EXPECT_NE(Require("none").find("cannot read archive '" + cut + "'"), std::string::npos);

  // A stored entry whose data no longer matches its checksum.
  ASSERT_TRUE(KxaTest::WritePyZip(crc, {{"m.lua", "return 'original'", 0644, false, false, true}}));
  bytes = KxaTest::ReadFile(crc);
  // The entry is stored, so its text can be found in the raw bytes. Changing one letter keeps all
  // lengths right and leaves only the CRC-32 wrong.
  const size_t at = bytes.find("original");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'O';
  KxaTest::WriteFile(crc, bytes);
  SetZipPath({crc, good});
  const std::string r = Require("m");
  EXPECT_NE(r.find("error loading module 'm' from file '" + crc + ":m.lua'"), std::string::npos)
      << r;
}

// An admitted archive is read as the file that was admitted: held open, or,
// beyond the descriptor budget, by its path only while that names the same
// file with the same owner and mode. Other archives of the list go by path.
TEST_F(core_zip_loader, AdmittedArchiveIsTheFileAdmitted) {
  struct Case {
    const char* what;
    size_t budget;  // 1: held open; 0: known by identity
    const char* change;
    std::string expected;  // the module's value, or a text the error holds
  };
  const std::string replaced = "is no longer the file admitted to the search path";
  // After a rename the held descriptor still reaches the old file, while the path reaches a
  // different one and is refused. A rewrite keeps the file itself, so both ways see the new
  // contents. Write permission for others is refused both ways. A removed file stays readable
  // through an open descriptor, but by path it is simply gone.
  const Case cases[] = {
      {"held, renamed over", 1, "rename", "admitted"},
      {"identity, renamed over", 0, "rename", replaced},
      {"held, rewritten in place", 1, "rewrite", "rewritten"},
      {"identity, rewritten in place", 0, "rewrite", "rewritten"},
      {"held, made writable by others", 1, "chmod", replaced},
      {"identity, made writable by others", 0, "chmod", replaced},
      {"held, removed", 1, "remove", "admitted"},
      {"identity, removed", 0, "remove", "no archive '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = m_tmp / "admitted.kxe", other = m_tmp / "other.kxe",
                      direct = m_tmp / "direct.kxe";
    ASSERT_TRUE(KxaTest::WritePyZip(a, {{"m.lua", "return 'admitted'"}}));
    // Set outright so that the umask has no say, and before fstat, because st carries the mode
    // with which the archive is admitted.
    ASSERT_EQ(chmod(a.c_str(), 0644), 0);
    ASSERT_TRUE(KxaTest::WriteWxZip(direct, {{"d.lua", "return 'direct v1'"}}));
    auto admitted = std::make_shared<KxaCore::AdmittedArchives>(c.budget);
    const int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Taking st from the descriptor and not from the path ties it to the very file that was
    // opened.
    ASSERT_TRUE(fd >= 0 && fstat(fd, &st) == 0);
    admitted->Admit(a, fd, st);
    // Each case needs a fresh state: the loader that SetUp put into m_lua was registered without
    // this set of admitted archives.
    CLuaInterpreter own{"own", CLuaInterpreter::kStandardLibraries};
    KxaCore::RegisterArchiveLoader(own.L(), *m_dom, admitted);
    SetZipPath({a, direct});
    // Requiring once before the change means that the later answer comes from a loader that has
    // already read the archive.
    EXPECT_EQ(RequireIn(own, "m"), "admitted");

    const std::string change = c.change;
    if (change == "rename") {
      ASSERT_TRUE(KxaTest::WritePyZip(other, {{"m.lua", "return 'replacement'"}}));
      // The replacement gets the mode of the admitted file, so a refusal must come from its being
      // another file.
      ASSERT_EQ(chmod(other.c_str(), 0644), 0);
      ASSERT_EQ(rename(other.c_str(), a.c_str()), 0);
    } else if (change == "rewrite") {
      ASSERT_TRUE(
          KxaTest::WriteWxZip(a, {{"m.lua", "return 'rewritten'"}, {"n.lua", "return 'n'"}}));
    } else if (change == "chmod") {
      // Compared with 0644 this only adds write permission for others; contents and inode stay, so
      // the refusal is due to the mode.
      ASSERT_EQ(chmod(a.c_str(), 0646), 0);
    } else {
      ASSERT_EQ(remove(a.c_str()), 0);
    }
    const std::string r = RequireIn(own, "m");
    // A blank in the expected text selects the comparison: module values are single words and must
    // match whole, as "rewritten" does, while error texts such as "no archive '" need only occur.
    // New rows must keep to this.
    if (c.expected.find(' ') == std::string::npos)
      EXPECT_EQ(r, c.expected);
    else
      EXPECT_NE(r.find(c.expected), std::string::npos) << r;

    // The archive named directly is still looked up by its path.
    const std::string next = m_tmp / "next.kxe";
    ASSERT_TRUE(KxaTest::WriteWxZip(next, {{"d.lua", "return 'direct v2'"}}));
    ASSERT_EQ(rename(next.c_str(), direct.c_str()), 0);
    EXPECT_EQ(RequireIn(own, "d"), "direct v2");
    // The next case then creates this path afresh. After a "remove" case the file is already gone,
    // and the failure is ignored.
    remove(a.c_str());
  }
}

}  // namespace

namespace {

// Appends the low bytes of value, least significant first, as zip stores numbers: PutLe(zip, 20,
// 2) adds 0x14, 0x00. bytes must be at most 4, because shifting a 32-bit value by 32 or more is
// undefined.
void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Produces a bare deflate stream, the form zip entries use; the negative window bits leave out
// zlib's header and trailer. "" means failure and cannot be confused with a result, since even
// empty input deflates to a few bytes.
std::string RawDeflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound leaves room for everything in a single Z_FINISH call, so no loop is needed;
  // total_out later trims the string.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : "";
}

// A one-entry archive whose headers give the size and CRC-32 passed, whatever
// the stored bytes (method 8: deflated, 0: stored) come to.
std::string OneEntryZip(const std::string& name, int method, const std::string& bytes,
                        uint32_t size, uint32_t crc) {
  std::string zip;
  // The local header takes 30 bytes before the name. The compressed size is always the true length
  // of bytes, which keeps the archive's layout valid; only the uncompressed size and the checksum
  // can disagree with the data.
  PutLe(zip, 0x04034b50, 4);
  PutLe(zip, 20, 2);
  PutLe(zip, 0, 2);
  PutLe(zip, static_cast<uint32_t>(method), 2);
  PutLe(zip, 0, 4);  // time and date
  PutLe(zip, crc, 4);
  PutLe(zip, static_cast<uint32_t>(bytes.size()), 4);
  PutLe(zip, size, 4);
  PutLe(zip, static_cast<uint32_t>(name.size()), 2);
  PutLe(zip, 0, 2);
  zip += name + bytes;
  const uint32_t cdOffset = static_cast<uint32_t>(zip.size());
  // The directory entry repeats the method, sizes and checksum of the local header, so the two
  // agree even when both are wrong about the data. For the name "m.lua" it takes 46 + 5 = 51
  // bytes, which is what cdSize comes to.
  PutLe(zip, 0x02014b50, 4);
  PutLe(zip, 0x0314, 2);  // made by Unix
  PutLe(zip, 20, 2);
  PutLe(zip, 0, 2);
  PutLe(zip, static_cast<uint32_t>(method), 2);
  PutLe(zip, 0, 4);
  PutLe(zip, crc, 4);
  PutLe(zip, static_cast<uint32_t>(bytes.size()), 4);
  PutLe(zip, size, 4);
  PutLe(zip, static_cast<uint32_t>(name.size()), 2);
  PutLe(zip, 0, 2);  // extra
  PutLe(zip, 0, 2);  // comment
  PutLe(zip, 0, 2);  // disk
  PutLe(zip, 0, 2);  // internal attributes
  // For an entry made by Unix the upper 16 bits hold the file mode, here a regular file with
  // permissions 0644.
  PutLe(zip, 0100644u << 16, 4);
  PutLe(zip, 0, 4);  // local header offset
  zip += name;
  const uint32_t cdSize = static_cast<uint32_t>(zip.size()) - cdOffset;
  PutLe(zip, 0x06054b50, 4);
  // One write covers two 2-byte disk numbers, both zero. The two ones that follow count the
  // entries on this disk and in total.
  PutLe(zip, 0, 4);
  PutLe(zip, 1, 2);
  PutLe(zip, 1, 2);
  PutLe(zip, cdSize, 4);
  PutLe(zip, cdOffset, 4);
  PutLe(zip, 0, 2);
  return zip;
}

uint32_t CrcOf(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

// An entry is loaded only when its data comes to exactly the size the
// directory gives and has its checksum; a deflate stream may be followed by
// bytes it does not use.
TEST_F(core_zip_loader, EntryDataMustComeToItsSizeAndChecksum) {
  const std::string code = "return 'loaded " + std::string(300, 'x') + "'";
  const std::string deflated = RawDeflate(code);
  // An empty string here means that compression failed, and the rows built from it would then test
  // something else.
  ASSERT_FALSE(deflated.empty());
  const uint32_t size = static_cast<uint32_t>(code.size()), crc = CrcOf(code);
  const std::string loaded = "loaded " + std::string(300, 'x');
  const std::string damaged = "damaged entry (bad length or checksum)";
  struct Case {
    const char* what;
    int method;
    std::string bytes;
    uint32_t size, crc;
    std::string expected;  // the module's value, or a text the error holds
  };
  // The code is 316 characters long, so the two size rows claim 315 and 317: the stream yields one
  // byte too many, then one too few. crc ^ 1 flips a single bit of the right checksum. The empty
  // entry has CRC-32 0 and, as a chunk that returns nothing, makes require give true.
  const Case cases[] = {
      {"deflated", 8, deflated, size, crc, loaded},
      {"stored", 0, code, size, crc, loaded},
      {"deflated, bytes after the stream's end", 8, deflated + "trailing", size, crc, loaded},
      {"deflated, empty", 8, RawDeflate(""), 0, 0, "true"},
      {"deflated, stream runs past the size", 8, deflated, size - 1, crc, damaged},
      {"deflated, stream ends before the size", 8, deflated, size + 1, crc, damaged},
      {"deflated, stream cut short", 8, deflated.substr(0, deflated.size() / 2), size, crc,
       damaged},
      {"deflated, not a deflate stream", 8, std::string(40, '\xff'), size, crc, damaged},
      {"deflated, wrong checksum", 8, deflated, size, crc ^ 1, damaged},
      {"stored, wrong checksum", 0, code, size, crc ^ 1, damaged},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = m_tmp / ("e" + std::to_string(n++) + ".kxe");
    KxaTest::WriteFile(archive, OneEntryZip("m.lua", c.method, c.bytes, c.size, c.crc));
    SetZipPath({archive});
    const std::string got = Require("m");
    // The expected text itself tells the two outcomes apart: a value that loads must match whole,
    // while the damage text is only part of a longer error.
    if (c.expected == loaded || c.expected == "true") {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
  }
}
