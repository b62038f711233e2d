// Helpers of the relay tests: temporary directories, files, ZIP archives made
// by Python's zipfile, catalogue lines and an event recorder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vurrelay.h"

#include "testing/temp_dir.h"

namespace relaytest {

using KxaTesting::TempDir;

using KxaTesting::Exists;    // any kind of file (lstat)
using KxaTesting::ReadFile;  // "" when missing
// The test fails when the file cannot be written.
void WriteFile(const std::string& path, const std::string& content);
void MakeDirs(const std::string& path);

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> List(const std::string& directory) {
  return KxaTesting::ListDir(directory);
}

struct ZipEntry {
  std::string name;
  std::string data;
  long size = -1;  // >= 0: that many pattern bytes instead of data
  bool link = false;
  bool dir = false;
  int mode = 0644;
};
// Writes a ZIP archive with Python's zipfile.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// The wide form the callers of the library use (one character per byte).
std::wstring W(const std::string& text);
std::string A(const wchar_t* text);

VURRELAY_EntityItem Entity(int klass, int type, int language = -1, int platform = -1,
                           int region = -1, int oem = -1, uint64_t major = 0, uint64_t minor = 0,
                           uint64_t build = 0, uint64_t revision = 0);
// A product request without a component list.
VURRELAY_Product Request(const VURRELAY_EntityItem& entity);

// "product ..." and "component ..." catalogue lines.
std::string ProductLine(const VURRELAY_EntityItem& e);
std::string ComponentLine(const VURRELAY_EntityItem& e, const std::string& package);

// Records every event of a context; answers 0 to the `cancelAt`-th event of
// type `cancelType` (1-based; 0: never).
struct EventLog {
  struct Event {
    int type;
    std::string information;
    uint64_t total;
    uint64_t finished;
    bool hadMessage;
  };
  std::vector<Event> events;
  int cancelType = -1;
  int cancelAt = 0;
  int seen = 0;

  void SubscribeAll(VURRELAY_Context context);
  static int Callback(VURRELAY_EventType type, VURRELAY_EventMessage* message, void* user);
  std::vector<int> Types() const;
};

// A context on a repository path; fails the test when it cannot be made.
class Context {
 public:
  explicit Context(const std::string& repository);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  VURRELAY_Context get() const { return m_context; }

 private:
  VURRELAY_Context m_context = nullptr;
};

// One source record for a directory or URL (the string must outlive it).
VURRELAY_Source Source(const std::wstring& url);

// An information record released at scope end.
class Information {
 public:
  Information() = default;
  ~Information() { VURRELAY_DestroyData(m_record); }
  Information(const Information&) = delete;
  Information& operator=(const Information&) = delete;
  VURRELAY_Information** out() { return &m_record; }
  VURRELAY_Information* operator->() const { return m_record; }
  VURRELAY_Information* get() const { return m_record; }

 private:
  VURRELAY_Information* m_record = nullptr;
};

// A second process that holds a repository's lock: it copies the product
// `product` from source into repository and stops in its first
// "downloadbegin" callback. The constructor returns once it is there (the test
// fails otherwise); the destructor kills it (SIGKILL) if still running.
class RepositoryHolder {
 public:
  RepositoryHolder(const std::string& repository, const std::string& source,
                   const VURRELAY_EntityItem& product);
  ~RepositoryHolder();
  RepositoryHolder(const RepositoryHolder&) = delete;
  RepositoryHolder& operator=(const RepositoryHolder&) = delete;

  bool Holding() const { return m_holding; }
  // Lets the copy finish; true when it succeeded.
  bool Release();
  // Kills the holder with SIGKILL and reaps it.
  void Kill();

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_holding = false;
};

// Copies the product from source into repository in a child process, so a
// call that hangs cannot stop the test. waitMs >= 0 sets the lock's wait limit
// (VURRELAY_LOCK_WAIT_MS) there. Sets *status and returns true, or returns
// false when the call had not returned after 20 s (the child is killed).
bool CopyInChild(const std::string& repository, const std::string& source,
                 const VURRELAY_EntityItem& product, long waitMs, VURRELAY_Status* status);

// The status's text.
std::string StatusText(VURRELAY_Status status);

}  // namespace relaytest
