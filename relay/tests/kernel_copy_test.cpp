// Folder copies moved by the kernel and, across file systems where it cannot
// move them, by read and write: the same files, statuses and events either
// way, with and without a "progress" subscriber and a bandwidth limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/small_fs.h"
#include "trust_fixture.h"

namespace relaytest {
namespace {

// Copies two packages from a folder into a repository and demands the same result wherever the two
// folders lie. The test runs each case in each placement: MakeSource writes the source, Copy runs
// VURRELAY_Duplicate in a new context and gathers status, events and files into an Outcome, and
// ExpectPackageEvents walks the recorded events in order. A refused copy must leave the package
// folder empty. Runs share one fixture and are kept apart by a counter in their folder names.
constexpr long kSize = 150 * 1024 + 17;  // several pieces and a remainder

std::string Pattern(long size) {
  std::string data(static_cast<size_t>(size), '\0');
  // The sum is cut to one byte, so the data runs 3, 10, 17 and so on and wraps around;
  // neighbouring bytes always differ.
  for (long i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
  return data;
}

std::string Digest(const std::string& path) {
  const KxaTesting::ProcessResult result = RunSha256sum({path});
  EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
  // The program prints the digest as 64 hex digits followed by the file name; only the digits go
  // into the catalogue.
  return result.out.substr(0, 64);
}

// How the catalogue lists "a.zip" (b.zip, empty, is listed when a.zip is).
enum class Listing { kUnlisted, kListed, kSourceLonger, kSourceShorter, kByteChanged };

struct Outcome {
  VURRELAY_Status status;
  std::vector<EventLog::Event> events;
  std::vector<std::string> packages;
};

class KernelCopyTest : public ::testing::Test {
 protected:
  // Writes the source in folder: a.zip (kSize bytes) and an empty b.zip.
  void MakeSource(const std::string& folder, Listing listing) {
    MakeDirs(folder);
    const std::string data = Pattern(kSize);
    WriteFile(folder + "/a.zip", data);
    WriteFile(folder + "/b.zip", "");
    std::string a = "a.zip", b = "b.zip";
    // The digest is taken while a.zip still holds the good data. Spoiling the file has to come
    // after this, or the catalogue would describe the spoilt bytes and the copy would succeed.
    if (listing != Listing::kUnlisted) {
      a += " " + std::to_string(kSize) + " " + Digest(folder + "/a.zip");
      b += " 0 " + Digest(folder + "/b.zip");
    }
    WriteFile(folder + "/catalog.txt", ProductLine(SourceProduct()) +
                                           ComponentLine(Entity(3, 4, -1, -1, -1, -1, 7), a) +
                                           ComponentLine(Entity(3, 5, -1, -1, -1, -1, 7), b));
    std::string spoilt = data;
    if (listing == Listing::kSourceLonger) spoilt += "x";
    if (listing == Listing::kSourceShorter) spoilt.pop_back();
    // Flipping one bit keeps the size, so only the digest can reveal the change; the two cases
    // above it are off by one byte in length.
    if (listing == Listing::kByteChanged) spoilt[spoilt.size() / 2] ^= 0x20;
    if (spoilt != data) WriteFile(folder + "/a.zip", spoilt);
  }

  Outcome Copy(const std::string& source, const std::string& repo, bool watched, int64_t limit) {
    Context context(repo);
    EventLog log;
    // Without "progress" the other events are still subscribed, so an unwatched run can be checked
    // for the same begin and end events as a watched one.
    for (int type = 0; type < VURRELAY_EVENT_COUNT; ++type)
      if (watched || type != VURRELAY_EVENT_PROGRESS)
        VURRELAY_SubscribeEvent(context.get(), static_cast<VURRELAY_EventType>(type),
                                EventLog::Callback, &log);
    if (limit > 0) VURRELAY_SetOption(context.get(), VURRELAY_OPTION_MAXBANDWIDTH, limit);
    const std::wstring url = W(source);
    VURRELAY_Source sources[] = {Source(url)};
    const VURRELAY_Product request = Request(SourceProduct());
    Information info;
    StderrCapture capture;
    Outcome run{VURRELAY_Duplicate(context.get(), &request, 1, sources, 1, info.out()), {}, {}};
    capture.Stop();
    run.events = log.events;
    run.packages = List(repo + "/packages");
    return run;
  }

  TempDir m_dir;
  // Built after m_dir, whose path it uses, so the order of these members matters. No test here
  // creates the folder it names.
  ConfigDirectory m_config{m_dir / "no_config"};
  int m_runs = 0;
};

// "downloadbegin", "progress" every piece when watched, "downloadend".
void ExpectPackageEvents(const std::vector<EventLog::Event>& events, size_t* at,
                         const std::string& name, uint64_t size, bool watched, uint64_t piece) {
  ASSERT_LT(*at, events.size());
  EXPECT_EQ(VURRELAY_EVENT_DOWNLOADBEGIN, events[*at].type);
  EXPECT_EQ(name, events[*at].information);
  EXPECT_EQ(size, events[*at].total);
  ++*at;
  if (watched) {
    uint64_t finished = 0;
    // The loop runs at least once, so an empty package still has one "progress" event, with 0
    // finished. For 153617 bytes in pieces of 65536 the values are 65536, 131072 and 153617; in
    // pieces of 51200 they are 51200, 102400, 153600 and 153617.
    do {
      finished = std::min(size, finished + piece);
      ASSERT_LT(*at, events.size());
      EXPECT_EQ(VURRELAY_EVENT_PROGRESS, events[*at].type) << name << " at " << finished;
      EXPECT_EQ(size, events[*at].total);
      EXPECT_EQ(finished, events[*at].finished);
      ++*at;
    } while (finished < size);
  }
  ASSERT_LT(*at, events.size());
  EXPECT_EQ(VURRELAY_EVENT_DOWNLOADEND, events[*at].type);
  EXPECT_EQ(name, events[*at].information);
  EXPECT_EQ(size, events[*at].finished);
  ++*at;
}

}  // namespace

TEST_F(KernelCopyTest, SameFilesStatusesAndEventsOnAnyFileSystem) {
  // A tmpfs of the test's own puts source or repository on another file
  // system (copy_file_range: EXDEV), so read and write copy.
  const auto other = std::make_unique<KxaTesting::SmallFileSystem>(16 * 1024 * 1024);
  const struct {
    const char* name;
    bool sourceAway, repoAway;
  } places[] = {{"one file system", false, false},
                {"source on another", true, false},
                {"repository on another", false, true}};
  const struct {
    Listing listing;
    bool watched;
    int64_t limit;  // piece: a quarter of it, at most 64 KiB
    VURRELAY_Status status;
  } cases[] = {
      {Listing::kUnlisted, false, 0, VURRELAY_STATUS_SUCCESS},
      {Listing::kUnlisted, true, 0, VURRELAY_STATUS_SUCCESS},
      {Listing::kListed, false, 0, VURRELAY_STATUS_SUCCESS},
      {Listing::kListed, true, 0, VURRELAY_STATUS_SUCCESS},
      {Listing::kListed, true, 200 * 1024, VURRELAY_STATUS_SUCCESS},
      {Listing::kUnlisted, false, 200 * 1024, VURRELAY_STATUS_SUCCESS},
      {Listing::kSourceLonger, false, 0, VURRELAY_STATUS_PACKAGE_MISMATCH},
      {Listing::kSourceLonger, true, 0, VURRELAY_STATUS_PACKAGE_MISMATCH},
      {Listing::kSourceShorter, false, 0, VURRELAY_STATUS_PACKAGE_MISMATCH},
      {Listing::kByteChanged, false, 0, VURRELAY_STATUS_PACKAGE_MISMATCH},
      {Listing::kByteChanged, true, 0, VURRELAY_STATUS_PACKAGE_MISMATCH},
  };
  bool skipped = false;
  for (const auto& place : places) {
    // Without the second file system the cases on one file system still run, and the test is
    // marked as skipped only at its end.
    if ((place.sourceAway || place.repoAway) && !other->available()) {
      skipped = true;
      continue;
    }
    for (const auto& c : cases) {
      // The counter is never reset, so each case gets an empty repository: "r1", "r2" and so on. A
      // package left by an earlier case can't pass for a copy.
      const std::string n = std::to_string(++m_runs);
      SCOPED_TRACE(std::string(place.name) + ", case " + n);
      const std::string source = place.sourceAway ? *other / ("s" + n) : m_dir / ("s" + n);
      const std::string repo = place.repoAway ? *other / ("r" + n) : m_dir / ("r" + n);
      MakeSource(source, c.listing);
      const Outcome run = Copy(source, repo, c.watched, c.limit);
      EXPECT_EQ(c.status, run.status);
      if (c.status != VURRELAY_STATUS_SUCCESS) {
        // b.zip is missing too, although nothing is wrong with it: the copy ends at the first
        // package refused.
        EXPECT_EQ(std::vector<std::string>{}, run.packages);  // no copy, no temporary file
        // The refusal comes before "downloadend".
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(VURRELAY_EVENT_DOWNLOADBEGIN, run.events.front().type);
        for (const EventLog::Event& e : run.events) EXPECT_NE(VURRELAY_EVENT_DOWNLOADEND, e.type);
        continue;
      }
      EXPECT_EQ((std::vector<std::string>{"a.zip", "b.zip"}), run.packages);
      EXPECT_EQ(Pattern(kSize), ReadFile(repo + "/packages/a.zip"));
      EXPECT_EQ("", ReadFile(repo + "/packages/b.zip"));
      const uint64_t piece = c.limit > 0 ? static_cast<uint64_t>(c.limit) / 4 : 64 * 1024;
      size_t at = 0;
      ExpectPackageEvents(run.events, &at, "a.zip", kSize, c.watched, piece);
      ExpectPackageEvents(run.events, &at, "b.zip", 0, c.watched, piece);
      // One event must be left, the closing "download" that counts packages, not bytes. A watched
      // run without a limit has 5 events for a.zip and 3 for b.zip, so at is 8 and the log holds
      // 9.
      ASSERT_EQ(at + 1, run.events.size());
      EXPECT_EQ(VURRELAY_EVENT_DOWNLOAD, run.events[at].type);
      EXPECT_EQ(2u, run.events[at].finished);
    }
  }
  if (skipped) GTEST_SKIP() << "copies across file systems not tried: " << other->reason();
}

}  // namespace relaytest
