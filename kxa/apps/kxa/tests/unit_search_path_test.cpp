// The pure pieces of the archive search path: the list tokenizer, the
// directory listing of one entry, path normalisation and the ".version" file.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/init.h>
#include <wx/log.h>

#include "kxa/apps/kxa/archives/entries.h"
#include "kxa/apps/kxa/archives/listing.h"
#include "kxa/apps/kxa/archives/version_file.h"
#include "kxa/apps/kxa/tokenize.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Results become UTF-8 std::strings so that whole vectors can be compared with the tables'
// literals, order and non-ASCII names included.
std::vector<std::string> Utf8(const std::vector<wxString>& v) {
  std::vector<std::string> out;
  for (const wxString& s : v) out.push_back(std::string(s.utf8_str()));
  return out;
}

// Collects the warnings logged while it lives.
class WarningCatcher : public wxLog {
 public:
  // SetActiveTarget hands back the target it replaces without deleting it. The destructor has to
  // reinstall that one, or wxLog would go on writing to a dead object. Catchers must therefore end
  // in the reverse order of their creation, which block scope ensures here.
  WarningCatcher() : m_old(wxLog::SetActiveTarget(this)) {}
  ~WarningCatcher() override { wxLog::SetActiveTarget(m_old); }
  std::vector<std::string> warnings;

 protected:
  // Overriding this method rather than DoLogText yields the bare message, without the time stamp
  // and the level prefix that wxLog's own version adds. Records of other levels are dropped while
  // a catcher is active, so an error logged meanwhile shows up nowhere.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    if (level == wxLOG_Warning) warnings.push_back(std::string(msg.utf8_str()));
  }

 private:
  // Borrowed, not owned: it is only put back, not deleted.
  wxLog* m_old;
};

TEST(agent_UnitSearchPath, TokenizeSkipsEmptyTokensAndKeepsBlanks) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  };
  // Each character of the delimiter string separates on its own, so "a,b;c" with ";," gives three
  // tokens. Without delimiters the whole text is one token. Blanks belong to the token, as " a ;
  // b" shows.
  const Case cases[] = {
      {"", ";", {}},
      {";", ";", {}},
      {";;;", ";", {}},
      {"a.zip", ";", {"a.zip"}},
      {"a.zip;;b.zip;", ";", {"a.zip", "b.zip"}},
      {";a;b", ";", {"a", "b"}},
      {" a ; b", ";", {" a ", " b"}},
      {"a,b;c", ";,", {"a", "b", "c"}},
      {"a;b", "", {"a;b"}},
      {"x", ";", {"x"}},
      {"é;ü", ";", {"é", "ü"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<wxString> v;
    Tokenize(v, wxString::FromUTF8(c.text), wxString::FromUTF8(c.delimiters));
    EXPECT_EQ(Utf8(v), c.tokens);
  }
}

TEST(agent_UnitSearchPath, TokenizeAppendsToAnyContainer) {
  // The container is not cleared first: "first" keeps index 0, and the empty token before the
  // leading ";" adds nothing, hence size 3 and not 4.
  wxArrayString array;
  array.push_back("first");
  Tokenize(array, ";x;y", ";");
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[1], "x");
  EXPECT_EQ(array[2], "y");

  // A std::list has no index access, so this also shows that the template needs none. The second
  // call adds behind what the first one left.
  std::list<wxString> list;
  Tokenize(list, "p;q", ";");
  Tokenize(list, "r", ";");
  EXPECT_EQ(Utf8(std::vector<wxString>(list.begin(), list.end())),
            (std::vector<std::string>{"p", "q", "r"}));
}

class agent_UnitListing : public ::testing::Test {
 protected:
  // gtest's ASSERT macros need a function returning void, and a failure leaves only this helper:
  // the calling test runs on without the file.
  void Touch(const std::string& name) const {
    ASSERT_TRUE(KxaTesting::WriteFile(m_dir / name, "x"));
  }
  // Gives the names in the order the listing returned them, unsorted here, so that the callers'
  // comparisons check the order too.
  std::vector<std::string> List(const std::string& pattern) const {
    std::vector<std::string> names;
    for (const std::string& path :
         Utf8(ListMatchingFiles(wxString::FromUTF8(m_dir.path()), wxString::FromUTF8(pattern)))) {
      // Searching backwards from position 0 can match only there, so this is a starts-with test.
      // The prefix has to be right for the substr below to cut off exactly the directory and its
      // slash.
      EXPECT_EQ(path.rfind(m_dir.path() + "/", 0), 0u) << path;
      names.push_back(path.substr(m_dir.path().size() + 1));
    }
    return names;
  }
  // gtest builds a new fixture object for each test, so no test sees files that another one
  // created.
  KxaTesting::TempDir m_dir{"listing"};
};

// Plain files only (a link counts as what it points to), no dot files, sorted
// by character code of the full path, wildcards as wxWidgets matches them.
TEST_F(agent_UnitListing, MatchesFilesInCharacterCodeOrder) {
  // The names differ in case, leading character and suffix, so that each pattern below separates
  // some of them from the rest.
  for (const char* name : {"b.zip", "a.zip", "B.zip", "_.zip", "a.zip.version", "ab.zip", "a.ZIP",
                           ".hidden.zip", " blank.zip", "ä.zip", "notes"})
    Touch(name);
  // All entries made from here on match "*.zip" by name, so only their type can keep them out. Of
  // the five, just link.zip may be listed, since it leads to a plain file.
  fs::create_directory(m_dir / "dir.zip");
  fs::create_symlink(m_dir / "b.zip", m_dir / "link.zip");
  fs::create_symlink(m_dir / "dir.zip", m_dir / "linkdir.zip");
  fs::create_symlink(m_dir / "missing", m_dir / "dangling.zip");
  // A FIFO is neither a directory nor a plain file. A listing that opened it for reading to find
  // out would block until a writer came.
  ASSERT_EQ(mkfifo((m_dir / "fifo.zip").c_str(), 0600), 0);

  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  // All paths share the directory, so the names decide the order: blank (0x20), "B" (0x42), "_"
  // (0x5F), "a" (0x61), "ä" (0xE4). "a.ZIP" precedes "a.zip" because "Z" (0x5A) is below "z"
  // (0x7A). Matching is case-sensitive, an empty pattern means the same as "*", and a dot file
  // stays hidden even when the pattern spells out its name.
  const Case cases[] = {
      {"*.zip", {" blank.zip", "B.zip", "_.zip", "a.zip", "ab.zip", "b.zip", "link.zip", "ä.zip"}},
      {"?.zip", {"B.zip", "_.zip", "a.zip", "b.zip", "ä.zip"}},
      {"a*", {"a.ZIP", "a.zip", "a.zip.version", "ab.zip"}},
      {"*.ZIP", {"a.ZIP"}},
      {"a.zip", {"a.zip"}},
      {"A.zip", {}},
      {"dir.zip", {}},
      {".hidden.zip", {}},
      {"*",
       {" blank.zip", "B.zip", "_.zip", "a.ZIP", "a.zip", "a.zip.version", "ab.zip", "b.zip",
        "link.zip", "notes", "ä.zip"}},
      {"",
       {" blank.zip", "B.zip", "_.zip", "a.ZIP", "a.zip", "a.zip.version", "ab.zip", "b.zip",
        "link.zip", "notes", "ä.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(List(c.pattern), c.names);
  }
}

TEST_F(agent_UnitListing, MissingDirectoryListsNothing) {
  EXPECT_TRUE(ListMatchingFiles(wxString::FromUTF8(m_dir / "absent"), "*").empty());
  // A plain file given as the directory must also produce an empty list. The empty pattern would
  // let any name through, so the pattern is not what keeps the list empty.
  Touch("file");
  EXPECT_TRUE(ListMatchingFiles(wxString::FromUTF8(m_dir / "file"), "").empty());
}

// The listing keeps its directory open, and each name is what the directory
// holds, for calls relative to it.
TEST_F(agent_UnitListing, KeepsTheDirectoryOpenForItsNames) {
  // The bytes C3 A4 are "ä" in UTF-8. Writing them out pins the name to the exact bytes on disk,
  // which is what ListedFile::name has to hold.
  for (const char* name : {"b.zip", "\xC3\xA4.zip", "c.txt"}) Touch(name);
  const DirectoryListing listing(wxString::FromUTF8(m_dir.path()), "*.zip");
  ASSERT_GE(listing.Fd(), 0);
  std::vector<std::string> names;
  for (const ListedFile& file : listing.Files()) {
    names.push_back(file.name);
    EXPECT_EQ(std::string(file.path.utf8_str()), m_dir.path() + "/" + file.name);
    // This succeeds only if the descriptor is still open and the name is byte for byte the one in
    // the directory. A name altered by a conversion would not be found.
    EXPECT_EQ(faccessat(listing.Fd(), file.name.c_str(), R_OK, 0), 0) << file.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b.zip", "\xC3\xA4.zip"}));

  // A directory that cannot be opened is reported by the descriptor -1 together with an empty
  // list, so a caller can tell it from a directory without matches.
  const DirectoryListing absent(wxString::FromUTF8(m_dir / "absent"), "*");
  EXPECT_EQ(absent.Fd(), -1);
  EXPECT_TRUE(absent.Files().empty());
}

TEST(agent_UnitSearchPath, NormalizeResolvesAgainstTheBaseOnly) {
  const wxString base = "/opt/a/bin";
  // The variable is set so that an expansion would show. Normalisation must leave "$KXA_UNIT_VAR"
  // as it is; expanding references is a separate step, tested with EntryPath below.
  setenv("KXA_UNIT_VAR", "expanded", 1);
  struct Case {
    const char* path;
    std::string expected;
  };
  setenv("HOME", "/home/kxa-unit", 1);
  // Root's home directory differs between systems, so the expected path is built from the password
  // database instead of being written out.
  const passwd* rootUser = getpwnam("root");
  ASSERT_NE(rootUser, nullptr);
  // A leading "~" or "~user" is replaced first and ".." is folded afterwards: "~/../y/x.zip"
  // becomes /home/kxa-unit/../y/x.zip and then /home/y/x.zip. A "~" further inside is an ordinary
  // name. Wildcards, a leading blank and a trailing slash survive.
  const Case cases[] = {
      {"lib/x.zip", "/opt/a/bin/lib/x.zip"},
      {"./lib/../x.zip", "/opt/a/bin/x.zip"},
      {"../lib/*.zip", "/opt/a/lib/*.zip"},
      {"/abs/./p/../x.zip", "/abs/x.zip"},
      {"l*b/x?.zip", "/opt/a/bin/l*b/x?.zip"},
      {"$KXA_UNIT_VAR/x.zip", "/opt/a/bin/$KXA_UNIT_VAR/x.zip"},
      {"ext/", "/opt/a/bin/ext/"},
      {" x.zip", "/opt/a/bin/ x.zip"},
      {"~/x.zip", "/home/kxa-unit/x.zip"},
      {"~/../y/x.zip", "/home/y/x.zip"},
      {"~root/x.zip", (fs::path(rootUser->pw_dir) / "x.zip").lexically_normal().string()},
      {"a/~/x.zip", "/opt/a/bin/a/~/x.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::string(NormalizeAgainst(c.path, base).utf8_str()), c.expected);
  }
}

// What wxFileName leaves unfolded, and a "~" that names no home directory:
// the outcome is still absolute, folded, and never relative to the working
// directory.
TEST(agent_UnitSearchPath, NormalizeAlwaysGivesAFoldedAbsolutePath) {
  struct Case {
    const char* home;  // HOME for the case
    const char* path;
    const char* base;
    const char* expected;
  };
  // Folding stops at the root, so surplus ".." steps give "/". "./" keeps its trailing slash while
  // "lib/." ends without one. With an empty HOME, or an unknown user, the "~" part is treated as a
  // plain directory name below the base. A relative HOME is itself resolved against the base:
  // "rel/home" gives /opt/a/bin/rel/home.
  const Case cases[] = {
      {"/home/kxa-unit", "..", "/opt/a/bin", "/opt/a"},
      {"/home/kxa-unit", "lib/..", "/opt/a/bin", "/opt/a/bin"},
      {"/home/kxa-unit", "a/../..", "/opt/a/bin", "/opt/a"},
      {"/home/kxa-unit", ".", "/opt/a/bin", "/opt/a/bin"},
      {"/home/kxa-unit", "lib/.", "/opt/a/bin", "/opt/a/bin/lib"},
      {"/home/kxa-unit", "./", "/opt/a/bin", "/opt/a/bin/"},
      {"/home/kxa-unit", "", "/opt/a/bin", "/opt/a/bin"},
      {"/home/kxa-unit", "/..", "/opt/a/bin", "/"},
      {"/home/kxa-unit", "/x/../../..", "/opt/a/bin", "/"},
      {"/home/kxa-unit", "..", "/", "/"},
      {"/home/kxa-unit", "~/../../..", "/opt/a/bin", "/"},
      {"/home/kxa-unit", "~nobody-kxa-unit/lib/x.kxe", "/opt/a/bin",
       "/opt/a/bin/~nobody-kxa-unit/lib/x.kxe"},
      {"", "~/lib/x.kxe", "/opt/a/bin", "/opt/a/bin/~/lib/x.kxe"},
      {"rel/home", "~/x.kxe", "/opt/a/bin", "/opt/a/bin/rel/home/x.kxe"},
      {"/", "~/x.kxe", "/opt/a/bin", "/x.kxe"},
      {"/h//g/./", "~/x.kxe", "/opt/a/bin", "/h/g/x.kxe"},
  };
  // The value is copied because the setenv calls in the loop may invalidate the pointer getenv
  // returned. Afterwards the pointer serves only to tell whether HOME was set at all.
  const char* const before = getenv("HOME");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("HOME=") + c.home + " path=" + c.path);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(std::string(NormalizeAgainst(c.path, c.base).utf8_str()), c.expected);
  }
  if (before) setenv("HOME", saved.c_str(), 1);
}

// A "~" that names no home directory once left the rest of the entry relative
// to the process's working directory, so archives were listed from there.
TEST(agent_UnitSearchPath, UnresolvableHomeNeverListsTheWorkingDirectory) {
  // As the first local variable it is destroyed last, so wxWidgets stays initialised until the
  // catcher has given the log target back.
  wxInitializer init;
  KxaTesting::TempDir cwd("cwd"), bin("bin");
  fs::create_directory(cwd / "ext");
  ASSERT_TRUE(KxaTesting::WriteFile(cwd / "ext/evil.kxe", "x"));
  ASSERT_TRUE(KxaTesting::WriteFile(cwd / "ext/evil.kxe.version", "version: 11.0.0-1\n"));
  const fs::path previous = fs::current_path();
  // The working directory and HOME belong to the whole process. Up to their restoration below only
  // EXPECT is used, since a failing ASSERT would return early and leave both changed for the tests
  // that follow.
  fs::current_path(cwd.path());
  const char* const home = getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", "", 1);
  std::vector<wxString> found;
  {
    WarningCatcher catcher;
    for (const char* entry : {"~/ext/*.kxe", "~nobody-kxa-unit/ext/*.kxe", "~/ext/evil.kxe"}) {
      // The predicate accepts whatever it is given, so it cannot be the reason for an empty
      // result.
      const std::vector<wxString> some = ExpandArchiveEntries(
          entry, wxString::FromUTF8(bin.path()), [](const wxString&) { return true; }, "Appl");
      found.insert(found.end(), some.begin(), some.end());
    }
    // Three entries find nothing, but only the one without wildcards is reported; a pattern may
    // match nothing silently. The message quotes the entry as written, not the normalised path.
    EXPECT_EQ(catcher.warnings, std::vector<std::string>{"~/ext/evil.kxe: no matches"});
  }
  if (home) setenv("HOME", saved.c_str(), 1);
  fs::current_path(previous);
  // Compared as strings, so that a failure prints the paths that were wrongly found.
  EXPECT_EQ(Utf8(found), std::vector<std::string>{});
}

// Entries of the archive list as paths: references expanded, relative
// outcomes normalised against the bin directory, absolute ones as written.
TEST(agent_UnitSearchPath, EntryPathExpandsThenNormalises) {
  wxInitializer init;
  // Four kinds of variable: absolute, relative, set but empty, and unset. The last two must be
  // told apart, because an empty one vanishes from the path while a reference to an unset one
  // stays as text.
  setenv("KXA_UNIT_DIR", "/opt/ext", 1);
  setenv("KXA_UNIT_REL", "lib/../sub", 1);
  setenv("KXA_UNIT_EMPTY", "", 1);
  unsetenv("KXA_UNIT_UNSET");
  struct Case {
    const char* entry;
    const char* expected;
    int warnings;  // an unclosed "${" or "$(" is logged
  };
  // Expansion comes first, and its outcome decides about normalising. "$KXA_UNIT_REL/a.kxe" turns
  // into the relative lib/../sub/a.kxe and is folded to /opt/a/bin/sub/a.kxe.
  // "$KXA_UNIT_EMPTY/a.kxe" turns into the absolute /a.kxe and is kept, as is "/abs/../x/a.kxe"
  // with its "..". A backslash protects the "$" and is itself removed. An unclosed "${" is still
  // expanded, but with a warning.
  const Case cases[] = {
      {"$KXA_UNIT_DIR/*.kxe", "/opt/ext/*.kxe", 0},
      {"${KXA_UNIT_DIR}/a.kxe", "/opt/ext/a.kxe", 0},
      {"$(KXA_UNIT_DIR)/a.kxe", "/opt/ext/a.kxe", 0},
      {"$KXA_UNIT_REL/a.kxe", "/opt/a/bin/sub/a.kxe", 0},
      {"$KXA_UNIT_EMPTY/a.kxe", "/a.kxe", 0},
      {"$KXA_UNIT_UNSET/a.kxe", "/opt/a/bin/$KXA_UNIT_UNSET/a.kxe", 0},
      {"${KXA_UNIT_UNSET}/a.kxe", "/opt/a/bin/${KXA_UNIT_UNSET}/a.kxe", 0},
      {"\\$KXA_UNIT_DIR/a.kxe", "/opt/a/bin/$KXA_UNIT_DIR/a.kxe", 0},
      {"${KXA_UNIT_DIR/a.kxe", "/opt/ext/a.kxe", 1},
      {"/abs/../x/a.kxe", "/abs/../x/a.kxe", 0},
      {"$KXA_UNIT_DIR/../a.kxe", "/opt/ext/../a.kxe", 0},
      {"lib/./a.kxe", "/opt/a/bin/lib/a.kxe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    int warnings = 0;
    {
      WarningCatcher catcher;
      EXPECT_EQ(std::string(EntryPath(wxString::FromUTF8(c.entry), "/opt/a/bin").utf8_str()),
                c.expected);
      // The count is taken out of the block because the catcher ends with it; the check below then
      // runs with the normal log target back in place.
      warnings = static_cast<int>(catcher.warnings.size());
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Widens ASCII text to UTF-16 by adding a zero byte to each character: "v" (0x76) becomes 76 00 in
// little-endian and 00 76 in big-endian order. Without the byte order mark the result can be
// appended to text that already has one.
std::string Utf16(const std::string& ascii, bool little, bool bom = true) {
  std::string out;
  if (bom) out += little ? "\xFF\xFE" : "\xFE\xFF";
  for (char ch : ascii) {
    out += little ? std::string{ch, '\0'} : std::string{'\0', ch};
  }
  return out;
}

std::string Utf32(const std::string& ascii, bool little) {
  // The explicit length 4 is needed because the marks contain NUL bytes. Taken as plain C strings,
  // the little-endian mark would shrink to FF FE, which is the UTF-16 one, and the big-endian mark
  // would be empty.
  std::string out = little ? std::string("\xFF\xFE\0\0", 4) : std::string("\0\0\xFE\xFF", 4);
  for (char ch : ascii)
    out += little ? std::string{ch, '\0', '\0', '\0'} : std::string{'\0', '\0', '\0', ch};
  return out;
}

TEST(agent_UnitSearchPath, FindsTheFirstVersionLine) {
  using K = VersionLine;
  struct Case {
    const char* what;
    std::string bytes;
    VersionLine::Kind kind;
    int major, minor, patch, build;
  };
  // The byte order mark selects the encoding; without one the bytes are read as UTF-8. The first
  // line starting with exactly "version:" decides, even if it is malformed and a good one follows.
  // Broken UTF-8 does not spoil a line whose numbers can be read, but a lone surrogate in a UTF-16
  // version line makes it malformed. In the row with units out of step, the bytes 41 0A 00 76 form
  // the units 0A41 and 7600, so there is no line feed.
  const Case cases[] = {
      {"LF", "name: x\nversion: 11.0.0-2580\n", K::Parsed, 11, 0, 0, 2580},
      {"CR LF", "name: x\r\nversion: 11.0.0-2580\r\n", K::Parsed, 11, 0, 0, 2580},
      {"CR", "name: x\rversion: 11.0.0-2580\r", K::Parsed, 11, 0, 0, 2580},
      {"no final line end", "version: 11.0.0-7", K::Parsed, 11, 0, 0, 7},
      {"no blank after the colon", "version:11.0.1-5\n", K::Parsed, 11, 0, 1, 5},
      {"blanks before each number", "version:  11. 2. 3- 4\n", K::Parsed, 11, 2, 3, 4},
      {"trailing text ignored", "version: 11.0.0-2600 beta\n", K::Parsed, 11, 0, 0, 2600},
      {"UTF-8 BOM", "\xEF\xBB\xBFversion: 11.0.0-1\n", K::Parsed, 11, 0, 0, 1},
      {"UTF-16 LE", Utf16("x\r\nversion: 11.0.0-2\r\n", true), K::Parsed, 11, 0, 0, 2},
      {"UTF-16 BE", Utf16("version: 11.0.0-3\n", false), K::Parsed, 11, 0, 0, 3},
      {"UTF-32 LE", Utf32("version: 11.0.0-4\n", true), K::Parsed, 11, 0, 0, 4},
      {"UTF-32 BE", Utf32("a\nversion: 12.1.0-5\n", false), K::Parsed, 12, 1, 0, 5},
      {"UTF-16 without BOM is not UTF-8 text", Utf16("version: 11.0.0-2\n", true, false), K::None,
       0, 0, 0, 0},
      {"invalid UTF-8 elsewhere", "\xFF\xC3(\n\xE2\x82version: 1\nversion: 11.0.0-9\n", K::Parsed,
       11, 0, 0, 9},
      {"invalid UTF-8 after a BOM", "\xEF\xBB\xBF\xFF\nversion: 11.0.0-8\n", K::Parsed, 11, 0, 0,
       8},
      {"invalid UTF-8 in the version line", "version: 11.0.0-7 \xFF\xE2\x82\n", K::Parsed, 11, 0, 0,
       7},
      {"file ends inside a UTF-8 character", "version: 11.0.0-6 \xE2\x82", K::Parsed, 11, 0, 0, 6},
      {"lone surrogate elsewhere",
       Utf16("x", true) + std::string("\x00\xDC\n\0", 4) +
           Utf16("version: 11.0.0-5\n", true, false),
       K::Parsed, 11, 0, 0, 5},
      {"lone surrogate in the version line",
       Utf16("version: 11.0.0-5 ", false) + std::string("\xD8\x00", 2), K::Malformed, 0, 0, 0, 0},
      {"UTF-16 with a stray last byte", Utf16("version: 11.0.0-4", true) + "\n", K::Parsed, 11, 0,
       0, 4},
      {"UTF-32 with a partial last unit",
       Utf32("version: 11.0.0-3", false) + std::string("\0\0", 2), K::Parsed, 11, 0, 0, 3},
      {"UTF-16 NUL ends the numbers",
       Utf16("version: 11.0.0-2", true) + std::string("\0\0", 2) + Utf16("5", true, false),
       K::Parsed, 11, 0, 0, 2},
      {"UTF-16 version line split by NUL",
       Utf16("version: 11", true) + std::string("\0\0", 2) + Utf16(".0.0-1", true, false),
       K::Malformed, 0, 0, 0, 0},
      {"only a BOM", "\xFF\xFE", K::None, 0, 0, 0, 0},
      // Read a byte out of step, this would be a "version:" line after an LF.
      {"UTF-16 units out of step",
       std::string("\xFF\xFE\x41\x0A\0", 5) + Utf16("version: 11.0.0-1\n", true, false), K::None, 0,
       0, 0, 0},
      {"second version line ignored", "version: 10.0.0-1\nversion: 11.0.0-1\n", K::Parsed, 10, 0, 0,
       1},
      {"capital V", "Version: 11.0.0-1\n", K::None, 0, 0, 0, 0},
      {"leading blank", " version: 11.0.0-1\n", K::None, 0, 0, 0, 0},
      {"leading blank line", "\nversion: 11.0.0-1\n", K::Parsed, 11, 0, 0, 1},
      {"empty file", "", K::None, 0, 0, 0, 0},
      {"only line ends", "\r\n\r\n", K::None, 0, 0, 0, 0},
      {"missing build number", "version: 11.0.0\n", K::Malformed, 0, 0, 0, 0},
      {"blank before the dot", "version: 11 .0.0-1\n", K::Malformed, 0, 0, 0, 0},
      {"not a number", "version: eleven\n", K::Malformed, 0, 0, 0, 0},
      {"empty version", "version:\nversion: 11.0.0-1\n", K::Malformed, 0, 0, 0, 0},
      {"number on the next line", "version:\n11.0.0-1\n", K::Malformed, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VersionLine line = FindVersionLine(c.bytes);
    EXPECT_EQ(line.kind, c.kind);
    // In the other rows the four zeros only fill the struct; what the number fields hold after
    // None or Malformed is left unchecked.
    if (c.kind == K::Parsed) {
      EXPECT_EQ(line.major, c.major);
      EXPECT_EQ(line.minor, c.minor);
      EXPECT_EQ(line.patch, c.patch);
      EXPECT_EQ(line.build, c.build);
    }
  }
}

// The numbers are read as swscanf reads "%d.%d.%d-%d".
TEST(agent_UnitSearchPath, ReadsTheNumbersAsSwscanfDoes) {
  // Blanks, tabs, \v and \f may precede a number but not a dot or the hyphen, so "11.0.0- 1" reads
  // and "11.0.0 -1" does not. Signs belong to the numbers: "+0--1" is 0, the hyphen, then -1.
  // "0x10" reads as 0, with the rest ignored. 4294967307 is 2^32 + 11, one of several values that
  // do not fit an int.
  const char* const rests[] = {
      " 11.0.0-2580",
      "11.0.0-1x",
      "\t11.\v0. 0-\f1",
      "+11.-0.+0--1",
      "11.0.0- 1",
      "11.0.0 -1",
      "11..0.0-1",
      "11.0.0-",
      "11.0.0-+",
      "-",
      "",
      "   ",
      "11.0.0.1",
      "11-0-0-1",
      "0011.000.0-0x10",
      "99999999999.0.0-1",
      "-99999999999999999999.0.0-1",
      "4294967307.0.0-1",
      "11.0.0-2147483648",
      ("\xC2\xA0"
       "11.0.0-1"),
      "11.0.0-1\xE2\x80\x83",
  };
  for (const char* rest : rests) {
    SCOPED_TRACE(rest);
    const wxString text = wxString::FromUTF8(rest);
    int n[4] = {0, 0, 0, 0};
    // The C library itself supplies the expected result, since the standard leaves numbers too
    // large for an int undefined. It returns the count of fields converted, or EOF for text that
    // ends before the first; anything but 4 must come out as Malformed.
    const int expected = swscanf(text.wc_str(), L"%d.%d.%d-%d", &n[0], &n[1], &n[2], &n[3]);
    const VersionLine line = FindVersionLine(std::string("version:") + rest + "\n");
    EXPECT_EQ(line.kind, expected == 4 ? VersionLine::Parsed : VersionLine::Malformed);
    if (expected == 4) {
      EXPECT_EQ((std::vector<int>{line.major, line.minor, line.patch, line.build}),
                (std::vector<int>(n, n + 4)));
    }
  }
}

// Only the first kVersionFileLimit bytes count, and only lines complete in
// them.
TEST(agent_UnitSearchPath, ReadsOnlyTheStartOfAHugeVersionFile) {
  wxInitializer init;
  KxaTesting::TempDir dir("version_file");
  // Leaves exactly 100 bytes up to the limit, which the rows below divide up to place the version
  // line.
  const std::string filler(kVersionFileLimit - 100, '#');
  struct Case {
    const char* what;
    std::string text;
    VersionLine::Kind kind;
  };
  const std::string line = "version: 11.0.0-1\n";
  // The version line has 18 bytes. In the second row, limit - 100 + 1 + 80 + 1 + 18 ends exactly
  // at the limit, so the line counts. In the third, 90 "z" leave room for just the 8 bytes of
  // "version:", and the cut line must give None, not Malformed. In the UTF-8 row only the first
  // byte of a three-byte character fits, which must not harm the line before it.
  const Case cases[] = {
      {"line well inside the limit", "x\n" + line + std::string(3 * kVersionFileLimit, 'y'),
       VersionLine::Parsed},
      {"line ends at the limit",
       filler + "\n" + std::string(100 - 2 - line.size(), 'z') + "\n" + line + "tail",
       VersionLine::Parsed},
      {"line cut by the limit", filler + "\n" + std::string(90, 'z') + "\n" + line,
       VersionLine::None},
      {"line beyond the limit", std::string(kVersionFileLimit, '\n') + line, VersionLine::None},
      {"one long line", std::string(10 * kVersionFileLimit, 'v'), VersionLine::None},
      {"UTF-8 character cut by the limit",
       line + std::string(kVersionFileLimit - line.size() - 1, 'a') + "\xE2\x82\xAC",
       VersionLine::Parsed},
      {"UTF-16 pair cut by the limit",
       [&] {
         std::string text = Utf16(line, true);
         while (text.size() < kVersionFileLimit + 4) text += std::string("\x3D\xD8\x00\xDE", 4);
         return text;
       }(),
       VersionLine::Parsed},
      {"UTF-16 line cut by the limit",
       Utf16(std::string(kVersionFileLimit / 2 - 6, '\n') + line, false), VersionLine::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "x.kxe.version";
    ASSERT_TRUE(KxaTesting::WriteFile(path, c.text));
    VersionLine got;
    // The return value says that the file could be read, not that a version was found: it is true
    // for the None rows as well.
    EXPECT_TRUE(ReadVersionFile(wxString::FromUTF8(path), got));
    EXPECT_EQ(got.kind, c.kind);
  }
}

// The four refusals and their texts; a match of major.minor.patch admits.
TEST(agent_UnitSearchPath, ReleaseCheckLogsEachRefusal) {
  wxInitializer init;
  KxaTesting::TempDir dir("release_check");
  // The extension file itself is not created in this test, yet the first row is admitted: the
  // check depends on the version file alone.
  const std::string a = dir / "e.kxe";
  const std::string v = a + ".version";
  struct Case {
    const char* what;
    const char* version;  // null: no version file; "/": a directory of that name
    bool admitted;
    std::string warning;
  };
  // Only major, minor and patch are compared, so build 2600 is admitted. A directory in the
  // version file's place gets the same message as no file at all.
  const Case cases[] = {
      {"match, other build", "version: 11.0.0-2600\n", true, ""},
      {"no version file", nullptr, false,
       "Extension file '" + a +
           "' does not have a corresponding '.version' file. It will not be enabled."},
      {"directory instead", "/", false,
       "Extension file '" + a +
           "' does not have a corresponding '.version' file. It will not be enabled."},
      {"no version line", "Version: 11.0.0-1\n", false,
       "File '" + v + "' does not contain a 'version:' line. Extension '" + a +
           "' will not be enabled."},
      {"malformed", "version: 11.0.0\n", false,
       "File '" + v + "' did not contain a properly formatted 'version:' line. Extension '" + a +
           "' will not be enabled."},
      {"other release", "version:11.0.1-5\n", false,
       "Ignoring extension '" + a + "' since its version (11.0.1) doesn't match ours (11.0.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left, be it a file or a directory, and does no harm when there
    // is nothing to remove.
    fs::remove_all(v);
    // The null test has to come first, because building a std::string from a null pointer is
    // undefined.
    if (c.version && std::string(c.version) == "/") {
      fs::create_directory(v);
    } else if (c.version) {
      ASSERT_TRUE(KxaTesting::WriteFile(v, c.version));
    }
    WarningCatcher catcher;
    EXPECT_EQ(ExtensionReleaseMatches(wxString::FromUTF8(a), 11, 0, 0), c.admitted);
    if (c.warning.empty()) {
      EXPECT_TRUE(catcher.warnings.empty());
    } else {
      // Comparing the whole vector also proves that a refusal logs one warning and no second one.
      EXPECT_EQ(catcher.warnings, std::vector<std::string>{c.warning});
    }
  }
}

}  // namespace
