// The state file "health_state": bytes written, the reader's variants, atomic replacement.
#include "hc_host_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

using namespace hc_test;

namespace {

using Bytes = std::vector<unsigned char>;

class hc_state_file : public TempDirTest {};

// One file content and the states the reader must take from it; present tells a missing file from
// an empty one, for which the reader does write its log lines.
struct ReadCase {
  const char* name;
  bool present;
  Bytes bytes;
  uint8_t state0;
  uint8_t state1;
};

// Found by GoogleTest through argument-dependent lookup, so that failures show the case name
// instead of a byte dump.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class hc_state_read : public TempDirTest, public ::testing::WithParamInterface<ReadCase> {};

}  // namespace

// The constructor reads the file: a 4-byte little-endian count, that many state bytes, then the
// fail-open word. States are taken when the whole run is there, whatever follows it; otherwise
// both categories stay 0.
TEST_P(hc_state_read, TakesStatesOnlyFromCompleteRuns) {
  const ReadCase& c = GetParam();
  if (c.present) WriteBytes("health_state", c.bytes);
  HCEngine engine;
  EXPECT_EQ(engine.GetHealthState(0), c.state0);
  EXPECT_EQ(engine.GetHealthState(1), c.state1);
  EXPECT_EQ(engine.GetFailOpenStates(), 0u);  // never restored
  char line[128];
  snprintf(
      line, sizeof line,
      "[kx_am/7] | [HealthCheck] Read health state for category[0]=0x%02X | hc_engine:", c.state0);
  EXPECT_EQ(CountLogs(line), c.present ? 1u : 0u);
  snprintf(line, sizeof line, "[HealthCheck] Read health state for category[1]=0x%02X", c.state1);
  EXPECT_EQ(CountLogs(line), c.present ? 1u : 0u);
  // The next write is always the 10-byte record, category 1 carried over.
  engine.WritePersistantStates();
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, c.state0, c.state1, 0, 0, 0, 0}));
}

// CountFive holds 4 + 5 + 4 = 13 bytes, of which the first two states are used. ShorterThanCount
// announces 3 states with 2 present, so even those 2 are refused. CountOne has a complete run of
// one, which leaves category 1 at 0.
INSTANTIATE_TEST_SUITE_P(
    hc_cases, hc_state_read,
    ::testing::Values(
        ReadCase{"NoFile", false, {}, 0, 0}, ReadCase{"Empty", true, {}, 0, 0},
        ReadCase{"ThreeBytes", true, {2, 0, 0}, 0, 0},
        ReadCase{"Usual", true, {2, 0, 0, 0, 1, 2, 0, 0, 0, 0}, 1, 2},
        ReadCase{"WordNotRestored", true, {2, 0, 0, 0, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 1},
        ReadCase{"WithoutWord", true, {2, 0, 0, 0, 1, 1}, 1, 1},
        ReadCase{"CountOne", true, {1, 0, 0, 0, 2}, 2, 0},
        ReadCase{"CountZero", true, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        ReadCase{"CountFive", true, {5, 0, 0, 0, 1, 2, 9, 9, 9, 4, 0, 0, 0}, 1, 2},
        ReadCase{"ShorterThanCount", true, {3, 0, 0, 0, 1, 2}, 0, 0},
        ReadCase{"OneOfTwoStates", true, {2, 0, 0, 0, 1}, 0, 0},
        ReadCase{"HugeCount", true, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 0, 0, 0, 0}, 0, 0},
        ReadCase{"OddValueTaken", true, {2, 0, 0, 0, 7, 9, 0, 0, 0, 0}, 7, 9}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(hc_state_file, FailOpenChangeWritesWord) {
  WriteBytes("health_state", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  HCEngine engine;
  ClearLogs();
  engine.UpdateServiceFailOpenState(3, true);
  EXPECT_EQ(engine.GetFailOpenStates(), 8u);
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 0, 8, 0, 0, 0}));
  EXPECT_EQ(
      CountLogs(
          "[kx_am/7] | [HealthCheck] Update service failopen state to 0x00000008 | hc_engine:"),
      1u);
  EXPECT_EQ(
      CountLogs("[kx_am/7] | [HealthCheck] Write health state for category[0]=0x01 | hc_engine:"),
      1u);
  // The record is stored whole, so both categories are logged although the word alone has changed.
  EXPECT_EQ(CountLogs("[HealthCheck] Write health state for category[1]=0x00"), 1u);
  EXPECT_EQ(
      CountLogs(
          "[kx_am/7] | [HealthCheck] Write services fail-oepn state: 0x00000008 | hc_engine:"),
      1u);

  // No change of the word: no line and no file.
  ASSERT_EQ(unlink("health_state"), 0);
  ClearLogs();
  engine.UpdateServiceFailOpenState(35, true);  // bit 3 again
  engine.UpdateServiceFailOpenState(4, false);  // already clear
  EXPECT_FALSE(FileExists("health_state"));
  EXPECT_TRUE(Logs().empty());

  // Bit 31 makes the word 0x80000008, then clearing bit 3 leaves 0x80000000, whose top byte 0x80
  // is the last in the file.
  engine.UpdateServiceFailOpenState(31, true);
  engine.UpdateServiceFailOpenState(3, false);
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0x80}));
}

TEST_F(hc_state_file, UnwritableFileIsNotReported) {
  HCEngine engine;
  ASSERT_EQ(mkdir("health_state", 0755), 0);  // rename onto a directory fails
  ClearLogs();
  engine.UpdateServiceFailOpenState(1, true);
  // The change holds in memory although it could not be stored; the later write for service 2
  // therefore carries both bits, 2 + 4 = 6.
  EXPECT_EQ(engine.GetFailOpenStates(), 2u);
  EXPECT_EQ(CountLogs("Write health state"), 0u);
  EXPECT_EQ(ListCwd(), (std::vector<std::string>{"health_state"}));  // no temporary left
  ASSERT_EQ(rmdir("health_state"), 0);
  engine.UpdateServiceFailOpenState(2, true);  // the next occasion tries again
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 0, 0, 6, 0, 0, 0}));
}

TEST_F(hc_state_file, ConcurrentWritersNeverTearTheFile) {
  HCEngine engine;
  // The file must exist before the reader starts, since the reader counts anything but a 10-byte
  // record as bad.
  engine.WritePersistantStates();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      const Bytes b = ReadBytes("health_state");
      if (b.size() != 10 || b[0] != 2 || b[1] != 0 || b[2] != 0 || b[3] != 0) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (uint32_t service = 0; service < 4; ++service)
    writers.emplace_back([&engine, service] {
      for (int i = 0; i < 25; ++i) {
        engine.UpdateServiceFailOpenState(service, true);
        // Off again in rounds 0 to 23 and left on in round 24, so the file is rewritten many times
        // and the word ends with bits 0 to 3 set, 0xF.
        engine.UpdateServiceFailOpenState(service, i == 24);
      }
    });
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so the reader keeps reading while they replace the file.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(engine.GetFailOpenStates(), 0xFu);
  // The last writer stored the final word.
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 0, 0, 0xF, 0, 0, 0}));
  EXPECT_EQ(ListCwd(), (std::vector<std::string>{"health_state"}));
}

TEST_F(hc_state_file, DestructionRewritesUnchangedFile) {
  // These 13 bytes end in a word that is not restored; the engine's own word starts at 0, so the
  // destructor's 10-byte record differs from this file though no state has changed.
  WriteBytes("health_state", {5, 0, 0, 0, 1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF});
  { HCEngine engine; }
  EXPECT_EQ(ReadBytes("health_state"), (Bytes{2, 0, 0, 0, 1, 2, 0, 0, 0, 0}));
  struct stat st;
  ASSERT_EQ(stat("health_state", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}
