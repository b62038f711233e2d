// The archive search path as the Lua application sees it (app.lua.zippath and
// what it can require), with the warnings and traces of the disk log, over
// real directory trees and real ZIP archives.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;
using AgentTest::ParseValues;

namespace fs = std::filesystem;

namespace {

// Runs the agent program over throwaway directory trees and checks which archives end up on its
// search path, in what order, and what the log says about those left out. A test first lays out
// archives, version files and file modes under the fixture's bin directory, then WriteProbe
// installs a Lua application that prints what it sees. RunOk starts the agent, after which Zippath
// reads the printed value from standard output and LogTexts reads warnings and traces from the
// disk log. The tree and the log are the shared state: files must be in place before the run, and
// the log must be read before the next RunOk deletes it.
const char kGoodVersion[] = "version: 11.0.0-2580\n";

// A real archive holding the module <module>.lua, which returns value.
void MakeArchive(const std::string& path, const std::string& module, const std::string& value) {
  // Folders that already exist are no error, so several archives can be made one after another in
  // the same folder.
  fs::create_directories(fs::path(path).parent_path());
  // The value goes between single quotes in the Lua source without escaping, so it must hold no
  // quote, backslash or line break.
  const KxaTesting::ProcessResult r = KxaTesting::RunProcess(
      KXA_PYTHON3, {KXA_MAKE_ZIP_PY, path, module + ".lua", "return '" + value + "'\n"});
  // A failed ASSERT returns from this helper only. The test that called it goes on, already marked
  // as failed, unless it checks for that itself.
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
  // Whatever the umask: archives found through a wildcard must not be
  // writable by group or others.
  fs::permissions(path, fs::perms(0644));
}

// Creates missing parent folders and sets a fixed mode, so a test that wants another mode has to
// change it after this call.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(KxaTesting::WriteFile(path, text)) << path;
  fs::permissions(path, fs::perms(0644));
}

// The application module: prints app.lua.zippath and, for each module name,
// "<name>=" what requiring it returns, or "<name>=error".
void WriteProbe(const AgentBin& agent, const std::vector<std::string>& modules = {},
                const std::string& appName = "kx_agent") {
  // tostring turns an unset variable into the text "nil", which is what the tests compare with
  // when no archive was found.
  std::string lua =
      "local M = {}\n"
      "function M.main()\n"
      "  print('zippath=' .. tostring(dom:Get('app.lua.zippath')))\n";
  // Each require runs under pcall, so a module that cannot be loaded prints "=error" and the
  // probes after it still run. For ext_good the generated line prints "ext_good=good.kxe" when the
  // archive is on the path.
  for (const std::string& m : modules)
    lua += "  do local ok, v = pcall(require, '" + m + "'); print('" + m +
           "=' .. (ok and tostring(v) or 'error')) end\n";
  lua += "  return 0\nend\nreturn M\n";
  agent.WriteModule(appName, lua);
}

// The semicolon is the separator of app.lua.zippath, so a joined list can be compared directly
// with the printed value. An empty list gives "", whereas the probe prints "nil" for an unset
// variable, hence the separate case for it in the tests.
std::string Join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& p : paths) joined += (joined.empty() ? "" : ";") + p;
  return joined;
}

// Texts of the log lines at level (traces without their "<module> <file>:
// <line> <function>: " head).
std::vector<std::string> LogTexts(const AgentBin& agent, const std::string& level,
                                  const std::string& appName = "kx_agent") {
  std::vector<std::string> texts;
  for (const AgentTest::LogLine& line : agent.ReadLog(appName)) {
    if (line.level != level) continue;
    // Levels other than Trace are returned whole. Traces are kept only when they begin with "Appl
    // ", so output of other modules cannot upset a comparison.
    if (level != "Trace") {
      texts.push_back(line.text);
    } else if (line.text.rfind("Appl ", 0) == 0) {
      // The cut is made at the first colon followed by a space; later ones belong to the message.
      // "Appl f:12 g: zipFilespec: a" becomes "zipFilespec: a", since the colon in "f:12" has no
      // space after it.
      const size_t head = line.text.find(": ");
      texts.push_back(head == std::string::npos ? line.text : line.text.substr(head + 2));
    }
  }
  return texts;
}

// Compares whole texts, not substrings, so the trailing space in expectations such as
// "app.lua.zippath empty " matters.
bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts)
    if (t == text) return true;
  return false;
}

// The marker tells a probe that printed no such line from one that printed "nil" for an unset
// variable.
std::string Zippath(const AgentRun& run) {
  const auto values = ParseValues(run.out);
  auto it = values.find("zippath");
  return it == values.end() ? "<not printed>" : it->second;
}

// Removes the log of an earlier run first, so that LogTexts sees the lines of this run alone; a
// log that does not exist yet is no error. The exit check is an EXPECT because a function that
// returns a value cannot use ASSERT, so callers still get the run and go on after a failure.
AgentRun RunOk(const AgentBin& agent, const std::vector<std::string>& args,
               const KxaTesting::ProcessOptions& options = KxaTesting::ProcessOptions(),
               const std::string& appName = "kx_agent") {
  fs::remove(agent.DefaultWorkdir() + "/" + appName + ".log");
  AgentRun run = agent.Run(args, options);
  EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  return run;
}

// The application's own archive, then the default one; a directory of that
// name is not an archive, and the application "kxa" has only one.
TEST(agent_SearchPath, CoreArchivesComeFirst) {
  struct Case {
    std::string appName;
    std::vector<std::string> files;  // under kxa_core; a trailing "/" makes a directory
    std::vector<std::string> expected;
  };
  // Names must match exactly, in case and in extension: KX_AGENT.kxe, kx_agent.zip and kxa.KXE
  // together give an empty path. For the application "kxa" its own archive and the default one are
  // the same file, which is listed once, and the archive of another application is ignored.
  const Case cases[] = {
      {"kx_agent", {"kx_agent.kxe", "kxa.kxe"}, {"kx_agent.kxe", "kxa.kxe"}},
      {"kx_agent", {"kx_agent.kxe"}, {"kx_agent.kxe"}},
      {"kx_agent", {"kxa.kxe"}, {"kxa.kxe"}},
      {"kx_agent", {"kx_agent.kxe/", "kxa.kxe"}, {"kxa.kxe"}},
      {"kx_agent", {"KX_AGENT.kxe", "kx_agent.zip", "kxa.KXE"}, {}},
      {"kxa", {"kxa.kxe", "kx_agent.kxe"}, {"kxa.kxe"}},
      {"probe", {"kxa.kxe", "probe.kxe", "kx_agent.kxe"}, {"probe.kxe", "kxa.kxe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appName + " with " + Join(c.files));
    // A new bin directory for each case, so that core archives of one case cannot show up in the
    // next.
    const AgentBin agent(c.appName);
    for (const std::string& f : c.files) {
      const std::string path = agent.bin() + "/kxa_core/" + f;
      if (f.back() == '/') {
        fs::create_directories(path);
      } else {
        MakeArchive(path, "core_probe", f);
        fs::permissions(path, fs::perms(0666));  // never checked
      }
    }
    WriteProbe(agent, {}, c.appName);
    const AgentRun run = RunOk(agent, {"-t", "Appl"}, KxaTesting::ProcessOptions(), c.appName);
    std::vector<std::string> expected;
    for (const std::string& f : c.expected) expected.push_back(agent.bin() + "/kxa_core/" + f);
    EXPECT_EQ(Zippath(run), expected.empty() ? "nil" : Join(expected));
    // These archives are writable by everybody and have no version file, two things that would
    // each bring a warning in the extension folder. An empty list shows that neither check is
    // applied to core archives.
    EXPECT_EQ(LogTexts(agent, "Warning", c.appName), std::vector<std::string>{});
    const std::vector<std::string> traces = LogTexts(agent, "Trace", c.appName);
    // Without -z and -e the file specification is empty, which leaves just the label and its
    // trailing space: core archives are not part of it.
    EXPECT_TRUE(Contains(traces, "zipFilespec: ")) << Join(traces);
    EXPECT_TRUE(Contains(traces, expected.empty() ? "app.lua.zippath empty "
                                                  : "app.lua.zippath '" + Join(expected) + "' "))
        << Join(traces);
  }
}

// A value given on the command line survives only an empty result.
TEST(agent_SearchPath, AnEmptyResultLeavesTheVariableAsItWas) {
  const AgentBin agent;
  WriteProbe(agent);
  const std::vector<std::string> given = {"-t", "Appl", "-d", "app.lua.zippath=/given.zip"};

  // No core archive exists yet and no other source is named, so the result is empty and the given
  // value stays.
  AgentRun run = RunOk(agent, given);
  EXPECT_EQ(Zippath(run), "/given.zip");
  EXPECT_TRUE(Contains(LogTexts(agent, "Trace"), "app.lua.zippath empty "));

  std::vector<std::string> withMissing = given;
  // None of these finds a file: a wildcard without a match, a wildcard in a folder that does not
  // exist, and a missing extension folder. They are also silent, unlike a directly named file that
  // is missing.
  withMissing.insert(withMissing.end(), {"-z", "none?.zip;ext/*", "-e", "no-such-folder"});
  run = RunOk(agent, withMissing);
  EXPECT_EQ(Zippath(run), "/given.zip");
  EXPECT_EQ(LogTexts(agent, "Warning"), std::vector<std::string>{});

  // One archive is enough to make the result non-empty, and it then replaces the given value
  // instead of being added to it.
  MakeArchive(agent.bin() + "/kxa_core/kx_agent.kxe", "core_probe", "x");
  run = RunOk(agent, given);
  EXPECT_EQ(Zippath(run), agent.bin() + "/kxa_core/kx_agent.kxe");
}

// The entries of zippath: environment references, bin-relative resolution,
// wildcards in the last component only, plain files without dot files, the
// order of the list and the no-matches warning.
TEST(agent_SearchPath, ZippathEntries) {
  const AgentBin agent;
  const std::string bin = agent.bin(), root = agent.root();
  // Some of these folder names hold a literal "*" or "$", and one file name starts with a space.
  // They let a case show that a character was taken as it stands, because the file is found under
  // exactly that name. All get a version file, so the wildcard checks have no reason to refuse
  // them.
  for (const char* name : {"lib/a.zip", "lib/b.zip", "lib/A.zip", "l*b/a.zip", "$KXA_SP_LIB/a.zip",
                           "$KXA_SP_UNSET/u.zip", " x.zip"}) {
    MakeArchive(bin + "/" + name, "m", name);
    Write(bin + "/" + name + ".version", kGoodVersion);
  }
  // The entries from here to notes.txt are the exceptions: a dot file, an archive without a
  // version file, one in the home folder, a directory named like an archive and a plain text file.
  MakeArchive(bin + "/lib/.h.zip", "m", "hidden");
  MakeArchive(bin + "/glob/n.zip", "m", "no version file");
  MakeArchive(root + "/home/h.zip", "m", "home");
  fs::create_directories(bin + "/lib/d.zip");
  Write(bin + "/lib/notes.txt", "not an archive\n");
  WriteProbe(agent);

  KxaTesting::ProcessOptions options;
  options.workingDirectory = root;  // never the base of a relative entry
  // The value of KXA_SP_DOLLAR is itself a reference, which shows whether expansion is repeated on
  // its own result.
  options.setEnv = {{"KXA_SP_LIB", bin + "/lib"},
                    {"KXA_SP_DOLLAR", "$KXA_SP_LIB"},
                    {"HOME", root + "/home"},
                    {"KXA_SP_GLOB", "glob/*.zip"}};
  options.unsetEnv = {"KXA_SP_UNSET"};

  struct Case {
    std::string zippath;
    std::vector<std::string> expected;  // relative to bin unless absolute
    std::vector<std::string> warnings;
  };
  // What an entry ending in a slash yields: the plain files of the folder, whatever their
  // extension, without .h.zip and the directory d.zip. The order is by byte value, so "A" comes
  // before "a". Nothing is checked here, as notes.txt is listed without a version file.
  const std::vector<std::string> libAll = {
      "lib/A.zip", "lib/A.zip.version", "lib/a.zip",    "lib/a.zip.version",
      "lib/b.zip", "lib/b.zip.version", "lib/notes.txt"};
  // Duplicates are kept and empty entries dropped. Expansion happens once: $KXA_SP_DOLLAR/a.zip
  // becomes $KXA_SP_LIB/a.zip, which is not absolute and so is looked up under bin in the folder
  // of that literal name. Square brackets are no wildcard. A directly named file that is not found
  // gives a warning quoting the entry as written, before expansion, while a wildcard that finds
  // nothing gives none.
  const Case cases[] = {
      {"lib/*.zip", {"lib/A.zip", "lib/a.zip", "lib/b.zip"}, {}},
      {"lib/?.zip", {"lib/A.zip", "lib/a.zip", "lib/b.zip"}, {}},
      {"lib/[ab].zip", {}, {"lib/[ab].zip: no matches"}},
      {"lib/", libAll, {}},
      {"lib/a.zip;;lib/b.zip;", {"lib/a.zip", "lib/b.zip"}, {}},
      {"lib/b.zip;lib/a.zip;lib/b.zip", {"lib/b.zip", "lib/a.zip", "lib/b.zip"}, {}},
      {"lib/*.zip;lib/a.zip", {"lib/A.zip", "lib/a.zip", "lib/b.zip", "lib/a.zip"}, {}},
      {bin + "/lib/.././lib/a.zip", {"lib/a.zip"}, {}},
      {"../bin/./lib/b.zip", {"lib/b.zip"}, {}},
      {"$KXA_SP_LIB/a.zip;${KXA_SP_LIB}/b.zip;$(KXA_SP_LIB)/A.zip",
       {"lib/a.zip", "lib/b.zip", "lib/A.zip"},
       {}},
      {"\\$KXA_SP_LIB/a.zip", {"$KXA_SP_LIB/a.zip"}, {}},
      {"$KXA_SP_DOLLAR/a.zip", {"$KXA_SP_LIB/a.zip"}, {}},
      {"$KXA_SP_UNSET/u.zip", {"$KXA_SP_UNSET/u.zip"}, {}},
      {"$KXA_SP_LIB/gone.zip", {}, {"$KXA_SP_LIB/gone.zip: no matches"}},
      // The wildcard flag is taken from the entry as written: a pattern that
      // comes from the environment lists without the checks.
      {"$KXA_SP_GLOB", {"glob/n.zip"}, {}},
      {"glob/*.zip",
       {},
       {"Extension file '" + bin +
        "/glob/n.zip' does not have a corresponding '.version' file. It will not be enabled."}},
      {" x.zip", {" x.zip"}, {}},
      {"x.zip", {}, {"x.zip: no matches"}},
      {"~/h.zip", {root + "/home/h.zip"}, {}},
      {"l*b/a.zip", {"l*b/a.zip"}, {}},
      {"l*b/b.zip;l?b/a.zip", {}, {"l*b/b.zip: no matches", "l?b/a.zip: no matches"}},
      {"/nonexistent-kxa/one.zip;/nonexistent-kxa/on?.zip",
       {},
       {"/nonexistent-kxa/one.zip: no matches"}},
      {"lib/*.ZIP;lib/d*", {}, {}},
      {"lib/d.zip;lib/.h.zip", {}, {"lib/d.zip: no matches", "lib/.h.zip: no matches"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zippath);
    const AgentRun run = RunOk(agent, {"-t", "Appl", "-z", c.zippath}, options);
    std::vector<std::string> expected;
    // An entry such as "$KXA_SP_LIB/a.zip" does not start with a slash, so it gets the bin prefix
    // and stands for the folder with the dollar sign in its name.
    for (const std::string& p : c.expected) expected.push_back(p[0] == '/' ? p : bin + "/" + p);
    EXPECT_EQ(Zippath(run), expected.empty() ? "nil" : Join(expected));
    EXPECT_EQ(LogTexts(agent, "Warning"), c.warnings);
    const std::vector<std::string> traces = LogTexts(agent, "Trace");
    // The trace shows the list as given on the command line, with references, duplicates and empty
    // entries still in it.
    EXPECT_TRUE(Contains(traces, "zipFilespec: " + c.zippath)) << Join(traces);
    for (const std::string& p : expected)
      EXPECT_TRUE(Contains(traces, "Adding extension file '" + p + "' to the search path.")) << p;
  }
}

// The extension folder: every archive passes the trust and release checks or
// is left out with the reason; the admitted ones are searched by require.
TEST(agent_SearchPath, ExtensionFolderAdmitsOnlyMatchingReleases) {
  const AgentBin agent;
  const std::string ext = agent.bin() + "/ext";
  struct Item {
    std::string name;
    const char* version;  // null: none; "/": a directory of that name
    std::string warning;  // empty when admitted; "-" when never considered
  };
  // Begins with the quote that closes the file name, so it is to be appended straight after the
  // path.
  const std::string w1 = "' does not have a corresponding '.version' file. It will not be enabled.";
  auto noLine = [&](const std::string& n) {
    return "File '" + ext + "/" + n + ".version' does not contain a 'version:' line. Extension '" +
           ext + "/" + n + "' will not be enabled.";
  };
  auto mismatch = [&](const std::string& n, const std::string& v) {
    return "Ignoring extension '" + ext + "/" + n + "' since its version (" + v +
           ") doesn't match ours (11.0.0)";
  };
  // Only the part before the dash is compared with 11.0.0: builds 2600 and 1 are both admitted,
  // but a version without a dash is malformed. The key must be in lower case at the very start of
  // its line, and the space after the colon is optional. The first such line decides, so
  // second.kxe is refused for 10.0.0 although a matching line follows.
  std::vector<Item> items = {
      {"good.kxe", "version: 11.0.0-2600\n", ""},
      {"crlf.kxe", "name: crlf\r\nversion: 11.0.0-1\r\n", ""},
      {"utf16.kxe", nullptr, ""},  // written below
      {"link.kxe", kGoodVersion, ""},
      {"none.kxe", nullptr, "Extension file '" + ext + "/none.kxe" + w1},
      {"dirver.kxe", "/", "Extension file '" + ext + "/dirver.kxe" + w1},
      {"noline.kxe", "Version: 11.0.0-1\n version: 11.0.0-1\n", noLine("noline.kxe")},
      {"empty.kxe", "", noLine("empty.kxe")},
      {"bad.kxe", "version: 11.0.0\n",
       "File '" + ext +
           "/bad.kxe.version' did not contain a properly formatted 'version:' line. Extension '" +
           ext + "/bad.kxe' will not be enabled."},
      {"other.kxe", "version:11.0.1-5\n", mismatch("other.kxe", "11.0.1")},
      {"second.kxe", "version: 10.0.0-1\nversion: 11.0.0-1\n", mismatch("second.kxe", "10.0.0")},
      {"writable.kxe", kGoodVersion,
       "Extension file '" + ext + "/writable.kxe' is writable by group or others, not enabling it"},
      {".dot.kxe", kGoodVersion, "-"},
      {"UPPER.KXE", kGoodVersion, "-"},
      {"plain.zip", kGoodVersion, "-"},
  };
  // Giving a file to another user needs root, so this item and its expected warning exist only in
  // such a run.
  if (geteuid() == 0)
    items.push_back({"foreign.kxe", kGoodVersion,
                     "Extension file '" + ext +
                         "/foreign.kxe' is owned by user 4321, neither root nor the agent's own "
                         "user, not enabling it"});
  for (const Item& item : items) {
    const std::string path = ext + "/" + item.name;
    // The search for the dot starts at the second character so that a leading one is not taken for
    // the extension: good.kxe gives ext_good, .dot.kxe gives ext_.dot.
    const std::string module = "ext_" + item.name.substr(0, item.name.find('.', 1));
    // The target lies outside the extension folder and has another extension, yet the link is
    // admitted under its own name. Its version file is written beside the link, not beside the
    // target.
    if (item.name == "link.kxe") {
      MakeArchive(agent.root() + "/elsewhere/target.zip", module, "link");
      fs::create_symlink(agent.root() + "/elsewhere/target.zip", path);
    } else {
      MakeArchive(path, module, item.name);
    }
    if (item.version && std::string(item.version) == "/")
      fs::create_directories(path + ".version");
    else if (item.version)
      Write(path + ".version", item.version);
  }
  const std::string bom16 = "\xFF\xFE";
  // Each character is followed by a zero byte, which makes UTF-16 in little-endian order to match
  // the mark FF FE; "v" becomes 76 00. Looping over a std::string leaves out the terminating zero
  // that the bare literal would add.
  std::string utf16 = bom16;
  for (char ch : std::string("version: 11.0.0-3\r\n")) utf16 += std::string{ch, '\0'};
  Write(ext + "/utf16.kxe.version", utf16);
  // Has to follow the loop, because MakeArchive sets the mode to 0644.
  fs::permissions(ext + "/writable.kxe", fs::perms(0664));
  if (geteuid() == 0) {
    ASSERT_EQ(chown((ext + "/foreign.kxe").c_str(), 4321, 4321), 0);
  }
  // Matches *.kxe but is a directory. It has no entry in items, so the comparisons below expect it
  // to be passed over without a warning.
  fs::create_directories(ext + "/sub.kxe");

  WriteProbe(agent, {"ext_good", "ext_crlf", "ext_link", "ext_utf16", "ext_none", "ext_second",
                     "ext_writable"});
  KxaTesting::ProcessOptions options;
  options.workingDirectory = agent.root();
  const AgentRun run = RunOk(agent, {"-t", "Appl", "-e", "ext"}, options);

  // Written in the order of the folder listing, by name, and not in the order of items.
  const std::vector<std::string> admitted = {ext + "/crlf.kxe", ext + "/good.kxe",
                                             ext + "/link.kxe", ext + "/utf16.kxe"};
  EXPECT_EQ(Zippath(run), Join(admitted));
  const auto values = ParseValues(run.out);
  const std::map<std::string, std::string> required = {
      {"ext_good", "good.kxe"},   {"ext_crlf", "crlf.kxe"}, {"ext_link", "link"},
      {"ext_utf16", "utf16.kxe"}, {"ext_none", "error"},    {"ext_second", "error"},
      {"ext_writable", "error"}};
  for (const auto& [module, value] : required) {
    auto it = values.find(module);
    EXPECT_TRUE(it != values.end() && it->second == value) << module << "\n" << Describe(run);
  }

  // One warning per refused archive, in the order of the folder's listing.
  std::map<std::string, std::string> byName;
  // The map sorts by full path, which gives the order of the listing, for example bad.kxe,
  // dirver.kxe, empty.kxe. Files that are admitted or never considered add nothing, so a surplus
  // warning about one of them fails the comparison.
  for (const Item& item : items)
    if (!item.warning.empty() && item.warning != "-") byName[ext + "/" + item.name] = item.warning;
  std::vector<std::string> warnings;
  for (const auto& kv : byName) warnings.push_back(kv.second);
  EXPECT_EQ(LogTexts(agent, "Warning"), warnings);

  const std::vector<std::string> traces = LogTexts(agent, "Trace");
  EXPECT_TRUE(Contains(traces, "zipFilespec: " + ext + "/*.kxe")) << Join(traces);
  for (const std::string& p : admitted)
    EXPECT_TRUE(Contains(traces, "Adding extension file '" + p + "' to the search path.")) << p;
  EXPECT_TRUE(Contains(traces, "app.lua.zippath '" + Join(admitted) + "' ")) << Join(traces);
}

// The folder is resolved against the bin directory (never the working
// directory), without environment expansion, and joins as the last entry.
TEST(agent_SearchPath, ExtensionFolderResolution) {
  const AgentBin agent;
  const std::string bin = agent.bin(), root = agent.root();
  MakeArchive(bin + "/ext/e.kxe", "m", "e");
  Write(bin + "/ext/e.kxe.version", kGoodVersion);
  MakeArchive(root + "/home/ext/h.kxe", "m", "h");
  Write(root + "/home/ext/h.kxe.version", kGoodVersion);
  MakeArchive(bin + "/direct.kxe", "m", "direct");  // no version file, never checked
  fs::permissions(bin + "/direct.kxe", fs::perms(0666));
  Write(bin + "/afile", "x");
  // Exists so that resolving against the working directory would find a folder and give a
  // different file specification, instead of failing unnoticed.
  fs::create_directories(root + "/ext");  // the working directory's, never used
  WriteProbe(agent);

  KxaTesting::ProcessOptions options;
  options.workingDirectory = root;
  options.setEnv = {{"HOME", root + "/home"}, {"KXA_SP_EXT", bin + "/ext"}};
  struct Case {
    std::vector<std::string> args;
    std::string filespec;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"-e", "ext"}, bin + "/ext/*.kxe", {bin + "/ext/e.kxe"}},
      {{"-e", "ext/"}, bin + "/ext/*.kxe", {bin + "/ext/e.kxe"}},
      {{"-e", "./lib/../ext"}, bin + "/ext/*.kxe", {bin + "/ext/e.kxe"}},
      {{"-e", bin + "/ext"}, bin + "/ext/*.kxe", {bin + "/ext/e.kxe"}},
      {{"-e", "~/ext"}, root + "/home/ext/*.kxe", {root + "/home/ext/h.kxe"}},
      {{"-e", "$KXA_SP_EXT"}, "", {}},
      {{"-e", "missing"}, "", {}},
      {{"-e", "afile"}, "", {}},
      {{"-z", "direct.kxe", "-e", "ext"},
       "direct.kxe;" + bin + "/ext/*.kxe",
       {bin + "/direct.kxe", bin + "/ext/e.kxe"}},
      {{"-z", "direct.kxe", "-e", "missing"}, "direct.kxe", {bin + "/direct.kxe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    std::vector<std::string> args = {"-t", "Appl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const AgentRun run = RunOk(agent, args, options);
    EXPECT_EQ(Zippath(run), c.expected.empty() ? "nil" : Join(c.expected));
    EXPECT_EQ(LogTexts(agent, "Warning"), std::vector<std::string>{});
    const std::vector<std::string> traces = LogTexts(agent, "Trace");
    EXPECT_TRUE(Contains(traces, "zipFilespec: " + c.filespec)) << Join(traces);
  }
}

// A file found through a wildcard entry of zippath goes through the same
// checks as an extension; the same file named directly is taken as it is.
TEST(agent_SearchPath, WildcardEntriesAreCheckedDirectOnesAreNot) {
  const AgentBin agent;
  const std::string lib = agent.bin() + "/lib";
  MakeArchive(lib + "/a.zip", "m", "a");
  Write(lib + "/a.zip.version", kGoodVersion);
  MakeArchive(lib + "/b.zip", "m", "b");
  MakeArchive(lib + "/c.zip", "m", "c");
  Write(lib + "/c.zip.version", kGoodVersion);
  // Writable by others but not by the group, the counterpart of mode 0664 in the extension folder
  // test, so each of the two bits is tested alone.
  fs::permissions(lib + "/c.zip", fs::perms(0646));
  WriteProbe(agent);

  AgentRun run = RunOk(agent, {"-z", "lib/*.zip"});
  EXPECT_EQ(Zippath(run), lib + "/a.zip");
  EXPECT_EQ(
      LogTexts(agent, "Warning"),
      (std::vector<std::string>{
          "Extension file '" + lib + "/b.zip" +
              "' does not have a corresponding '.version' file. It will not be enabled.",
          "Extension file '" + lib + "/c.zip' is writable by group or others, not enabling it"}));

  // The same three files named one by one are all accepted, in the order of the list rather than
  // by name.
  run = RunOk(agent, {"-z", "lib/b.zip;lib/c.zip;lib/a.zip"});
  EXPECT_EQ(Zippath(run), lib + "/b.zip;" + lib + "/c.zip;" + lib + "/a.zip");
  EXPECT_EQ(LogTexts(agent, "Warning"), std::vector<std::string>{});
}

// Root reads every file whatever its mode, so as root the program runs
// without the capabilities that allow that (setpriv, from util-linux).
TEST(agent_SearchPath, UnreadableArchiveIsLeftOut) {
  // A program started by root regains capabilities up to the bounding set, so they have to be
  // taken out of that set to stay away from the agent.
  const char* kDropDac = "--bounding-set=-dac_override,-dac_read_search";
  const bool root = geteuid() == 0;
  if (root) {
    // Tries the drop on a harmless command first, since it may not be permitted, for example in a
    // container. Skipping then keeps the test from failing for a reason outside the agent.
    const auto probe = KxaTesting::RunProcess("/usr/bin/setpriv", {kDropDac, "/bin/true"});
    if (!probe.exited || probe.exitCode != 0)
      GTEST_SKIP() << "running as root, and setpriv cannot drop CAP_DAC_OVERRIDE here: every file "
                      "is readable";
  }
  const AgentBin agent;
  const std::string lib = agent.bin() + "/lib";
  MakeArchive(lib + "/a.zip", "m", "a");
  MakeArchive(lib + "/b.zip", "m", "b");
  fs::permissions(lib + "/a.zip", fs::perms(0));
  WriteProbe(agent);
  // Direct entries skip the version check, so the missing version files bring no warnings of their
  // own and the unreadable file is the one thing left to report.
  const std::vector<std::string> args = {"-z", "lib/a.zip;lib/b.zip"};
  // Done by hand because RunOk, which normally removes the old log, cannot start the agent through
  // setpriv.
  fs::remove(agent.DefaultWorkdir() + "/kx_agent.log");
  AgentRun run;
  if (root) {
    // setpriv takes its own option first, then the program to start, then that program's
    // arguments.
    std::vector<std::string> all = {kDropDac, agent.exe()};
    all.insert(all.end(), args.begin(), args.end());
    run = AgentBin::RunAs("/usr/bin/setpriv", all);
  } else {
    run = agent.Run(args);
  }
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  EXPECT_EQ(Zippath(run), lib + "/b.zip");
  EXPECT_EQ(LogTexts(agent, "Warning"),
            std::vector<std::string>{"Extension file '" + lib + "/a.zip' isn't readable"});
}

}  // namespace
