// Something other than a regular file in the place of "health_state" (a pipe, also one a
// writer holds open, a folder, a device, a link), put there by whoever can write the
// host's directory: the engine starts at once, takes the states as missing and says so
// in a log line, and its first write puts a plain file in the place (a folder stays).
#include "hc_host_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "testing/attacker.h"
#include "testing/subprocess.h"

using namespace hc_test;

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kRecord{2, 0, 0, 0, 1, 2, 0, 0, 0, 0};   // connected, disconnected
const Bytes kWritten{2, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // what an engine with no states writes

// What keeps the planted thing going until the case ends: a descriptor (a pipe's write
// end) or a process of the attacker's.
struct Holder {
  int fd = -1;
  std::unique_ptr<KxaTesting::Process> writer;
  ~Holder() {
    if (fd >= 0) close(fd);
  }
};

// A pipe named "health_state" in the current folder, held open for writing, with bytes
// in it.
void HeldPipe(const char* name, const Bytes& bytes, Holder& holder) {
  ASSERT_EQ(mkfifo(name, 0600), 0);
  holder.fd = open(name, O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder.fd, 0);
  ASSERT_EQ(write(holder.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct Hostile {
  const char* name;
  bool attacker;  // played by uid 65534 in a folder it owns (needs root)
  std::function<void(Holder&)> plant;
  bool replaced;                         // the engine's write puts a regular file in its place
  std::vector<std::string> others = {};  // what else plant makes in the folder
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class hc_state_not_regular : public TempDirTest, public ::testing::WithParamInterface<Hostile> {};

}  // namespace

TEST_P(hc_state_not_regular, StartsAtOnceAndTakesStatesAsMissing) {
  const Hostile& h = GetParam();
  if (h.attacker) {
    KXA_SKIP_UNLESS_ATTACKER();
    const std::string folder = m_dir + "/attacker";
    KxaTesting::MakeAttackerDir(folder);
    ASSERT_EQ(chdir(folder.c_str()), 0);
  }
  auto holder = std::make_unique<Holder>();
  h.plant(*holder);
  if (HasFatalFailure() || IsSkipped()) return;
  ClearLogs();

  std::promise<std::unique_ptr<HCEngine>> started;
  std::future<std::unique_ptr<HCEngine>> engine = started.get_future();
  std::thread host([&started] { started.set_value(std::make_unique<HCEngine>()); });
  const bool prompt = engine.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  holder.reset();  // lets a reader that waits for the writer go on
  host.join();
  ASSERT_TRUE(prompt) << "the engine's start waited on " << h.name;

  std::unique_ptr<HCEngine> e = engine.get();
  EXPECT_EQ(e->GetHealthState(0), 0);
  EXPECT_EQ(e->GetHealthState(1), 0);
  EXPECT_EQ(CountLogs("states taken as missing"), 1u);
  e.reset();  // writes the file
  struct stat st;
  ASSERT_EQ(lstat("health_state", &st), 0);
  if (h.replaced) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadBytes("health_state"), kWritten);
  } else {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // Nothing else is touched (a link's target keeps its bytes), no temporary file is left.
  std::vector<std::string> names = h.others;
  names.push_back("health_state");
  std::sort(names.begin(), names.end());
  std::vector<std::string> left = ListCwd();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, names);
  if (FileExists("record")) {
    EXPECT_EQ(ReadBytes("record"), kRecord);
  }
}

INSTANTIATE_TEST_SUITE_P(
    hc_cases, hc_state_not_regular,
    ::testing::Values(
        Hostile{"pipe held open by a writer", false,
                [](Holder& holder) { HeldPipe("health_state", {}, holder); }, true},
        Hostile{"pipe held open with a record in it", false,
                [](Holder& holder) { HeldPipe("health_state", kRecord, holder); }, true},
        Hostile{"link to a pipe held open",
                false,
                [](Holder& holder) {
                  HeldPipe("pipe", {}, holder);
                  ASSERT_EQ(symlink("pipe", "health_state"), 0);
                },
                true,
                {"pipe"}},
        Hostile{"link to a file with a record",
                false,
                [](Holder&) {
                  WriteBytes("record", kRecord);
                  ASSERT_EQ(symlink("record", "health_state"), 0);
                },
                true,
                {"record"}},
        Hostile{"folder", false, [](Holder&) { ASSERT_EQ(mkdir("health_state", 0755), 0); }, false},
        Hostile{"device", false,
                [](Holder&) {
                  if (mknod("health_state", S_IFCHR | 0600, makedev(1, 5)) != 0)  // as /dev/zero
                    GTEST_SKIP() << "making a device needs root";
                },
                true},
        Hostile{"attacker's pipe held open by the attacker", true,
                [](Holder& holder) {
                  holder.writer = std::make_unique<KxaTesting::Process>(
                      "/usr/bin/setpriv",
                      KxaTesting::AttackerCommand("/bin/sh",
                                                  {"-c",
                                                   "mkfifo health_state && exec 3<>health_state && "
                                                   "echo ready && exec sleep 60"}));
                  ASSERT_TRUE(holder.writer->WaitForOutput("ready", 10000));
                },
                true}),
    [](const ::testing::TestParamInfo<Hostile>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });
