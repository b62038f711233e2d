// Plugin substitution in path lists, the install root and path normalisation.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/plugins/path_lists.h"
#include "testing/temp_dir.h"

namespace {

// Checks the functions that turn path texts into the agent's final paths. ExpandPathPlugins and
// InstallRoot run over tables whose rows carry a label that is printed when the row fails.
// NormalisedPath also depends on the process, so its tests enter a temporary directory through
// InDirectory or read HOME, and build the expected texts from what they find there. Answers are
// compared as UTF-8 bytes.
struct ExpandCase {
  const char* what;
  const char* path;
  const char* plugins;
  const char* expected;
};

// The rows follow one rule: an entry is written once per plugin, with @ replaced, and a separator
// goes before an outcome only when some text is already there. For "a;@" with plugins ",am" the
// result grows from "a" to "a;a", the empty outcome makes it "a;a;", and am makes it "a;a;;am". An
// empty outcome at the very start therefore vanishes. Separators and commas at the end add
// nothing, and an empty plugin list leaves the path unchanged.
const ExpandCase kExpandCases[] = {
    {"the documented example", "a/@.zip;b.zip", "am,fw", "a/am.zip;a/fw.zip;b.zip;b.zip"},
    {"no plugins: unchanged, @ kept", "a/@.zip;;b.zip;", "", "a/@.zip;;b.zip;"},
    {"no plugins, empty path", "", "", ""},
    {"one plugin", "lib/@/?.lua", "am", "lib/am/?.lua"},
    {"leading ; : the empty first outcome vanishes", ";a/@.zip", "am,fw", "a/am.zip;a/fw.zip"},
    {"leading ; before an entry without @", ";b.zip", "am", "b.zip"},
    {"only separators at the start", ";;a@", "am", "aam"},
    {"adjacent ;; after text: empty entries stay", "a@;;b@", "am", "aam;;bam"},
    {"adjacent ;; with two plugins: one empty outcome each", "a@;;b@", "am,fw",
     "aam;afw;;;bam;bfw"},
    {"trailing ; yields nothing", "a@;", "am", "aam"},
    {"trailing ;; yields nothing", "a@;;", "am,fw", "aam;afw"},
    {"only a separator", ";", "am", ""},
    {"leading empty plugin name", "a/@.zip", ",am", "a/.zip;a/am.zip"},
    {"trailing empty plugin name yields nothing", "a/@.zip", "am,", "a/am.zip"},
    {"empty plugin name in the middle", "x@y", "am,,fw", "xamy;xy;xfwy"},
    {"empty plugin on an entry that is only @: vanishes first", "@;z", ",am", "am;z;z"},
    {"empty outcome after text: two adjacent separators", "a;@", ",am", "a;a;;am"},
    {"entry without @ is repeated per plugin", "b.zip", "am,fw,av", "b.zip;b.zip;b.zip"},
    {"several @ in one entry", "@/lib@/@.zip", "am,fw", "am/libam/am.zip;fw/libfw/fw.zip"},
    {"@ in plugin names is not substituted again", "x@", "a@b", "xa@b"},
    {"empty path with plugins", "", "am,fw", ""},
    {"blanks are not trimmed", " a@ ; b ", " am ", " a am  ; b "},
    {"non-ASCII names", "p/@.zip", "\xc3\xa9t\xc3\xa9", "p/\xc3\xa9t\xc3\xa9.zip"},
};

TEST(agent_unit_expand_path_plugins, Table) {
  for (const ExpandCase& c : kExpandCases) {
    const wxString got =
        ExpandPathPlugins(wxString::FromUTF8(c.path), wxString::FromUTF8(c.plugins));
    EXPECT_EQ(std::string(got.utf8_str()), c.expected)
        << c.what << ": path \"" << c.path << "\", plugins \"" << c.plugins << "\"";
  }
}

struct RootCase {
  const char* what;
  const char* binDir;
  const char* expected;
};

// The vendor's name is looked for anywhere in the parent of the given directory. When it is there
// the answer is the whole parent, even if the match is higher up: of four components the first
// three remain. Otherwise the directory itself comes back.
const RootCase kRootCases[] = {
    {"vendor directory as the parent", "/opt/Velmora/agent", "/opt/Velmora"},
    {"no vendor: the bin directory itself", "/opt/kx_agent", "/opt/kx_agent"},
    {"vendor as part of a parent component", "/opt/MyVelmoraCorp/agent", "/opt/MyVelmoraCorp"},
    {"vendor higher up in the parent", "/Velmora/x/y/agent", "/Velmora/x/y"},
    {"vendor in the parent's first component", "/Velmora/agent", "/Velmora"},
    {"only the parent is checked, not the last component", "/opt/agent/Velmora",
     "/opt/agent/Velmora"},
    {"vendor only in the last component of a deep path", "/a/b/Velmora", "/a/b/Velmora"},
    {"one component: the directory itself", "/Velmora", "/Velmora"},
    {"one component without vendor", "/opt", "/opt"},
    {"the root directory", "/", "/"},
    {"case-sensitive: lower case", "/opt/velmora/agent", "/opt/velmora/agent"},
    {"case-sensitive: upper case", "/opt/VELMORA/agent", "/opt/VELMORA/agent"},
};

TEST(agent_unit_install_root, Table) {
  for (const RootCase& c : kRootCases) {
    EXPECT_EQ(std::string(InstallRoot(c.binDir).utf8_str()), c.expected)
        << c.what << ": " << c.binDir;
  }
}

// Empty on failure, which the destructor of InDirectory takes as having nowhere to return to.
std::string CurrentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Puts the process in a directory for the scope and goes back afterwards.
class InDirectory {
 public:
  // The old directory is read in the initialiser, before chdir changes it. A failed chdir shows
  // only through ok(), so a test has to check that before it relies on relative paths.
  explicit InDirectory(const std::string& dir) : m_previous(CurrentDir()) {
    m_ok = chdir(dir.c_str()) == 0;
  }
  ~InDirectory() {
    // A destructor cannot end the test with an assertion, and later tests would resolve relative
    // paths from the wrong directory, so the process stops here.
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0) std::abort();
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  bool ok() const { return m_ok; }

 private:
  std::string m_previous;
  bool m_ok = false;
};

std::string Norm(const std::string& path) {
  return std::string(NormalisedPath(wxString::FromUTF8(path)).utf8_str());
}

TEST(agent_unit_normalised_path, AbsoluteDotsAndRelative) {
  KxaTesting::TempDir tmp("agent_unit_norm");
  // Declared after tmp so that it is destroyed first: the process has left the directory before
  // tmp itself goes.
  InDirectory here(tmp.path());
  ASSERT_TRUE(here.ok());
  const std::string cwd = CurrentDir();  // the temporary directory as the system spells it

  // The expected text is a std::string because the relative rows are built from cwd at run time.
  // For "../kx_agent" the last component is cut off, so a cwd of "/tmp/d" gives "/tmp/kx_agent".
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/opt/kx_agent/kx_agent", "/opt/kx_agent/kx_agent"},
      {"/opt/./kx_agent/./kx_agent", "/opt/kx_agent/kx_agent"},
      {"/opt/x/../kx_agent/kx_agent", "/opt/kx_agent/kx_agent"},
      {"/opt/x/y/../../kx_agent", "/opt/kx_agent"},
      {"kx_agent", cwd + "/kx_agent"},
      {"./kx_agent", cwd + "/kx_agent"},
      {"bin/./sub/../kx_agent", cwd + "/bin/kx_agent"},
      {"../kx_agent", cwd.substr(0, cwd.rfind('/')) + "/kx_agent"},
      {"a/~/b", cwd + "/a/~/b"},  // only a leading tilde is the home directory
  };
  for (const Case& c : cases) EXPECT_EQ(Norm(c.path), c.expected) << c.path;
}

TEST(agent_unit_normalised_path, LeadingTildeIsHome) {
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') GTEST_SKIP() << "HOME is not an absolute directory";
  // Trailing slashes are dropped so that joining does not double them: "/home/u/" must lead to
  // "/home/u/kx_agent".
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  EXPECT_EQ(Norm("~/kx_agent"), h + "/kx_agent");
  EXPECT_EQ(Norm("~/a/../kx_agent"), h + "/kx_agent");
}

TEST(agent_unit_normalised_path, SymbolicLinksAreNotFollowed) {
  KxaTesting::TempDir tmp("agent_unit_norm_link");
  // The target lies two levels down on purpose. With a link to a directory directly inside tmp,
  // "link/.." would mean tmp whether or not the link was followed, and the test could not tell the
  // difference.
  const std::string real = tmp / "real/deep";
  std::filesystem::create_directories(real);
  ASSERT_EQ(symlink(real.c_str(), (tmp / "link").c_str()), 0);
  // Following the link would give <tmp>/real/kx_agent; the text is kept instead.
  EXPECT_EQ(Norm(tmp / "link/../kx_agent"), tmp / "kx_agent");
  EXPECT_EQ(Norm(tmp / "link/kx_agent"), tmp / "link/kx_agent");
}

}  // namespace
