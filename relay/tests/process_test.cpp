// The "/vurrelay" semaphore between real processes, and copies interrupted by
// the death of the copying process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "relay_fixture.h"

using namespace relaytest;

namespace {

const VURRELAY_EntityItem kProduct = Entity(1, 256, 1);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 0, 0, 0);
const VURRELAY_EntityItem kEngine = Entity(2, 16, 1, -1, -1, -1, 1, 0, 0, 0);

void MakeSource(const TempDir& source, long size) {
  WriteFile(source / "morl.zip", std::string(static_cast<size_t>(size), 'm'));
  WriteFile(source / "engine.zip", std::string(static_cast<size_t>(size), 'e'));
  WriteFile(source / "catalog.txt", ProductLine(kProduct) + ComponentLine(kMorl, "morl.zip") +
                                        ComponentLine(kEngine, "engine.zip"));
}

VURRELAY_Status DuplicateAll(VURRELAY_Context context, const std::string& source) {
  const std::wstring url = W(source);
  VURRELAY_Source sources[] = {Source(url)};
  VURRELAY_Product request = Request(Entity(1, 256));
  VURRELAY_Information* info = nullptr;
  const VURRELAY_Status status = VURRELAY_Duplicate(context, &request, 1, sources, 1, &info);
  VURRELAY_DestroyData(info);
  return status;
}

void AppendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

struct Journal {
  std::string path;
  static int Callback(VURRELAY_EventType, VURRELAY_EventMessage*, void* user) {
    AppendLine(static_cast<Journal*>(user)->path, "copy");
    return 1;
  }
};

}  // namespace

// A second process copying into the repository holds its lock; a copy started
// meanwhile does not begin before the holder lets go.
TEST(RelayLock, CopyWaitsForAnotherProcessCopyingIntoTheRepository) {
  TempDir source, repo, work;
  MakeSource(source, 1000);
  const std::string journal = work / "journal";
  RepositoryHolder holder(repo.path(), source.path(), Entity(1, 256));
  ASSERT_TRUE(holder.Holding());

  Journal copies{journal};
  VURRELAY_Status status = 0;
  std::thread copier([&] {
    Context context(repo.path());
    VURRELAY_SubscribeEvent(context.get(), VURRELAY_EVENT_DOWNLOADBEGIN, Journal::Callback,
                            &copies);
    status = DuplicateAll(context.get(), source.path());
  });
  // Give an unserialised copy every chance to run first; a serialised one can
  // only write after "released", however long this pause is.
  usleep(300 * 1000);
  AppendLine(journal, "released");
  EXPECT_TRUE(holder.Release());
  copier.join();
  EXPECT_GT(status, 0);
  EXPECT_EQ("released\ncopy\ncopy\n", ReadFile(journal));
}

// A process that died holding the semaphore the library once used (or any
// other program of that name) holds up no copy, before or after its name is
// removed.
TEST(RelayLock, WaiterRecoversWhenAStaleSemaphoreIsRemoved) {
  TempDir source, repo;
  MakeSource(source, 1000);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sem_t* semaphore = sem_open("/vurrelay", O_CREAT, 0600, 1);
    if (semaphore == SEM_FAILED || sem_wait(semaphore) != 0) _exit(2);
    _exit(0);  // dies holding it
  }
  int exitStatus = 0;
  ASSERT_EQ(child, waitpid(child, &exitStatus, 0));
  ASSERT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);

  VURRELAY_Status status = 0;
  std::thread copier([&] {
    Context context(repo.path());
    status = DuplicateAll(context.get(), source.path());
  });
  usleep(300 * 1000);  // lets the copy start waiting (not needed for the outcome)
  sem_unlink("/vurrelay");
  copier.join();  // a waiter that never looks again would hang here
  EXPECT_GT(status, 0);
  EXPECT_EQ(std::string(1000, 'm'), ReadFile(repo / "packages/morl.zip"));
}

// Processes copying into one repository at once leave it consistent: each
// copy adds a product of its own, and none of them is lost to a race between
// reading and rewriting the repository's catalogue.
TEST(RelayLock, ConcurrentProcessesKeepTheRepositoryConsistent) {
  TempDir repo;
  constexpr int kProcesses = 6;
  constexpr int kRounds = 6;
  std::vector<std::unique_ptr<TempDir>> sources;
  std::vector<std::string> expected;
  for (int i = 0; i < kProcesses; ++i) {
    sources.push_back(std::make_unique<TempDir>());
    std::string catalogue;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "pkg" + std::to_string(i) + "_" + std::to_string(round) + ".zip";
      WriteFile(*sources[i] / name, std::string(20000, static_cast<char>('a' + i)));
      catalogue += ProductLine(Entity(1, 1000 + i * kRounds + round, 1)) +
                   ComponentLine(Entity(2, 5000 + i * kRounds + round, 1), name);
      expected.push_back(name);
    }
    WriteFile(*sources[i] / "catalog.txt", catalogue);
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        VURRELAY_Context context = nullptr;
        const std::wstring path = W(repo.path());
        if (VURRELAY_CreateContext(&context, path.c_str()) <= 0) _exit(2);
        const std::wstring url = W(sources[i]->path());
        VURRELAY_Source source = Source(url);
        VURRELAY_Product request = Request(Entity(1, 1000 + i * kRounds + round));
        VURRELAY_Information* info = nullptr;
        if (VURRELAY_Duplicate(context, &request, 1, &source, 1, &info) <= 0) ++failures;
        VURRELAY_DestroyData(info);
        VURRELAY_DestroyContext(context);
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int exitStatus = 0;
    ASSERT_EQ(child, waitpid(child, &exitStatus, 0));
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  }
  const std::string catalogue = ReadFile(repo / "catalog.txt");
  for (const std::string& name : expected)
    EXPECT_NE(std::string::npos, catalogue.find("packages/" + name + "\n")) << name;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, List(repo / "packages"));
  // No temporary catalogue or server.ini was left behind.
  EXPECT_EQ((std::vector<std::string>{".vurrelay.lock", "catalog.txt", "packages", "server.ini"}),
            List(repo.path()));
}

// Threads of one process copying into one repository at once take turns,
// and a callback of one of them may copy into another repository meanwhile.
TEST(RelayLock, ConcurrentThreadsTakeTurns) {
  TempDir repo, other, source;
  constexpr int kThreads = 4;
  std::string catalogue;
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "pkg" + std::to_string(i) + ".zip";
    WriteFile(source / name, std::string(20000, static_cast<char>('a' + i)));
    catalogue += ProductLine(Entity(1, 2000 + i, 1)) + ComponentLine(Entity(2, 6000 + i, 1), name);
  }
  WriteFile(source / "catalog.txt", catalogue);
  struct Nested {
    std::string other, source;
    static int Callback(VURRELAY_EventType, VURRELAY_EventMessage*, void* user) {
      auto* self = static_cast<Nested*>(user);
      Context context(self->other);
      const std::wstring url = W(self->source);
      VURRELAY_Source sources[] = {Source(url)};
      VURRELAY_Product request = Request(Entity(1, 2000));
      VURRELAY_Information* info = nullptr;
      const VURRELAY_Status status =
          VURRELAY_Duplicate(context.get(), &request, 1, sources, 1, &info);
      VURRELAY_DestroyData(info);
      return status > 0 ? 1 : 0;
    }
  };
  Nested nested{other.path(), source.path()};
  VURRELAY_Status statuses[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      Context context(repo.path());
      if (i == 0)
        VURRELAY_SubscribeEvent(context.get(), VURRELAY_EVENT_DOWNLOADEND, Nested::Callback,
                                &nested);
      const std::wstring url = W(source.path());
      VURRELAY_Source sources[] = {Source(url)};
      VURRELAY_Product request = Request(Entity(1, 2000 + i));
      VURRELAY_Information* info = nullptr;
      statuses[i] = VURRELAY_Duplicate(context.get(), &request, 1, sources, 1, &info);
      VURRELAY_DestroyData(info);
    });
  for (std::thread& thread : threads) thread.join();
  const std::string catalogueHeld = ReadFile(repo / "catalog.txt");
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_GT(statuses[i], 0) << i;
    EXPECT_NE(std::string::npos, catalogueHeld.find("packages/pkg" + std::to_string(i) + ".zip\n"))
        << i;
  }
  EXPECT_EQ(std::string(20000, 'a'), ReadFile(other / "packages/pkg0.zip"));
}

// A copying process that dies in the middle leaves no package under the name
// it was writing, and the earlier package of that component intact.
TEST(RelayInterrupt, KilledCopyLeavesNoDamagedPackage) {
  TempDir source, repo;
  MakeSource(source, 300 * 1024);
  {
    Context context(repo.path());
    ASSERT_GT(DuplicateAll(context.get(), source.path()), 0);
  }
  const std::string old = ReadFile(repo / "packages/morl.zip");
  WriteFile(source / "morl.zip", std::string(300 * 1024, 'N'));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VURRELAY_Context context = nullptr;
    const std::wstring path = W(repo.path());
    if (VURRELAY_CreateContext(&context, path.c_str()) <= 0) _exit(2);
    VURRELAY_SubscribeEvent(
        context, VURRELAY_EVENT_PROGRESS,
        [](VURRELAY_EventType, VURRELAY_EventMessage* message, void*) {
          if (message->finished >= 128 * 1024) raise(SIGKILL);
          return 1;
        },
        nullptr);
    DuplicateAll(context, source.path());
    _exit(3);
  }
  int exitStatus = 0;
  ASSERT_EQ(child, waitpid(child, &exitStatus, 0));
  ASSERT_TRUE(WIFSIGNALED(exitStatus) && WTERMSIG(exitStatus) == SIGKILL);
  EXPECT_EQ(old, ReadFile(repo / "packages/morl.zip"));
  EXPECT_EQ(std::string(300 * 1024, 'e'), ReadFile(repo / "packages/engine.zip"));
  // Only a temporary name may remain, and the next copy completes normally.
  for (const std::string& name : List(repo / "packages"))
    EXPECT_TRUE(name == "morl.zip" || name == "engine.zip" || name.rfind(".morl.zip.", 0) == 0)
        << name;
  Context context(repo.path());
  ASSERT_GT(DuplicateAll(context.get(), source.path()), 0);
  EXPECT_EQ(std::string(300 * 1024, 'N'), ReadFile(repo / "packages/morl.zip"));
}
