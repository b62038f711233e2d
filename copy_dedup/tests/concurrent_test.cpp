// Several threads query one key at the same moment, without any lock between them.
// Each call must return a valid code, and a watcher reading the meta file all along
// must only ever see whole 12-byte records, never a torn or truncated file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"

namespace {

using dedup_test::Key;
using dedup_test::TempDir;

constexpr int kThreads = 8;
constexpr int kQueries = 150;

Key SharedKey() {
  Key key;
  key.hash1.fill(0xAB);
  key.hash2.fill(0xCD);
  key.kind = 3;
  key.label = "shared";
  return key;
}

// Reads the meta file until told to stop; counts reads that were neither absent (only
// allowed before the first write) nor one whole record nor one of `allowed`.
class Watcher {
 public:
  Watcher(std::string path, std::vector<std::string> allowed)
      : m_path(std::move(path)), m_allowed(std::move(allowed)), m_thread([this] { run(); }) {}
  ~Watcher() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int bad() const { return m_bad; }
  int reads() const { return m_reads; }
  std::string FirstBad() const { return m_first_bad; }

 private:
  void run() {
    bool seen = false;
    while (!m_stop) {
      bool exists = false;
      const std::string bytes = dedup_test::ReadFile(m_path, &exists);
      ++m_reads;
      std::int64_t t;
      bool ok = exists ? dedup_test::ParseRecord(bytes, &t) : !seen;
      for (const std::string& a : m_allowed) ok = ok || (exists && bytes == a);
      seen = seen || exists;
      if (!ok && m_bad++ == 0)
        m_first_bad = exists ? std::to_string(bytes.size()) + " bytes" : "gone";
    }
  }
  std::string m_path;
  std::vector<std::string> m_allowed;
  std::atomic<bool> m_stop{false};
  int m_bad = 0;
  int m_reads = 0;
  std::string m_first_bad;
  std::thread m_thread;
};

// No copy: every call writes the record, all at once.
TEST(copy_dedup_Concurrent, WritersWithoutCopy) {
  TempDir dir;
  const Key key = SharedKey();
  const std::string name = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);
  const std::string meta = dir.prefix() + name + ".meta";

  std::atomic<int> wrong{0};
  {
    Watcher watcher(meta, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kQueries; ++i) {
          std::string got;
          if (dedup_test::Query(dir.prefix(), key, 5, &got) != COPY_DEDUP_NO_COPY || got != name)
            ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    watcher.stop();
    EXPECT_EQ(watcher.bad(), 0) << "first bad read: " << watcher.FirstBad();
    EXPECT_GT(watcher.reads(), 0);
  }
  EXPECT_EQ(wrong.load(), 0);
  std::int64_t t;
  EXPECT_TRUE(dedup_test::ParseRecord(dedup_test::ReadFile(meta), &t));
  EXPECT_EQ(dedup_test::ListDir(dir.prefix()), std::vector<std::string>{name + ".meta"});
}

// Copy present; another writer keeps replacing the record with an invalid one, so the
// readers keep finding stale records and rewriting them while others read.
TEST(copy_dedup_Concurrent, ReadersAndRewritersWithCopy) {
  TempDir dir;
  const Key key = SharedKey();
  const std::string name = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);
  const std::string meta = dir.prefix() + name + ".meta";
  dedup_test::WriteFile(dir.prefix() + name + ".qtn", "copy");
  const std::string bad = dedup_test::MakeBadRecord(dedup_test::NowSeconds());

  std::atomic<int> wrong{0};
  std::atomic<int> refreshed{0};
  std::atomic<bool> spoiling_done{false};
  {
    Watcher watcher(meta, {bad});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Keep querying while the record is being spoiled...
        for (int i = 0; i < kQueries || !spoiling_done; ++i) {
          const std::uint32_t code = dedup_test::Query(dir.prefix(), key, 0);
          if (code == COPY_DEDUP_REFRESHED)
            ++refreshed;
          else if (code != COPY_DEDUP_FRESH)
            ++wrong;
        }
        // This one starts after the last spoiling, so the file ends valid.
        const std::uint32_t last = dedup_test::Query(dir.prefix(), key, 0);
        if (last == COPY_DEDUP_REFRESHED)
          ++refreshed;
        else if (last != COPY_DEDUP_FRESH)
          ++wrong;
      });
    }
    std::thread spoiler([&] {
      // Replaces the record whole, as any careful writer would.
      const std::string tmp = dir.prefix() + "spoil.tmp";
      for (int i = 0; i < kQueries; ++i) {
        dedup_test::WriteFile(tmp, bad);
        std::rename(tmp.c_str(), meta.c_str());
        std::this_thread::yield();
      }
    });
    spoiler.join();
    spoiling_done = true;
    for (auto& th : threads) th.join();
    watcher.stop();
    EXPECT_EQ(watcher.bad(), 0) << "first bad read: " << watcher.FirstBad();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(refreshed.load(), 0);
  // Every thread queried after the last spoiling, so the file ends as one valid record.
  std::int64_t t;
  EXPECT_TRUE(dedup_test::ParseRecord(dedup_test::ReadFile(meta), &t));
  EXPECT_EQ(dedup_test::ListDir(dir.prefix()),
            (std::vector<std::string>{name + ".meta", name + ".qtn"}));
}

}  // namespace
