// Two threads rewriting "health_state" 10,000 times each while another process reads it
// the whole time: every read the other process makes is one complete record.
#include "hc_host_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "testing/small_fs.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

using namespace hc_test;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kWritesPerThread = 10000;

// The writer syncs every file it writes (fdatasync). On a disk that would make 20,000
// writes take minutes; on a memory file system it costs nothing, so the test runs on a
// tmpfs of its own when it may mount one (root), otherwise in a folder under /dev/shm.
class StateDir {
 public:
  StateDir() {
    m_fs = std::make_unique<KxaTesting::SmallFileSystem>();
    if (m_fs->available()) {
      m_path = m_fs->path();
      return;
    }
    m_fs.reset();
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string tmpl = "/dev/shm/hc_writers.XXXXXX";
      if (mkdtemp(&tmpl[0]) != nullptr) m_shm = tmpl;
    }
    m_path = m_shm.empty() ? "" : m_shm;
  }
  ~StateDir() {
    std::error_code ec;
    if (!m_shm.empty()) std::filesystem::remove_all(m_shm, ec);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::unique_ptr<KxaTesting::SmallFileSystem> m_fs;
  std::string m_shm;
  std::string m_path;
};

class hc_state_writers : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHost();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_oldCwd = cwd;
    m_dir = std::make_unique<StateDir>();
    if (m_dir->path().empty()) {
      GTEST_SKIP() << "neither a tmpfs of our own nor /dev/shm";
    }
    ASSERT_EQ(chdir(m_dir->path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
    m_dir.reset();
  }
  std::string m_oldCwd;
  std::unique_ptr<StateDir> m_dir;
};

}  // namespace

TEST_F(hc_state_writers, ReaderProcessNeverSeesATornFile) {
  // Category 0 connected, category 1 disconnected; both stay so. The writers toggle
  // fail-open bits 0 and 1, so every write changes the record.
  WriteBytes("health_state", {2, 0, 0, 0, 1, 2, 0, 0, 0, 0});
  HCEngine engine;
  engine.WritePersistantStates();
  ASSERT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 2, 0, 0, 0, 0}));

  KxaTesting::ProcessOptions options;
  options.workingDirectory = m_dir->path();
  KxaTesting::AddSanitizerOptions(options);
  KxaTesting::Process reader(HC_STATE_READER, {"1", "2", "3"}, options);
  ASSERT_TRUE(reader.WaitForOutput("ready"));

  ClearLogs();
  std::vector<std::thread> writers;
  for (uint32_t service = 0; service < 2; ++service)
    writers.emplace_back([&engine, service] {
      for (int i = 0; i < kWritesPerThread; ++i)
        engine.UpdateServiceFailOpenState(service, i % 2 == 0);
    });
  for (auto& w : writers) w.join();
  reader.Signal(SIGTERM);
  const KxaTesting::ProcessResult result = reader.Wait();

  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitCode, 0);
  unsigned long long reads = 0, torn = 0, missing = 0;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "ready\nreads=%llu torn=%llu missing=%llu", &reads,
                        &torn, &missing),
            3)
      << result.out;
  const size_t writes = CountLogs("[HealthCheck] Write services fail-oepn state: ");
  std::printf("reads %llu, writes %zu, torn reads %llu, missing file %llu\n", reads, writes, torn,
              missing);
  EXPECT_EQ(torn, 0u) << result.err;
  EXPECT_EQ(missing, 0u);
  EXPECT_GT(reads, 1u);
  // Every change was a write, and each one reached the file.
  EXPECT_EQ(writes, 2u * kWritesPerThread);
  EXPECT_EQ(engine.GetFailOpenStates(), 0u);
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(ListCwd(), (std::vector<std::string>{"health_state"}));
}
