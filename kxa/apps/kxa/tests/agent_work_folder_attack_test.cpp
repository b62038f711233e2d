// The work folder (-w) tried as a local attacker (uid 65534) would: a folder
// that user made, a link, or a folder group or others may write, planted with
// links to root's files and an INI file, must be refused before anything in
// it is read or written; links that root left behind in its own folder are
// never followed. Root only (skipped otherwise).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/attacker.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;
using AgentTest::DomDumpModule;
using AgentTest::ModeOf;
using AgentTest::ParseValues;
using KxaTesting::ReadFile;
using KxaTesting::WriteFile;

namespace {

// An INI file that, if applied, turns full crash dumps on.
const char kPlantedIni[] = "DumpLevel=1\n";

// Root's files outside the work folder that the planted links point at: a
// root-only log to append to, a database name to create, a folder for dumps.
class Victims {
 public:
  explicit Victims(const std::string& dir) : m_dir(dir) {
    std::filesystem::create_directories(m_dir + "/diag");
    chmod(m_dir.c_str(), 0700);
    if (!WriteFile(log(), "root only\n") || chmod(log().c_str(), 0600) != 0 ||
        !WriteFile(ini(), kPlantedIni))
      throw std::runtime_error("cannot make the victims in " + m_dir);
  }
  std::string log() const { return m_dir + "/secret.log"; }
  std::string db() const { return m_dir + "/created.db"; }  // missing: must stay so
  std::string ini() const { return m_dir + "/planted.ini"; }
  std::string diag() const { return m_dir + "/diag"; }
  const std::string& dir() const { return m_dir; }

  // Every name below the folder with its contents, to compare before and after.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir)) {
      const std::string data = e.is_regular_file() ? ReadFile(e.path().string()) : "<folder>";
      // Short enough to show in a failure; a database is told by size and hash.
      files[e.path().string()] = data.size() <= 256
                                     ? data
                                     : std::to_string(data.size()) + " bytes, hash " +
                                           std::to_string(std::hash<std::string>()(data));
    }
    return files;
  }

 private:
  std::string m_dir;
};

void AsAttacker(const std::string& program, const std::vector<std::string>& args) {
  const KxaTesting::ProcessResult r = KxaTesting::RunAsAttacker(program, args);
  if (!r.exited || r.exitCode != 0)
    throw std::runtime_error(program + " as the attacker: " + Describe(r));
}

// The attacker's links in work to each of root's files, and its INI file
// (a copy of iniSource, which it may read).
void PlantAsAttacker(const std::string& work, const Victims& v, const std::string& iniSource) {
  AsAttacker("/bin/ln", {"-s", v.log(), work + "/kx_agent.log"});
  AsAttacker("/bin/ln", {"-s", v.db(), work + "/agent_events.db"});
  AsAttacker("/bin/ln", {"-s", v.diag(), work + "/diag"});
  AsAttacker("/bin/cp", {iniSource, work + "/kx_agent.ini"});
}

// A package the agent refuses (another release), so that -i writes an agent
// event (5102) to agent_events.db.
void DropRefusedPackage(const AgentBin& agent) {
  const std::string package = agent.bin() + "/Plugin-Victim-SunOS_5.11-9.9.9-1.x86_64.kxp";
  if (!WriteFile(package, "not a zip") || chmod(package.c_str(), 0644) != 0)
    throw std::runtime_error("cannot write " + package);
}

std::string MainModule() { return DomDumpModule({}, {"app.fulldump"}); }

// main printed the domain.
bool MainRan(const AgentRun& run) { return ParseValues(run.out).count("app.fulldump") != 0; }

// Folders another user made or may write, planted by that user: the agent
// refuses each before it reads or writes anything there.
TEST(agent_WorkFolderAttack, AFolderAnotherUserCanSteerIsRefused) {
  KXA_SKIP_UNLESS_ATTACKER();
  struct Case {
    const char* label;
    // Makes the work folder below root (a folder of root's, 0755) and plants it.
    std::function<std::string(const std::string& root, const Victims& v)> make;
  };
  const Case cases[] = {
      {"made by the attacker",
       [](const std::string& root, const Victims& v) {
         KxaTesting::MakeAttackerDir(root + "/att");
         AsAttacker("/bin/mkdir", {"-m", "0700", root + "/att/work"});
         PlantAsAttacker(root + "/att/work", v, root + "/planted.ini");
         return root + "/att/work";
       }},
      {"a link to root's folder",
       [](const std::string& root, const Victims& v) {
         KxaTesting::MakeAttackerDir(root + "/att");
         AsAttacker("/bin/ln", {"-s", v.dir(), root + "/att/work"});
         return root + "/att/work";
       }},
      {"root's, writable by others",
       [](const std::string& root, const Victims& v) {
         const std::string work = root + "/shared";
         mkdir(work.c_str(), 0700);
         chmod(work.c_str(), 0777);
         PlantAsAttacker(work, v, root + "/planted.ini");
         return work;
       }},
      {"root's, sticky and writable by others",
       [](const std::string& root, const Victims& v) {
         const std::string work = root + "/sticky";
         mkdir(work.c_str(), 0700);
         chmod(work.c_str(), 01777);
         PlantAsAttacker(work, v, root + "/planted.ini");
         return work;
       }},
      {"root's, writable by the attacker's group",
       [](const std::string& root, const Victims& v) {
         const std::string work = root + "/group";
         mkdir(work.c_str(), 0700);
         if (chown(work.c_str(), 0, KxaTesting::kAttackerGid) != 0)
           throw std::runtime_error("chown " + work);
         chmod(work.c_str(), 0770);
         PlantAsAttacker(work, v, root + "/planted.ini");
         return work;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentBin agent;
    chmod(agent.root().c_str(), 0755);
    const Victims victims(agent.root() + "/victims");
    ASSERT_TRUE(WriteFile(agent.root() + "/planted.ini", kPlantedIni));
    ASSERT_EQ(chmod((agent.root() + "/planted.ini").c_str(), 0644), 0);
    const std::string work = c.make(agent.root(), victims);
    agent.WriteModule("kx_agent", MainModule());
    DropRefusedPackage(agent);
    const auto before = victims.Snapshot();

    const AgentRun run = agent.Run({"-w", work, "-i"});
    EXPECT_TRUE(run.exited && run.exitCode != 0) << Describe(run);
    EXPECT_NE(run.err.find("refusing the work folder " + work + ": it "), std::string::npos)
        << Describe(run);
    EXPECT_FALSE(MainRan(run)) << Describe(run);
    EXPECT_EQ(victims.Snapshot(), before) << "root's files changed through the work folder";
  }
}

// A folder of root's, owner-only, with links root left behind: none is
// followed. The log and the event database are not written through them, the
// INI file they name is not applied, and a diag/ link is refused.
TEST(agent_WorkFolderAttack, LinksLeftInRootsOwnFolderAreNotFollowed) {
  KXA_SKIP_UNLESS_ATTACKER();
  AgentBin agent;
  const Victims victims(agent.root() + "/victims");
  const std::string work = agent.root() + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(symlink(victims.log().c_str(), (work + "/kx_agent.log").c_str()), 0);
  ASSERT_EQ(symlink(victims.db().c_str(), (work + "/agent_events.db").c_str()), 0);
  ASSERT_EQ(symlink(victims.ini().c_str(), (work + "/kx_agent.ini").c_str()), 0);
  agent.WriteModule("kx_agent", MainModule());
  DropRefusedPackage(agent);
  const auto before = victims.Snapshot();

  AgentRun run = agent.Run({"-w", work, "-i"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ASSERT_TRUE(MainRan(run)) << Describe(run);
  EXPECT_EQ(ParseValues(run.out)["app.fulldump"], "false")
      << "the INI file behind the link was applied";
  EXPECT_EQ(victims.Snapshot(), before) << "root's files changed through a link";
  // The log's lines were kept and reached standard error instead.
  EXPECT_NE(run.err.find("cannot open log file " + work + "/kx_agent.log: is a symbolic link"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" Warning Agent event 5102 not recorded"), std::string::npos) << run.err;

  // diag/ as a link is refused like the work folder.
  ASSERT_EQ(rmdir((work + "/diag").c_str()), 0) << "the run made diag/";
  ASSERT_EQ(symlink(victims.diag().c_str(), (work + "/diag").c_str()), 0);
  run = agent.Run({"-w", work});
  EXPECT_TRUE(run.exited && run.exitCode != 0) << Describe(run);
  EXPECT_NE(run.err.find("refusing the crash dump folder " + work + "/diag: it is a symbolic link"),
            std::string::npos)
      << Describe(run);
  EXPECT_FALSE(MainRan(run)) << Describe(run);
  EXPECT_EQ(victims.Snapshot(), before);
}

// The sound cases: a missing folder (given or the default) is made
// owner-only with its diag/ and used; so is a folder of root's that others
// cannot write, as it is.
TEST(agent_WorkFolderAttack, OwnFoldersAreMadeOwnerOnlyAndUsed) {
  KXA_SKIP_UNLESS_ATTACKER();
  AgentBin agent;
  agent.WriteModule("kx_agent", MainModule());
  const std::string kept = agent.root() + "/kept";
  ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
  ASSERT_EQ(chmod(kept.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(kept + "/kx_agent.ini", kPlantedIni));
  struct Case {
    std::vector<std::string> args;
    std::string work;
    int mode;
    const char* fulldump;
  };
  const Case cases[] = {
      {{}, agent.DefaultWorkdir(), 0700, "false"},
      {{"-w", agent.root() + "/new/work"}, agent.root() + "/new/work", 0700, "false"},
      {{"-w", kept}, kept, 0755, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    const AgentRun run = agent.Run(c.args);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    EXPECT_TRUE(MainRan(run));
    EXPECT_EQ(ParseValues(run.out)["app.fulldump"], c.fulldump);
    EXPECT_EQ(ModeOf(c.work), c.mode);
    EXPECT_EQ(ModeOf(c.work + "/diag"), 0700);
    EXPECT_FALSE(agent.ReadLog("kx_agent", c.work).empty());
  }
}

}  // namespace
