// Eight threads released at the same instant query one key, round after round, each
// round starting from a meta file that needs rewriting (missing, stale, corrupt, short,
// empty, a stale record with bytes after it), with the copy present or absent. After
// the last write of a round the meta file must be exactly one valid 12-byte record of
// that round (read with the library's own decoder), every answer must be one the
// state allows, and no temporary file may remain. (concurrent_test.cpp covers a watcher
// reading all along and a writer spoiling the record meanwhile.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"
#include "meta_record.h"

namespace {

using dedup_test::Key;
using dedup_test::TempDir;

constexpr int kThreads = 8;
constexpr int kRounds = 280;  // 14 start states (7 meta files, copy or not) x 20
constexpr int kQueriesPerThread = 3;
constexpr std::uint64_t kMinutes = 5;

struct StartState {
  const char* label;
  std::optional<std::string> meta;  // absent: no meta file
};

std::vector<StartState> StartStates() {
  const std::int64_t now = dedup_test::NowSeconds();
  const std::string stale = dedup_test::MakeRecord(now - 3600);
  return {
      {"missing", std::nullopt},
      {"stale", stale},
      {"check word wrong", dedup_test::MakeBadRecord(now)},
      {"short", stale.substr(0, 7)},
      {"empty", std::string()},
      {"stale with bytes after it", stale + "trailing bytes"},
      {"far future", dedup_test::MakeRecord(now + 86400)},
  };
}

Key SharedKey() {
  Key key;
  key.hash1.fill(0x3C);
  key.hash2.fill(0xC3);
  key.kind = 4;
  key.label = "eight threads";
  return key;
}

const char* CodeName(std::uint32_t code) {
  switch (code) {
    case COPY_DEDUP_FRESH:
      return "FRESH";
    case COPY_DEDUP_REFRESHED:
      return "REFRESHED";
    case COPY_DEDUP_NO_COPY:
      return "NO_COPY";
    case COPY_DEDUP_META_WRITE_FAILED:
      return "META_WRITE_FAILED";
    case COPY_DEDUP_INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case COPY_DEDUP_HASH_FAILED:
      return "HASH_FAILED";
    case COPY_DEDUP_BUFFER_TOO_SMALL:
      return "BUFFER_TOO_SMALL";
    default:
      return "undocumented";
  }
}

TEST(copy_dedup_ConcurrentRounds, OneKeyFromEightThreadsEndsInOneValidRecord) {
  TempDir dir;
  const Key key = SharedKey();
  const std::string name = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);
  const std::string copy = dir.prefix() + name + ".qtn", meta = dir.prefix() + name + ".meta";
  const std::vector<StartState> states = StartStates();

  std::map<std::string, int> outcomes;  // "<start state>, copy|no copy: CODE" -> answers
  int goodRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const StartState& state = states[round % states.size()];
    const bool withCopy = (round / states.size()) % 2 == 0;
    const std::string where = std::string(state.label) + (withCopy ? ", copy" : ", no copy");
    SCOPED_TRACE("round " + std::to_string(round) + ": " + where);
    std::remove(meta.c_str());
    std::remove(copy.c_str());
    if (withCopy) dedup_test::WriteFile(copy, "copy");
    if (state.meta) dedup_test::WriteFile(meta, *state.meta);
    const std::int64_t start = dedup_test::NowSeconds();

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::uint32_t> codes(kThreads * kQueriesPerThread, 0);
    std::vector<std::string> names(kThreads * kQueriesPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int q = 0; q < kQueriesPerThread; ++q) {
          const int slot = t * kQueriesPerThread + q;
          codes[slot] = dedup_test::Query(dir.prefix(), key, kMinutes, &names[slot]);
        }
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& th : threads) th.join();

    bool good = true;
    int refreshed = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      ++outcomes[where + ": " + CodeName(codes[i])];
      const bool allowed = withCopy
                               ? codes[i] == COPY_DEDUP_FRESH || codes[i] == COPY_DEDUP_REFRESHED
                               : codes[i] == COPY_DEDUP_NO_COPY;
      if (!allowed || names[i] != name) {
        good = false;
        ADD_FAILURE() << "answer " << i << ": " << CodeName(codes[i]) << " (0x" << std::hex
                      << codes[i] << std::dec << "), name " << names[i];
      }
      if (codes[i] == COPY_DEDUP_REFRESHED) ++refreshed;
    }
    // The record only becomes fresh through a rewrite, so the first to look saw it
    // needing one.
    if (withCopy && refreshed == 0) {
      good = false;
      ADD_FAILURE() << "no query rewrote the record";
    }

    const std::string bytes = dedup_test::ReadFile(meta);
    std::int64_t stored = 0;
    const bool decoded =
        bytes.size() == copy_dedup::kMetaRecordSize &&
        copy_dedup::DecodeMetaRecord(reinterpret_cast<const unsigned char*>(bytes.data()), &stored);
    if (!decoded || stored < start || stored > dedup_test::NowSeconds()) {
      good = false;
      ADD_FAILURE() << "meta file after the round: " << bytes.size() << " bytes, decoded "
                    << decoded << ", time " << stored << " (round began " << start << ")";
    }
    std::vector<std::string> expected = {name + ".meta"};
    if (withCopy) expected.push_back(name + ".qtn");
    if (dedup_test::ListDir(dir.prefix()) != expected) {
      good = false;
      ADD_FAILURE() << "files left: " << testing::PrintToString(dedup_test::ListDir(dir.prefix()));
    }
    if (good) ++goodRounds;
  }

  std::printf("eight threads, one key: %d rounds of %d queries, %d rounds good\n", kRounds,
              kThreads * kQueriesPerThread, goodRounds);
  for (const auto& o : outcomes) std::printf("  %-45s %d\n", o.first.c_str(), o.second);
  EXPECT_EQ(goodRounds, kRounds);
}

}  // namespace
