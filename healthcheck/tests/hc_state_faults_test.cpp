// "health_state" under faults from outside: a full disk, a read-only folder, a state file
// that is a link to /dev/full, and hostile files for the reader (a count of 4 GiB over a
// file that big, a pipe in the place of the file; more in hc_state_not_regular_test).
// A write that cannot be made is dropped without a word (no line, no report to the
// caller), the engine goes on, the file already there stays as it was and no temporary
// file is left; the next occasion after the fault writes again.
#include "hc_host_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "testing/small_fs.h"

using namespace hc_test;

namespace {

using Bytes = std::vector<unsigned char>;
using Names = std::vector<std::string>;

const Bytes kPrevious{2, 0, 0, 0, 1, 2, 0, 0, 0, 0};  // connected, disconnected, no fail-open

Names Sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A working directory on a tmpfs of the test's own (root only).
class OnSmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHost();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_oldCwd = cwd;
    m_fs = std::make_unique<KxaTesting::SmallFileSystem>();
    if (!m_fs->available()) {
      GTEST_SKIP() << m_fs->reason();
    }
    ASSERT_EQ(chdir(m_fs->path().c_str()), 0);
    m_inside = true;
  }
  void TearDown() override {
    if (m_inside) {
      EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
    }
    m_fs.reset();
  }
  // Remounts the file system read-only or writable again.
  bool Remount(bool readOnly) {
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (readOnly) flags |= MS_RDONLY;
    return mount("tmpfs", m_fs->path().c_str(), "tmpfs", flags, nullptr) == 0;
  }
  std::unique_ptr<KxaTesting::SmallFileSystem> m_fs;
  std::string m_oldCwd;
  bool m_inside = false;
};

class hc_state_full_disk : public OnSmallFileSystem {};

// One occasion that must write the file, tried on a full disk.
struct Occasion {
  const char* name;
  int tries;
  // Makes the change of try i on the engine (or replaces the engine); returns nothing, as
  // the engine's operations do.
  std::function<void(std::unique_ptr<HCEngine>& engine, TestService& service, int i)> change;
  // What the engine holds after try i: category 0's state and the fail-open word.
  std::function<uint8_t(int i)> state0;
  std::function<uint32_t(int i)> word;
  // The change once there is room again, and the record it writes.
  std::function<void(std::unique_ptr<HCEngine>& engine, TestService& service)> afterRoom;
  Bytes written;
};

void PrintTo(const Occasion& o, std::ostream* os) { *os << o.name; }

class hc_state_full_disk_occasion : public OnSmallFileSystem,
                                    public ::testing::WithParamInterface<Occasion> {};

}  // namespace

TEST_P(hc_state_full_disk_occasion, DroppedQuietlyPreviousFileKept) {
  const Occasion& o = GetParam();
  WriteBytes("health_state", kPrevious);
  auto engine = std::make_unique<HCEngine>();
  TestService service;
  engine->InitHCSrvData(0, 1, &service.record, TestProbe, nullptr);
  engine->RegisterSrv(&service.record);
  engine->WritePersistantStates();  // writing works on this file system
  ASSERT_EQ(ReadBytes("health_state"), kPrevious);

  ASSERT_TRUE(m_fs->Fill());
  ClearLogs();
  int survived = 0;
  for (int i = 0; i < o.tries; ++i) {
    o.change(engine, service, i);
    const bool kept = ReadBytes("health_state") == kPrevious;
    const bool clean = Sorted(ListCwd()) == (Names{"filler", "health_state"});
    const bool state = engine->GetHealthState(0) == o.state0(i) && engine->GetHealthState(1) == 2 &&
                       engine->GetFailOpenStates() == o.word(i);
    EXPECT_TRUE(kept) << "try " << i;
    EXPECT_TRUE(clean) << "try " << i;
    EXPECT_TRUE(state) << "try " << i;
    survived += kept && clean && state;
  }
  std::printf("%s on a full disk: %d tries, %d survived\n", o.name, o.tries, survived);
  EXPECT_EQ(CountLogs("Write health state"), 0u);
  EXPECT_EQ(CountLogs("Write services fail-oepn state"), 0u);

  m_fs->Drain();
  o.afterRoom(engine, service);
  EXPECT_EQ(ReadBytes("health_state"), o.written);
  EXPECT_EQ(ListCwd(), (Names{"health_state"}));
  EXPECT_EQ(CountLogs("Write services fail-oepn state"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    hc_cases, hc_state_full_disk_occasion,
    ::testing::Values(
        // Bits 0..24 go on one after another, then off again: every call changes the word.
        Occasion{"FailOpenChange", 50,
                 [](std::unique_ptr<HCEngine>& e, TestService&, int i) {
                   e->UpdateServiceFailOpenState(static_cast<uint32_t>(i % 25), i < 25);
                 },
                 [](int) -> uint8_t { return 1; },
                 [](int i) -> uint32_t {
                   return i < 25 ? (2u << i) - 1u : ((1u << 25) - 1u) & ~((2u << (i - 25)) - 1u);
                 },
                 [](std::unique_ptr<HCEngine>& e, TestService&) {
                   e->UpdateServiceFailOpenState(5, true);
                 },
                 Bytes{2, 0, 0, 0, 1, 2, 0x20, 0, 0, 0}},
        // The service fails and recovers in turn: every pass moves category 0.
        Occasion{"CheckPass", 20,
                 [](std::unique_ptr<HCEngine>& e, TestService& s, int i) {
                   s.result = i % 2 == 1;
                   e->DoHealthCheck();
                 },
                 [](int i) -> uint8_t { return i % 2 == 1 ? 1 : 2; },
                 [](int) -> uint32_t { return 0; },
                 [](std::unique_ptr<HCEngine>& e, TestService& s) {
                   s.result = false;
                   e->DoHealthCheck();
                 },
                 Bytes{2, 0, 0, 0, 2, 2, 0, 0, 0, 0}},
        // Every engine writes the file on its way out.
        Occasion{"Destruction", 20,
                 [](std::unique_ptr<HCEngine>& e, TestService&, int) {
                   e.reset();
                   e = std::make_unique<HCEngine>();
                 },
                 [](int) -> uint8_t { return 1; }, [](int) -> uint32_t { return 0; },
                 [](std::unique_ptr<HCEngine>& e, TestService&) { e.reset(); },
                 Bytes{2, 0, 0, 0, 1, 2, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<Occasion>& info) { return std::string(info.param.name); });

TEST_F(hc_state_full_disk, EventsGoOnWhileTheFileCannotBeWritten) {
  // The host still hears of every change although none of them reaches the file.
  WriteBytes("health_state", kPrevious);
  HCEngine engine;
  TestService service;
  engine.InitHCSrvData(0, 1, &service.record, TestProbe, nullptr);
  engine.RegisterSrv(&service.record);
  ASSERT_TRUE(m_fs->Fill());
  for (int i = 0; i < 10; ++i) {
    service.result = i % 2 == 1;
    engine.DoHealthCheck();
  }
  const auto events = Events();
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].status, i % 2 == 1 ? 1 : 2) << "event " << i;
  EXPECT_EQ(ReadBytes("health_state"), kPrevious);
  EXPECT_EQ(OutstandingRecords(), 0);
}

TEST_F(hc_state_full_disk, ReadOnlyFolder) {
  WriteBytes("health_state", kPrevious);
  HCEngine engine;
  ASSERT_TRUE(Remount(true)) << std::strerror(errno);
  ClearLogs();
  const int tries = 20;
  int survived = 0;
  for (int i = 0; i < tries; ++i) {
    engine.UpdateServiceFailOpenState(7, i % 2 == 0);
    const bool ok = ReadBytes("health_state") == kPrevious &&
                    ListCwd() == (Names{"health_state"}) &&
                    engine.GetFailOpenStates() == (i % 2 == 0 ? 0x80u : 0u);
    EXPECT_TRUE(ok) << "try " << i;
    survived += ok;
  }
  std::printf("read-only folder: %d tries, %d survived\n", tries, survived);
  EXPECT_EQ(CountLogs("Write health state"), 0u);

  ASSERT_TRUE(Remount(false)) << std::strerror(errno);
  engine.UpdateServiceFailOpenState(7, true);
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 2, 0x80, 0, 0, 0}));
  EXPECT_EQ(ListCwd(), (Names{"health_state"}));
}

namespace {
class hc_state_hostile : public TempDirTest {};
}  // namespace

TEST_F(hc_state_hostile, ReadOnlyFolderWithoutRoot) {
  // The same fault through permissions, for runs without root (root writes anyway).
  WriteBytes("health_state", kPrevious);
  HCEngine engine;
  ASSERT_EQ(chmod(".", 0555), 0);
  if (access(".", W_OK) == 0) {
    EXPECT_EQ(chmod(".", 0755), 0);
    GTEST_SKIP() << "the folder stays writable for this user (root)";
  }
  ClearLogs();
  engine.UpdateServiceFailOpenState(7, true);
  EXPECT_EQ(engine.GetFailOpenStates(), 0x80u);
  EXPECT_EQ(ReadBytes("health_state"), kPrevious);
  EXPECT_EQ(ListCwd(), (Names{"health_state"}));
  EXPECT_TRUE(Logs().size() == 1u && CountLogs("Update service failopen state") == 1u);
  ASSERT_EQ(chmod(".", 0755), 0);
  engine.UpdateServiceFailOpenState(8, true);
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 2, 0x80, 1, 0, 0}));
}

TEST_F(hc_state_hostile, LinkToDevFullIsReplacedNotWrittenThrough) {
  // The writer never opens the file it replaces, so a link cannot send the record
  // anywhere else (here: into a device that is always full). The reader does not follow
  // the link: nothing is taken. The first write puts a plain file with the record in
  // place of the link and leaves the device alone.
  ASSERT_EQ(symlink("/dev/full", "health_state"), 0);
  HCEngine engine;
  EXPECT_EQ(engine.GetHealthState(0), 0);
  EXPECT_EQ(engine.GetHealthState(1), 0);
  EXPECT_EQ(CountLogs("Read health state for category[0]=0x00"), 1u);
  const int tries = 20;
  int survived = 0;
  for (int i = 0; i < tries; ++i) {
    engine.UpdateServiceFailOpenState(2, i % 2 == 0);
    struct stat st;
    const bool ok =
        lstat("health_state", &st) == 0 && S_ISREG(st.st_mode) &&
        ReadBytes("health_state") ==
            (Bytes{2, 0, 0, 0, 0, 0, static_cast<unsigned char>(i % 2 == 0 ? 4 : 0), 0, 0, 0}) &&
        ListCwd() == (Names{"health_state"});
    EXPECT_TRUE(ok) << "try " << i;
    survived += ok;
  }
  std::printf("link to /dev/full: %d tries, %d survived\n", tries, survived);
  struct stat dev;
  ASSERT_EQ(stat("/dev/full", &dev), 0);
  EXPECT_TRUE(S_ISCHR(dev.st_mode));
}

TEST_F(hc_state_hostile, CountOfFourGiBOverAFileThatBig) {
  // A count of 0xFFFFFFFF announces 4 GiB of states. The reader learns from the size
  // whether they are all there instead of reading them (the files are sparse).
  struct Case {
    off_t size;
    uint8_t state0, state1;
  };
  const off_t run = 4 + off_t{0xFFFFFFFF};
  for (const Case& c : {Case{run + 4, 1, 2}, Case{run, 1, 2}, Case{run - 1, 0, 0}}) {
    WriteBytes("health_state", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
    ASSERT_EQ(truncate("health_state", c.size), 0);
    HCEngine engine;
    EXPECT_EQ(engine.GetHealthState(0), c.state0) << "size " << c.size;
    EXPECT_EQ(engine.GetHealthState(1), c.state1) << "size " << c.size;
    EXPECT_EQ(engine.GetFailOpenStates(), 0u);
  }
  // The file is rewritten as the usual record.
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(hc_state_hostile, PipeWithoutWriterReadsAsEmpty) {
  // A pipe in the file's place that nobody writes to: the engine does not wait for a
  // writer, takes nothing and replaces the pipe with the record when it writes.
  ASSERT_EQ(mkfifo("health_state", 0600), 0);
  {
    HCEngine engine;
    EXPECT_EQ(engine.GetHealthState(0), 0);
    EXPECT_EQ(engine.GetHealthState(1), 0);
    EXPECT_EQ(CountLogs("Read health state for category[1]=0x00"), 1u);
  }
  struct stat st;
  ASSERT_EQ(lstat("health_state", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}
