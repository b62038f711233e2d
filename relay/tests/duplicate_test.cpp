// Duplicate: packages copied into the repository, its catalogue and
// server.ini, the events, replacement of older packages and cancellation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "relay_fixture.h"

using namespace relaytest;

namespace {

const VURRELAY_EntityItem kScanner = Entity(1, 256, 1, -1, -1, -1, 11, 0, 2580, 0);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 5000, 1034, 0);
const VURRELAY_EntityItem kKxru = Entity(22, 2213, 1, -1, -1, -1, 1, 0, 3, 0);
const VURRELAY_EntityItem kEngine = Entity(2, 16, 1, -1, -1, -1, 11, 0, 2580, 1);

constexpr long kMorlSize = 200 * 1024 + 17;  // several 64 KiB chunks and a remainder

class RelayDuplicate : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(m_source / "p");
    WriteFile(m_source / "p/morl.zip", Pattern(kMorlSize, 1));
    WriteFile(m_source / "p/kxru.zip", "");  // an empty package is still a package
    WriteFile(m_source / "p/engine.zip", Pattern(70000, 2));
    WriteFile(m_source / "catalog.txt", ProductLine(kScanner) + ComponentLine(kMorl, "p/morl.zip") +
                                            ComponentLine(kKxru, "p/kxru.zip") +
                                            ComponentLine(kEngine, "p/engine.zip"));
    m_url = W("file://" + m_source.path());
  }

  static std::string Pattern(long size, int seed) {
    std::string data(static_cast<size_t>(size), '\0');
    for (long i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 31 + seed);
    return data;
  }

  VURRELAY_Status Duplicate(VURRELAY_Context context, std::vector<VURRELAY_Product> requests,
                            Information* info) {
    VURRELAY_Source sources[] = {Source(m_url)};
    return VURRELAY_Duplicate(context, requests.data(), requests.size(), sources, 1, info->out());
  }

  // Package files, leaving out nothing (temporary names included).
  std::vector<std::string> Packages() { return List(m_repo / "packages"); }

  TempDir m_source, m_repo;
  std::wstring m_url;
};

}  // namespace

TEST_F(RelayDuplicate, CopiesPackagesAndDescribesTheRepository) {
  Context context(m_repo.path());
  Information info;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);
  ASSERT_EQ(1u, info->productCount);
  EXPECT_EQ(3u, info->products[0].componentCount);

  EXPECT_EQ((std::vector<std::string>{"engine.zip", "kxru.zip", "morl.zip"}), Packages());
  EXPECT_EQ(ReadFile(m_source / "p/morl.zip"), ReadFile(m_repo / "packages/morl.zip"));
  EXPECT_EQ(ReadFile(m_source / "p/engine.zip"), ReadFile(m_repo / "packages/engine.zip"));

  EXPECT_EQ(
      "[PATTERN]\n"
      "c3t4l1p-1r-1o-1=1.5000.1034.0 packages/morl.zip\n"
      "c22t2213l1p-1r-1o-1=1.0.3.0 packages/kxru.zip\n"
      "\n[ENGINE]\n"
      "c2t16l1p-1r-1o-1=11.0.2580.1 packages/engine.zip\n"
      "\n[All_Product]\n"
      "c1t256l1p-1r-1o-1=11.0.2580.0\n\n",
      ReadFile(m_repo / "server.ini"));

  // The repository's catalogue now answers requests without sources.
  Information held;
  ASSERT_GT(VURRELAY_GetInformation(context.get(), nullptr, 0, nullptr, 0, held.out()), 0);
  EXPECT_EQ(0u, held->productCount);
  VURRELAY_Product request = Request(Entity(1, 256));
  Information held2;
  ASSERT_GT(VURRELAY_GetInformation(context.get(), &request, 1, nullptr, 0, held2.out()), 0);
  ASSERT_EQ(1u, held2->productCount);
  EXPECT_EQ(3u, held2->products[0].componentCount);
  EXPECT_EQ(1u, held2->products[0].components[0].version.major);
}

TEST_F(RelayDuplicate, EventsPerPackageAndAtTheEnd) {
  Context context(m_repo.path());
  EventLog log;
  log.SubscribeAll(context.get());
  Information info;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);

  // Per package: downloadbegin, progress..., downloadend; then one download.
  const struct {
    std::string name;
    uint64_t size;
  } packages[] = {{"morl.zip", kMorlSize}, {"kxru.zip", 0}, {"engine.zip", 70000}};
  size_t at = 0;
  for (const auto& package : packages) {
    ASSERT_LT(at, log.events.size());
    const EventLog::Event& begin = log.events[at++];
    EXPECT_EQ(VURRELAY_EVENT_DOWNLOADBEGIN, begin.type);
    EXPECT_EQ(package.name, begin.information);
    EXPECT_EQ(package.size, begin.total);
    uint64_t last = 0;
    int progress = 0;
    while (at < log.events.size() && log.events[at].type == VURRELAY_EVENT_PROGRESS) {
      const EventLog::Event& step = log.events[at++];
      EXPECT_EQ(package.size, step.total);
      EXPECT_LE(step.finished - last, 64u * 1024u) << package.name;  // at least every 64 KiB
      EXPECT_TRUE(step.finished > last || (package.size == 0 && progress == 0));
      last = step.finished;
      ++progress;
    }
    EXPECT_EQ(package.size, last) << package.name;  // the last one reports the end
    EXPECT_GE(progress, 1);
    ASSERT_LT(at, log.events.size());
    EXPECT_EQ(VURRELAY_EVENT_DOWNLOADEND, log.events[at].type);
    EXPECT_EQ(package.name, log.events[at].information);
    ++at;
  }
  ASSERT_EQ(at + 1, log.events.size());
  const EventLog::Event& done = log.events[at];
  EXPECT_EQ(VURRELAY_EVENT_DOWNLOAD, done.type);
  EXPECT_EQ(3u, done.total);
  EXPECT_EQ(3u, done.finished);
}

TEST_F(RelayDuplicate, NewerPackageReplacesTheOlderOne) {
  {
    Context context(m_repo.path());
    Information info;
    ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);
  }
  // The source now offers a newer Morl in a file of another name, and the
  // engine again under its old name.
  const VURRELAY_EntityItem newer = Entity(3, 4, 1, -1, -1, -1, 1, 6000, 1, 0);
  WriteFile(m_source / "p/morl_v2.zip", "newer morl");
  WriteFile(m_source / "p/engine.zip", "newer engine");
  WriteFile(m_source / "catalog.txt", ProductLine(kScanner) +
                                          ComponentLine(newer, "p/morl_v2.zip") +
                                          ComponentLine(kEngine, "p/engine.zip"));
  Context context(m_repo.path());
  EventLog log;
  log.SubscribeAll(context.get());
  Information info;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);

  EXPECT_EQ((std::vector<std::string>{"engine.zip", "kxru.zip", "morl_v2.zip"}), Packages());
  EXPECT_EQ("newer engine", ReadFile(m_repo / "packages/engine.zip"));
  std::vector<std::string> removed;
  for (const EventLog::Event& e : log.events)
    if (e.type == VURRELAY_EVENT_REMOVEBEGIN) removed.push_back(e.information);
  EXPECT_EQ((std::vector<std::string>{"morl.zip", "engine.zip"}), removed);
  for (const EventLog::Event& e : log.events) EXPECT_NE(VURRELAY_EVENT_REMOVEFAILED, e.type);

  const std::string ini = ReadFile(m_repo / "server.ini");
  EXPECT_NE(std::string::npos, ini.find("c3t4l1p-1r-1o-1=1.6000.1.0 packages/morl_v2.zip\n"));
  EXPECT_EQ(std::string::npos, ini.find("morl.zip"));
  EXPECT_NE(std::string::npos, ini.find("kxru.zip"));  // untouched components stay recorded
}

// Two products listing one component with one package file: the repository
// records it for both, and stops recording it for one once it is replaced for
// the other.
TEST_F(RelayDuplicate, ComponentSharedByTwoProducts) {
  const VURRELAY_EntityItem lists = Entity(1, 512, 1, -1, -1, -1, 11, 0, 2580, 0);
  WriteFile(m_source / "catalog.txt", ProductLine(kScanner) + ComponentLine(kMorl, "p/morl.zip") +
                                          ComponentLine(kKxru, "p/kxru.zip") + ProductLine(lists) +
                                          ComponentLine(kKxru, "p/kxru.zip"));
  Context context(m_repo.path());
  Information info;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256)), Request(Entity(1, 512))}, &info), 0);
  auto held = [&](int type) {
    VURRELAY_Product request = Request(Entity(1, type));
    Information record;
    EXPECT_GT(VURRELAY_GetInformation(context.get(), &request, 1, nullptr, 0, record.out()), 0);
    std::vector<std::string> components;
    for (uint64_t p = 0; record.get() != nullptr && p < record->productCount; ++p)
      for (uint64_t i = 0; i < record->products[p].componentCount; ++i) {
        const VURRELAY_EntityItem& c = record->products[p].components[i];
        components.push_back(std::to_string(c.type) + "v" + std::to_string(c.version.major));
      }
    return components;
  };
  EXPECT_EQ((std::vector<std::string>{"4v1", "2213v1"}), held(256));
  EXPECT_EQ((std::vector<std::string>{"2213v1"}), held(512));

  // A newer kxru for the second product, in a file of another name.
  const VURRELAY_EntityItem newer = Entity(22, 2213, 1, -1, -1, -1, 2, 0, 0, 0);
  WriteFile(m_source / "p/kxru2.zip", "kxru 2");
  WriteFile(m_source / "catalog.txt", ProductLine(kScanner) + ComponentLine(kMorl, "p/morl.zip") +
                                          ComponentLine(kKxru, "p/kxru.zip") + ProductLine(lists) +
                                          ComponentLine(newer, "p/kxru2.zip"));
  Information again;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 512))}, &again), 0);
  EXPECT_EQ((std::vector<std::string>{"kxru2.zip", "morl.zip"}), Packages());
  EXPECT_EQ((std::vector<std::string>{"4v1"}), held(256));
  EXPECT_EQ((std::vector<std::string>{"2213v2"}), held(512));
  // Neither file describes the deleted package any more.
  EXPECT_EQ(std::string::npos, ReadFile(m_repo / "catalog.txt").find("packages/kxru.zip"));
  EXPECT_EQ(std::string::npos, ReadFile(m_repo / "server.ini").find("packages/kxru.zip"));
}

// Two components whose packages have the same file name both stay: the second
// one is named after its identity, again on the next copy.
TEST_F(RelayDuplicate, PackagesOfOneNameFromTwoComponentsBothStay) {
  const VURRELAY_EntityItem lists = Entity(1, 512, 1, -1, -1, -1, 11, 0, 2580, 0);
  const VURRELAY_EntityItem morlJapan = Entity(3, 4, 4, -1, -1, -1, 1, 5000, 1034, 0);
  MakeDirs(m_source / "jp");
  WriteFile(m_source / "jp/morl.zip", "japanese morl");
  WriteFile(m_source / "catalog.txt", ProductLine(kScanner) + ComponentLine(kMorl, "p/morl.zip") +
                                          ProductLine(lists) +
                                          ComponentLine(morlJapan, "jp/morl.zip"));
  const std::vector<std::string> packages = {"c3t4l4p-1r-1o-1_morl.zip", "morl.zip"};
  for (int round = 0; round < 2; ++round) {
    Context context(m_repo.path());
    EventLog log;
    log.SubscribeAll(context.get());
    Information info;
    ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256)), Request(Entity(1, 512))}, &info),
              0);
    EXPECT_EQ(packages, Packages()) << round;
    EXPECT_EQ(ReadFile(m_source / "p/morl.zip"), ReadFile(m_repo / "packages/morl.zip"));
    EXPECT_EQ("japanese morl", ReadFile(m_repo / "packages/c3t4l4p-1r-1o-1_morl.zip"));
    std::vector<std::string> begun;
    for (const EventLog::Event& e : log.events)
      if (e.type == VURRELAY_EVENT_DOWNLOADBEGIN) begun.push_back(e.information);
    EXPECT_EQ((std::vector<std::string>{"morl.zip", "c3t4l4p-1r-1o-1_morl.zip"}), begun);
    for (const EventLog::Event& e : log.events) EXPECT_NE(VURRELAY_EVENT_REMOVEFAILED, e.type);
  }
  const std::string ini = ReadFile(m_repo / "server.ini");
  EXPECT_NE(std::string::npos, ini.find("c3t4l1p-1r-1o-1=1.5000.1034.0 packages/morl.zip\n"));
  EXPECT_NE(std::string::npos,
            ini.find("c3t4l4p-1r-1o-1=1.5000.1034.0 packages/c3t4l4p-1r-1o-1_morl.zip\n"));
}

TEST_F(RelayDuplicate, CancellingLeavesNoDamagedOrPartialPackage) {
  const struct {
    int type;
    int at;
    std::vector<std::string> packages;  // what the repository then holds
  } cases[] = {
      {VURRELAY_EVENT_DOWNLOADBEGIN, 1, {}},
      {VURRELAY_EVENT_PROGRESS, 2, {}},            // in the middle of morl.zip
      {VURRELAY_EVENT_PROGRESS, 5, {"morl.zip"}},  // kxru.zip's only progress
      {VURRELAY_EVENT_DOWNLOADBEGIN, 3, {"kxru.zip", "morl.zip"}},
      {VURRELAY_EVENT_DOWNLOADEND, 1, {"morl.zip"}},  // after the package is complete
  };
  for (const auto& c : cases) {
    TempDir target;
    Context context(target.path());
    EventLog log;
    log.cancelType = c.type;
    log.cancelAt = c.at;
    log.SubscribeAll(context.get());
    VURRELAY_Product request = Request(Entity(1, 256));
    VURRELAY_Source sources[] = {Source(m_url)};
    VURRELAY_Information* info = nullptr;
    EXPECT_EQ(VURRELAY_STATUS_CANCELLED,
              VURRELAY_Duplicate(context.get(), &request, 1, sources, 1, &info))
        << c.type << "/" << c.at;
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(c.packages, List(target / "packages")) << c.type << "/" << c.at;
    for (const std::string& name : c.packages)
      EXPECT_EQ(ReadFile(m_source / ("p/" + name)), ReadFile(target / ("packages/" + name)));
    // What was finished is recorded; the cancelled rest is not.
    const std::string catalogue = ReadFile(target / "catalog.txt");
    EXPECT_EQ(c.packages.size() > 1, catalogue.find("kxru.zip") != std::string::npos);
    EXPECT_EQ(std::string::npos, catalogue.find("engine.zip"));
    for (const EventLog::Event& e : log.events) EXPECT_NE(VURRELAY_EVENT_DOWNLOAD, e.type);
  }
}

namespace {

// Sets or clears the immutable flag, which makes unlink fail even for root.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST_F(RelayDuplicate, UndeletableOldPackageIsReported) {
  {
    Context context(m_repo.path());
    Information info;
    ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);
  }
  if (!SetImmutable(m_repo / "packages/morl.zip", true))
    GTEST_SKIP() << "this file system cannot make a file undeletable";
  const VURRELAY_EntityItem newer = Entity(3, 4, 1, -1, -1, -1, 2, 0, 0, 0);
  WriteFile(m_source / "p/morl2.zip", "second");
  WriteFile(m_source / "catalog.txt", ProductLine(kScanner) + ComponentLine(newer, "p/morl2.zip"));
  Context context(m_repo.path());
  EventLog log;
  log.SubscribeAll(context.get());
  Information info;
  const VURRELAY_Status status = Duplicate(context.get(), {Request(Entity(1, 256))}, &info);
  SetImmutable(m_repo / "packages/morl.zip", false);
  EXPECT_GT(status, 0);
  std::vector<int> expected = {VURRELAY_EVENT_REMOVEBEGIN, VURRELAY_EVENT_REMOVEFAILED};
  std::vector<int> removal;
  for (const EventLog::Event& e : log.events)
    if (e.type == VURRELAY_EVENT_REMOVEBEGIN || e.type == VURRELAY_EVENT_REMOVEFAILED) {
      removal.push_back(e.type);
      EXPECT_EQ("morl.zip", e.information);
    }
  EXPECT_EQ(expected, removal);
  EXPECT_EQ("second", ReadFile(m_repo / "packages/morl2.zip"));
  const std::string catalogue = ReadFile(m_repo / "catalog.txt");
  EXPECT_NE(std::string::npos, catalogue.find("packages/morl2.zip"));
  EXPECT_EQ(std::string::npos, catalogue.find("packages/morl.zip"));
}

TEST_F(RelayDuplicate, CancelAtRemoveBeginKeepsTheOldPackage) {
  {
    Context context(m_repo.path());
    Information info;
    ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);
  }
  const std::string old = ReadFile(m_repo / "packages/morl.zip");
  WriteFile(m_source / "p/morl.zip", "replacement");
  Context context(m_repo.path());
  EventLog log;
  log.cancelType = VURRELAY_EVENT_REMOVEBEGIN;
  log.cancelAt = 1;
  log.SubscribeAll(context.get());
  Information info;
  EXPECT_EQ(VURRELAY_STATUS_CANCELLED, Duplicate(context.get(), {Request(Entity(1, 256))}, &info));
  EXPECT_EQ(old, ReadFile(m_repo / "packages/morl.zip"));
  EXPECT_EQ((std::vector<std::string>{"engine.zip", "kxru.zip", "morl.zip"}), Packages());
}

TEST_F(RelayDuplicate, EmptyRequestMakesAnEmptyRepository) {
  Context context(m_repo.path());
  EventLog log;
  log.SubscribeAll(context.get());
  Information info;
  ASSERT_GT(Duplicate(context.get(), {}, &info), 0);
  EXPECT_EQ(0u, info->productCount);
  EXPECT_EQ("[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n", ReadFile(m_repo / "server.ini"));
  EXPECT_TRUE(Packages().empty());
  ASSERT_EQ(1u, log.events.size());
  EXPECT_EQ(VURRELAY_EVENT_DOWNLOAD, log.events[0].type);
  EXPECT_EQ(0u, log.events[0].total);
}

TEST_F(RelayDuplicate, RepositoryAsItsOwnSourceCopiesNothing) {
  Context context(m_repo.path());
  Information first;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &first), 0);
  const std::string before = ReadFile(m_repo / "packages/morl.zip");
  EventLog log;
  log.SubscribeAll(context.get());
  VURRELAY_Product request = Request(Entity(1, 256));
  Information again;
  ASSERT_GT(VURRELAY_Duplicate(context.get(), &request, 1, nullptr, 0, again.out()), 0);
  EXPECT_EQ(before, ReadFile(m_repo / "packages/morl.zip"));
  ASSERT_EQ(1u, log.events.size());
  EXPECT_EQ(VURRELAY_EVENT_DOWNLOAD, log.events[0].type);
  EXPECT_EQ(3u, log.events[0].finished);
}

TEST_F(RelayDuplicate, MissingPackageFailsAndKeepsWhatWasCopied) {
  unlink((m_source / "p/engine.zip").c_str());
  Context context(m_repo.path());
  Information info;
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND, Duplicate(context.get(), {Request(Entity(1, 256))}, &info));
  EXPECT_EQ((std::vector<std::string>{"kxru.zip", "morl.zip"}), Packages());
  EXPECT_NE(std::string::npos, ReadFile(m_repo / "catalog.txt").find("packages/morl.zip"));
}

TEST_F(RelayDuplicate, DamagedRepositoryCatalogueIsNotOverwritten) {
  WriteFile(m_repo / "catalog.txt", "garbage line\n");
  Context context(m_repo.path());
  Information info;
  EXPECT_EQ(VURRELAY_STATUS_BAD_CATALOG,
            Duplicate(context.get(), {Request(Entity(1, 256))}, &info));
  EXPECT_EQ("garbage line\n", ReadFile(m_repo / "catalog.txt"));
}

TEST_F(RelayDuplicate, BandwidthLimitStillCopiesEverything) {
  Context context(m_repo.path());
  // 4 MiB/s: the 270 KiB of packages take a fraction of a second.
  VURRELAY_SetOption(context.get(), VURRELAY_OPTION_MAXBANDWIDTH, 4 * 1024 * 1024);
  Information info;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);
  EXPECT_EQ(ReadFile(m_source / "p/morl.zip"), ReadFile(m_repo / "packages/morl.zip"));
}

namespace {

// A callback that lists the repository while a copy holds its lock.
struct Nested {
  VURRELAY_Context context;
  int listings = 0;
  static int Callback(VURRELAY_EventType, VURRELAY_EventMessage*, void* user) {
    auto* self = static_cast<Nested*>(user);
    VURRELAY_Product request = Request(Entity(1, 256));
    VURRELAY_Information* info = nullptr;
    if (VURRELAY_GetInformation(self->context, &request, 1, nullptr, 0, &info) > 0)
      ++self->listings;
    VURRELAY_DestroyData(info);
    return 1;
  }
};

}  // namespace

TEST_F(RelayDuplicate, CallbackMayUseTheRepositoryAgain) {
  Context context(m_repo.path());
  Nested nested{context.get()};
  VURRELAY_SubscribeEvent(context.get(), VURRELAY_EVENT_DOWNLOADEND, Nested::Callback, &nested);
  Information info;
  ASSERT_GT(Duplicate(context.get(), {Request(Entity(1, 256))}, &info), 0);
  EXPECT_EQ(3, nested.listings);
}
