/*
 * Builds the inputs of the relay tests (files, archives, catalogue lines, request records),
 * records library events and runs copies in child processes. Text goes to the library through W
 * and comes back through A, one character per byte. CopyProduct is the one copy routine behind
 * both child helpers: RepositoryHolder stops it inside a callback, while CopyInChild waits for its
 * status with a time limit. Both children report over pipes, and the parent must close its copies
 * of the child's ends to notice a child that died.
 */
#include "relay_fixture.h"

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "empty_relay_config.h"

extern char** environ;

namespace relaytest {

// Every program built on this support runs without the host's configuration.
::testing::Environment* const kEmptyRelayConfig =
    ::testing::AddGlobalTestEnvironment(new EmptyRelayConfig);

// The assertion returns from this helper only; the calling test is marked as failed but runs on.
void WriteFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(KxaTesting::WriteFile(path, content)) << path;
}

// Creates one level per slash: "/a/b" makes "/a", then "/a/b" once no slash is left. The search
// starts at 1 to skip a leading slash. Results of mkdir are ignored because existing levels are
// normal.
void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

namespace {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Describes the entries in a JSON file next to the archive and has the Python script build the
// archive from it. The call returns after the script has ended, so the archive can be used at
// once. After a failure the JSON file stays behind.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::string manifest = "[";
  for (const ZipEntry& e : entries) {
    // A length above 1 means that an entry already follows the opening bracket.
    if (manifest.size() > 1) manifest += ",";
    manifest += "{\"name\":" + JsonString(e.name) + ",\"data\":" + JsonString(e.data) +
                ",\"mode\":" + std::to_string(e.mode);
    if (e.size >= 0) manifest += ",\"size\":" + std::to_string(e.size);
    if (e.link) manifest += ",\"symlink\":true";
    if (e.dir) manifest += ",\"dir\":true";
    manifest += "}";
  }
  manifest += "]";
  const std::string manifestPath = path + ".json";
  WriteFile(manifestPath, manifest);
  const char* argv[] = {RELAY_TEST_PYTHON, RELAY_TEST_MAKE_ZIP, path.c_str(), manifestPath.c_str(),
                        nullptr};
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the interpreter must be given as a path. It returns the
  // error number itself, hence the comparison with 0.
  ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "make_zip.py failed for " << path;
  unlink(manifestPath.c_str());
}

std::wstring W(const std::string& text) {
  std::wstring wide;
  // Going through unsigned char keeps bytes from 0x80 up positive, so A can turn them back into
  // the same bytes.
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

// A null pointer gives an empty string. Characters above 0xff would lose their upper bits, so this
// suits text in the form W makes.
std::string A(const wchar_t* text) {
  std::string narrow;
  for (; text != nullptr && *text != L'\0'; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

VURRELAY_EntityItem Entity(int klass, int type, int language, int platform, int region, int oem,
                           uint64_t major, uint64_t minor, uint64_t build, uint64_t revision) {
  return VURRELAY_EntityItem{
      klass, type, language, platform, region, oem, VUR_Version{major, minor, build, revision}};
}

VURRELAY_Product Request(const VURRELAY_EntityItem& entity) {
  return VURRELAY_Product{entity, nullptr, 0};
}

namespace {

// The longest result fits: six ints of up to 11 characters, four 64-bit numbers of up to 20 digits
// and nine blanks make 155. Entity(1, 256, 1) gives "1 256 1 -1 -1 -1 0 0 0 0".
std::string Numbers(const VURRELAY_EntityItem& e) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, "%d %d %d %d %d %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64,
           e.klass, e.type, e.language, e.platform, e.region, e.oem, e.version.major,
           e.version.minor, e.version.build, e.version.revision);
  return buffer;
}

}  // namespace

std::string ProductLine(const VURRELAY_EntityItem& e) { return "product " + Numbers(e) + "\n"; }

std::string ComponentLine(const VURRELAY_EntityItem& e, const std::string& package) {
  return "component " + Numbers(e) + " " + package + "\n";
}

// The log's address is handed over as user data, so the log must not move or go away while the
// context can still raise events.
void EventLog::SubscribeAll(VURRELAY_Context context) {
  for (int type = 0; type < VURRELAY_EVENT_COUNT; ++type)
    VURRELAY_SubscribeEvent(context, static_cast<VURRELAY_EventType>(type), Callback, this);
}

int EventLog::Callback(VURRELAY_EventType type, VURRELAY_EventMessage* message, void* user) {
  auto* log = static_cast<EventLog*>(user);
  Event event{static_cast<int>(type), "", 0, 0, message != nullptr};
  if (message != nullptr) {
    event.information = A(message->information);
    event.total = message->total;
    event.finished = message->finished;
  }
  log->events.push_back(event);
  // The counter moves only for events of cancelType. With cancelAt 2 the first match answers 1,
  // the second 0 and later ones 1 again; with 0 nothing matches, as the count starts at 1.
  if (static_cast<int>(type) == log->cancelType && ++log->seen == log->cancelAt) return 0;
  return 1;
}

std::vector<int> EventLog::Types() const {
  std::vector<int> types;
  for (const Event& e : events) types.push_back(e.type);
  return types;
}

Context::Context(const std::string& repository) {
  const std::wstring wide = W(repository);
  EXPECT_GT(VURRELAY_CreateContext(&m_context, wide.c_str()), 0) << repository;
}

Context::~Context() { VURRELAY_DestroyContext(m_context); }

VURRELAY_Source Source(const std::wstring& url) {
  VURRELAY_Source source{};
  source.url = const_cast<wchar_t*>(url.c_str());
  return source;
}

namespace {

// Copies the product from source into repository; the status.
VURRELAY_Status CopyProduct(const std::string& repository, const std::string& source,
                            const VURRELAY_EntityItem& product, VURRELAY_EventCallback begin,
                            void* user) {
  VURRELAY_Context context = nullptr;
  const std::wstring path = W(repository);
  VURRELAY_Status status = VURRELAY_CreateContext(&context, path.c_str());
  if (status <= 0) return status;
  if (begin != nullptr) VURRELAY_SubscribeEvent(context, VURRELAY_EVENT_DOWNLOADBEGIN, begin, user);
  // Source stores a pointer into this string, so it needs a name and must live until the copy is
  // done.
  const std::wstring url = W(source);
  VURRELAY_Source sources[] = {Source(url)};
  VURRELAY_Product request = Request(product);
  VURRELAY_Information* info = nullptr;
  status = VURRELAY_Duplicate(context, &request, 1, sources, 1, &info);
  VURRELAY_DestroyData(info);
  VURRELAY_DestroyContext(context);
  return status;
}

// True when fd became readable within timeoutMs.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  // A closed writing end also counts as readable, so callers still have to check how many bytes
  // they read.
  return rc == 1;
}

// The child's pipe ends. The first callback reports with one byte and then blocks until the parent
// answers; later callbacks pass straight through. If the parent closes its end without writing,
// the read returns 0 and the child exits with 6.
struct HolderPipes {
  int locked;
  int release;
  bool first = true;
  static int Begin(VURRELAY_EventType, VURRELAY_EventMessage*, void* user) {
    auto* self = static_cast<HolderPipes*>(user);
    if (!self->first) return 1;
    self->first = false;
    char byte = 'L';
    if (write(self->locked, &byte, 1) != 1) _exit(5);
    if (read(self->release, &byte, 1) != 1) _exit(6);
    return 1;
  }
};

}  // namespace

RepositoryHolder::RepositoryHolder(const std::string& repository, const std::string& source,
                                   const VURRELAY_EntityItem& product) {
  int locked[2], release[2];
  if (pipe(locked) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  if (pipe(release) != 0) {
    close(locked[0]);
    close(locked[1]);
    ADD_FAILURE() << "pipe";
    return;
  }
  m_pid = fork();
  if (m_pid == 0) {
    // If the child kept its copy of the release pipe's writing end, its own read could never see
    // the end of the pipe.
    close(locked[0]);
    close(release[1]);
    HolderPipes pipes{locked[1], release[0]};
    // _exit ends the child without running the exit handlers and static destructors it inherited
    // from the test program.
    _exit(CopyProduct(repository, source, product, HolderPipes::Begin, &pipes) > 0 ? 0 : 1);
  }
  // With the parent's copy closed, a child that dies early ends the wait below at once instead of
  // after 10 seconds.
  close(locked[1]);
  close(release[0]);
  m_release = release[1];
  char byte = 0;
  m_holding = m_pid > 0 && Readable(locked[0], 10000) && read(locked[0], &byte, 1) == 1;
  close(locked[0]);
  EXPECT_TRUE(m_holding) << "the holder did not get the repository";
}

// Returns true only for exit code 0, which the child gives for a positive copy status. A second
// call, or one after Kill, returns false.
bool RepositoryHolder::Release() {
  if (m_pid <= 0) return false;
  if (m_release >= 0) {
    if (write(m_release, "R", 1) != 1) {
    }
    close(m_release);
    m_release = -1;
  }
  int exitStatus = 0;
  const bool reaped = waitpid(m_pid, &exitStatus, 0) == m_pid;
  // Forgetting the reaped process keeps the destructor's Kill from signalling an unrelated process
  // that got the same id.
  m_pid = -1;
  return reaped && WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0;
}

void RepositoryHolder::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

RepositoryHolder::~RepositoryHolder() {
  Kill();
  if (m_release >= 0) close(m_release);
}

// The status travels over a pipe because an exit code carries only 8 bits.
bool CopyInChild(const std::string& repository, const std::string& source,
                 const VURRELAY_EntityItem& product, long waitMs, VURRELAY_Status* status) {
  int result[2];
  if (pipe(result) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    // Set after the fork, so the test process keeps its own environment; a negative waitMs leaves
    // the inherited setting.
    if (waitMs >= 0) setenv("VURRELAY_LOCK_WAIT_MS", std::to_string(waitMs).c_str(), 1);
    const VURRELAY_Status got = CopyProduct(repository, source, product, nullptr, nullptr);
    _exit(write(result[1], &got, sizeof got) == sizeof got ? 0 : 1);
  }
  close(result[1]);
  bool ended = child > 0 && Readable(result[0], 20000) &&
               read(result[0], status, sizeof *status) == static_cast<ssize_t>(sizeof *status);
  close(result[0]);
  if (child > 0) {
    // Without a complete status the child may still be stuck in the copy, and waitpid would then
    // block forever unless it is killed first.
    if (!ended) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return ended;
}

std::string StatusText(VURRELAY_Status status) {
  // The call is given no length, so a status text and its terminator have to fit in 64 characters.
  wchar_t buffer[64] = {};
  VURRELAY_GetStatusMessage(buffer, status);
  return A(buffer);
}

}  // namespace relaytest
