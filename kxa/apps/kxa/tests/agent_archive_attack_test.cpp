// A local user (uid 65534) against the archive search path: it owns or may
// write a folder that a wildcard entry or the extension folder names, or a
// folder that a trusted link passes through, and swaps an archive for its own
// after the agent checked it (at the moment the agent opens the version file,
// or all the time). Its archive holds modules that, run as root, write a
// marker file: the application module kx_agent and the module ext the
// application requires. Root must never run them. The same for a plugin
// package swapped after its check, whose contents would land in bin.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/attacker.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;

namespace fs = std::filesystem;

namespace {

const char kVersion[] = "version: 11.0.0-2580\n";

void MakeZip(const std::string& path, const std::vector<std::string>& nameAndText) {
  std::vector<std::string> args = {KXA_MAKE_ZIP_PY, path};
  args.insert(args.end(), nameAndText.begin(), nameAndText.end());
  const KxaTesting::ProcessResult r = KxaTesting::RunProcess(KXA_PYTHON3, args);
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
  fs::permissions(path, fs::perms(0644));
}

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(KxaTesting::WriteFile(path, text)) << path;
  fs::permissions(path, fs::perms(0644));
}

// The scene: the application (bin/kx_agent.lua) prints "ext=" and what
// requiring ext gives; root's trusted archive (0644 in a root folder) has ext
// returning "good"; the attacker's archive (its own file) has ext and
// kx_agent, both writing the marker.
class Scene {
 public:
  Scene() {
    const std::string marker = agent.root() + "/marker";
    const std::string pwn =
        "local f = io.open('" + marker + "', 'w') if f then f:write('root ran it') f:close() end\n";
    agent.WriteModule("kx_agent",
                      "local M = {}\n"
                      "function M.main()\n"
                      "  local ok, v = pcall(require, 'ext')\n"
                      "  print('ext=' .. (ok and tostring(v) or 'error'))\n"
                      "  return 0\n"
                      "end\n"
                      "return M\n");
    fs::create_directories(agent.root() + "/trusted");
    MakeZip(good, {"ext.lua", "return 'good'\n"});
    evilText = {"ext.lua", pwn + "return 'evil'\n", "kx_agent.lua",
                pwn + "return {main = function() print('ext=evil') return 0 end}\n"};
  }

  // The attacker's archive at path, owned by the attacker.
  void MakeEvil(const std::string& path) const {
    MakeZip(path, evilText);
    KxaTesting::GiveToAttacker(path);
  }

  // Root's folder ext holds a.kxe (with its version file), a link to the
  // attacker's link att/a.kxe, which leads to root's good archive; the
  // attacker's own archive waits beside it as att/evil.
  void LinkThroughAttackersFolder(const std::string& ext, const std::string& att) const {
    KxaTesting::MakeAttackerDir(att);
    fs::create_symlink(good, att + "/a.kxe");
    KxaTesting::GiveToAttacker(att + "/a.kxe");
    MakeEvil(att + "/evil");
    fs::create_directories(ext);
    fs::create_symlink(att + "/a.kxe", ext + "/a.kxe");
    Write(ext + "/a.kxe.version", kVersion);
  }

  bool RootRanAttackerCode() const { return fs::exists(agent.root() + "/marker"); }

  AgentRun Run(const std::vector<std::string>& args) const {
    fs::remove(agent.DefaultWorkdir() + "/kx_agent.log");
    return agent.Run(args);
  }

  std::vector<std::string> Warnings() const {
    std::vector<std::string> texts;
    for (const AgentTest::LogLine& line : agent.ReadLog())
      if (line.level == "Warning") texts.push_back(line.text);
    return texts;
  }

  AgentBin agent;
  const std::string good = agent.root() + "/trusted/good.kxe";
  std::vector<std::string> evilText;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// A folder the attacker may change is refused as a whole, with a warning that
// says why, before anything in it is opened. The attacker's link to root's
// archive passes every check of the file; its version file is the attacker's
// own; when the agent opens that, the attacker swaps its archive in.
TEST(agent_ArchiveAttack, FolderOthersMayChangeIsRefused) {
  KXA_SKIP_UNLESS_ATTACKER();
  struct Case {
    const char* what;
    mode_t mode;      // of a folder root owns; 0: the attacker's own folder (0755)
    gid_t group;      // its group
    bool viaZippath;  // -z "<folder>/*.kxe" rather than -e <folder>
    std::string reason;
  };
  const std::string others = "is writable by group or others";
  const Case cases[] = {
      {"the attacker's folder", 0, 0, false,
       "is owned by user 65534, neither root nor the agent's own user"},
      {"the attacker's folder, wildcard entry", 0, 0, true,
       "is owned by user 65534, neither root nor the agent's own user"},
      {"writable by others", 0777, 0, false, others},
      {"sticky, like /tmp", 01777, 0, false, others},
      {"sticky, like /tmp, wildcard entry", 01777, 0, true, others},
      {"writable by the attacker's group", 0775, KxaTesting::kAttackerGid, false, others},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const std::string dir = scene.agent.root() + "/shared";
    if (c.mode == 0) {
      KxaTesting::MakeAttackerDir(dir);
    } else {
      KxaTesting::MakeAttackerDir(scene.agent.root() + "/unused");  // makes the tree searchable
      fs::create_directories(dir);
      ASSERT_EQ(chown(dir.c_str(), 0, c.group), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    }
    // What the attacker puts there (made here, then handed over).
    fs::create_symlink(scene.good, dir + "/a.kxe");
    KxaTesting::GiveToAttacker(dir + "/a.kxe");
    Write(dir + "/a.kxe.version", kVersion);
    KxaTesting::GiveToAttacker(dir + "/a.kxe.version");
    scene.MakeEvil(dir + "/evil");

    KxaTesting::Flipper flipper(
        {"on-open", dir + "/a.kxe.version", dir + "/a.kxe", dir + "/evil", "20"});
    const AgentRun run = c.viaZippath ? scene.Run({"-z", dir + "/*.kxe"}) : scene.Run({"-e", dir});
    flipper.Stop();
    EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    EXPECT_FALSE(scene.RootRanAttackerCode()) << Describe(run);
    EXPECT_NE(run.out.find("ext=error"), std::string::npos) << Describe(run);
    EXPECT_EQ(scene.Warnings(), std::vector<std::string>{"Extension folder '" + dir + "' " +
                                                         c.reason + ", not enabling its archives"});
  }
}

// Root's own extension folder holds a link to an archive that passes through
// the attacker's folder to root's archive (a trusted archive reached through
// a link in a root folder): it is admitted and loaded. When the agent opens
// the version file, the attacker points its part of the link at its own
// archive; the agent still reads the archive it checked.
TEST(agent_ArchiveAttack, LinkRepointedAfterTheCheckIsNotFollowed) {
  KXA_SKIP_UNLESS_ATTACKER();
  Scene scene;
  const std::string ext = scene.agent.root() + "/ext", att = scene.agent.root() + "/att";
  scene.LinkThroughAttackersFolder(ext, att);

  KxaTesting::Flipper flipper(
      {"on-open", ext + "/a.kxe.version", att + "/a.kxe", att + "/evil", "20"});
  const AgentRun run = scene.Run({"-e", ext});
  flipper.process().WaitForOutput("swapped", 10000);  // it may lag behind a quick run
  const KxaTesting::ProcessResult flips = flipper.Stop();
  EXPECT_NE(flips.out.find("swapped"), std::string::npos)
      << "the attacker never got to swap: " << flips.out;
  EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  EXPECT_FALSE(scene.RootRanAttackerCode()) << Describe(run);
  EXPECT_NE(run.out.find("ext=good"), std::string::npos) << Describe(run);
  EXPECT_EQ(scene.Warnings(), std::vector<std::string>{});
}

// The same link swapped back and forth all the time, through whole runs
// (a wildcard entry of -z): each run admits root's archive and loads it, or
// finds the attacker's at the check and refuses it; never anything else.
TEST(agent_ArchiveAttack, LinkFlippedAllTheTimeNeverLoadsTheAttackersArchive) {
  KXA_SKIP_UNLESS_ATTACKER();
  Scene scene;
  const std::string ext = scene.agent.root() + "/ext", att = scene.agent.root() + "/att";
  scene.LinkThroughAttackersFolder(ext, att);
  const std::string refusal =
      "Extension file '" + ext +
      "/a.kxe' is owned by user 65534, neither root nor the agent's own user, not enabling it";

  KxaTesting::Flipper flipper({"exchange", att + "/a.kxe", att + "/evil", "120"});
  int good = 0, refused = 0;
  for (int i = 0; i < 30 && !scene.RootRanAttackerCode(); ++i) {
    const AgentRun run = scene.Run({"-z", ext + "/*.kxe"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    const std::vector<std::string> warnings = scene.Warnings();
    if (run.out.find("ext=good") != std::string::npos && warnings.empty()) {
      ++good;
    } else if (run.out.find("ext=error") != std::string::npos &&
               warnings == std::vector<std::string>{refusal}) {
      ++refused;
    } else {
      ADD_FAILURE() << "run " << i << ": " << Describe(run) << Joined(warnings);
    }
  }
  flipper.Stop();
  EXPECT_FALSE(scene.RootRanAttackerCode());
  std::printf("[ figures ] %d runs loaded root's archive, %d refused the attacker's\n", good,
              refused);
}

// A plugin package in root's bin folder is a link to a package that passes
// through the attacker's folder to root's own package (a trusted package
// reached through a link). When the agent opens it, the attacker points its
// part of the link at its own package, which would put an application module
// of its own into bin. The agent unpacks the package it checked. (The window
// of the old reopening was short: the attack is tried several times.)
TEST(agent_ArchiveAttack, PluginPackageSwappedAfterItsCheckIsNotUnpacked) {
  KXA_SKIP_UNLESS_ATTACKER();
  // The same number of entries in both, so that nothing but the contents tell them apart.
  const int kEntries = 200;
  for (int attempt = 0; attempt < 12 && !HasFailure(); ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Scene scene;
    const std::string bin = scene.agent.bin(), att = scene.agent.root() + "/att";
    const std::string trusted = scene.agent.root() + "/trusted/sample.kxp";
    std::vector<std::string> goodItems, evilItems;
    for (int i = 0; i < kEntries - 1; ++i) {
      const std::string name = "plugin/f" + std::to_string(i) + ".txt";
      goodItems.insert(goodItems.end(), {name, "root's"});
      evilItems.insert(evilItems.end(), {name, "attacker's"});
    }
    goodItems.insert(goodItems.end(), {"plugin/note.txt", "root's package"});
    evilItems.insert(evilItems.end(), {"kx_agent.lua", scene.evilText[3]});
    MakeZip(trusted, goodItems);
    KxaTesting::MakeAttackerDir(att);
    fs::create_symlink(trusted, att + "/sample.kxp");
    KxaTesting::GiveToAttacker(att + "/sample.kxp");
    MakeZip(att + "/evil", evilItems);
    KxaTesting::GiveToAttacker(att + "/evil");
    fs::create_symlink(att + "/sample.kxp", bin + "/Plugin-Sample-Linux-11.0.0-2580.x86_64.kxp");
    const std::string app = KxaTesting::ReadFile(bin + "/kx_agent.lua");

    KxaTesting::Flipper flipper({"on-open", trusted, att + "/sample.kxp", att + "/evil", "20"});
    const AgentRun run = scene.Run({"-i"});
    flipper.process().WaitForOutput("swapped", 10000);
    const KxaTesting::ProcessResult flips = flipper.Stop();
    EXPECT_NE(flips.out.find("swapped"), std::string::npos)
        << "the attacker never got to swap: " << flips.out;
    EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    EXPECT_FALSE(scene.RootRanAttackerCode()) << Describe(run);
    EXPECT_EQ(KxaTesting::ReadFile(bin + "/kx_agent.lua"), app);
    EXPECT_EQ(KxaTesting::ReadFile(bin + "/plugin/note.txt"), "root's package");
    EXPECT_EQ(KxaTesting::ReadFile(bin + "/plugin/f0.txt"), "root's");
    EXPECT_EQ(scene.Warnings(), std::vector<std::string>{});
  }
}

// Unzip's own refusal of a package names the package, not the descriptor it
// read the package through.
TEST(agent_ArchiveAttack, RefusedPackageIsNamedInTheWarning) {
  Scene scene;
  const std::string package = scene.agent.bin() + "/Plugin-Sample-Linux-11.0.0-2580.x86_64.kxp";
  Write(package, "not a ZIP archive");
  const AgentRun run = scene.Run({"-i"});
  EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  EXPECT_EQ(scene.Warnings(), std::vector<std::string>{"Unzip: cannot read archive '" + package +
                                                       "' (missing, corrupt or truncated)"});
}

}  // namespace
