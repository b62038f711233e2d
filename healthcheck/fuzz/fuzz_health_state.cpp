// Any contents of "health_state": an engine constructed over it takes the two category
// states exactly when the file holds the whole run its count announces (the count read
// as unsigned), never restores the fail-open word, logs the values it took, and leaves
// behind, when it is destroyed, the one 10-byte record with those states and no
// temporary file.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "healthcheck.h"
#include "testing/temp_dir.h"

// ---- Host contract. Reading and writing the state file sends no event. ----
extern "C" {
unsigned int tavd_log_mask = 1u << 7;  // debug lines only: the read and write lines
void* tavd_event_alloc(int) { abort(); }
int send_tavd_event_async(void*) { abort(); }
void tavd_event_release(void*) { abort(); }
void tavd_event_free_hc_cat_common(void*) { abort(); }
}

namespace {

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

void Capture(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  Lines().emplace_back(message);
}

size_t Count(const std::string& text) {
  size_t n = 0;
  for (const auto& line : Lines()) n += line.find(text) != std::string::npos;
  return n;
}

struct States {
  uint8_t s0 = HC_STATE_UNKNOWN;
  uint8_t s1 = HC_STATE_UNKNOWN;
};

// The reader's rule, written out plainly: the count is unsigned; nothing is taken unless
// every announced state byte is present; then the first one or two are.
States Reference(const uint8_t* data, size_t size) {
  States s;
  if (size < 4) return s;
  const uint64_t count = uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16 |
                         uint64_t{data[3]} << 24;
  if (size - 4 < count) return s;
  if (count >= 1) s.s0 = data[4];
  if (count >= 2) s.s1 = data[5];
  return s;
}

std::string Line(const char* verb, int category, unsigned value) {
  char line[96];
  std::snprintf(line, sizeof line, "[HealthCheck] %s health state for category[%d]=0x%02X | ", verb,
                category, value);
  return line;
}

std::vector<unsigned char> ReadAll(const char* path) {
  const std::string text = KxaTesting::ReadFile(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::unique_ptr<KxaTesting::TempDir> g_dir;
int g_startDir = -1;  // the directory libFuzzer was started in

// The engine's file is relative to the current directory; libFuzzer's own paths (corpus,
// artifacts) may be relative too, so the scratch folder is current only while one input runs.
struct InScratchDir {
  InScratchDir() {
    if (chdir(g_dir->path().c_str()) != 0) abort();
  }
  ~InScratchDir() {
    if (fchdir(g_startDir) != 0) abort();
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine's writer syncs every file it writes; on a memory file system that costs
  // nothing, so the one scratch folder goes there when the machine has one.
  struct stat st;
  if (std::getenv("TMPDIR") == nullptr && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode))
    setenv("TMPDIR", "/dev/shm", 0);
  g_dir = std::make_unique<KxaTesting::TempDir>("fuzz_health_state");
  g_startDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_startDir < 0) abort();
  g_log_set_handler(
      nullptr,
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      Capture, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InScratchDir scratch;
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (!KxaTesting::WriteFile("health_state", before)) abort();
  const States want = Reference(data, size);
  Lines().clear();
  {
    HCEngine engine;
    if (engine.GetHealthState(0) != want.s0 || engine.GetHealthState(1) != want.s1) abort();
    if (engine.GetFailOpenStates() != 0) abort();  // the stored word is never taken
    if (Count(Line("Read", 0, want.s0)) != 1 || Count(Line("Read", 1, want.s1)) != 1 ||
        Lines().size() != 2)
      abort();
    // Reading never touches the file.
    if (KxaTesting::ReadFile("health_state") != before) abort();
  }
  // Destruction rewrites the file: the usual record, category 1 carried over.
  const std::vector<unsigned char> record{2, 0, 0, 0, want.s0, want.s1, 0, 0, 0, 0};
  if (ReadAll("health_state") != record) abort();
  if (Count(Line("Write", 0, want.s0)) != 1 || Count(Line("Write", 1, want.s1)) != 1 ||
      Count("[HealthCheck] Write services fail-oepn state: 0x00000000 | ") != 1)
    abort();
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    if (entry.path().filename() != "health_state") abort();  // a temporary file left behind
    ++entries;
  }
  if (entries != 1) abort();
  return 0;
}
