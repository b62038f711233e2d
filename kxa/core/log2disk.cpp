#include "kxa/core/log2disk.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kxa/core/dom.h"
#include "kxa/core/escape_controls.h"
#include "kxa/core/own_folder.h"

namespace KxaCore {

namespace {

constexpr size_t kMaxPendingLines = 10000;
// How often the path is compared with the open file (a rotation noticed).
constexpr long long kRenameCheckMs = 1000;

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* LevelWord(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
      return "Fatal";
    case wxLOG_Error:
      return "Error";
    case wxLOG_Warning:
      return "Warning";
    case wxLOG_Message:
      return "Message";
    case wxLOG_Status:
      return "Status";
    case wxLOG_Info:
      return "Info";
    case wxLOG_Debug:
      return "Debug";
    case wxLOG_Trace:
      return "Trace";
    case wxLOG_Progress:
      return "Progress";
    default:
      return "User";
  }
}

// Whether EscapeControls would change the text: a C0 control other than a
// tab, DEL, or the lead byte of a C1 control.
bool NeedsEscaping(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F || c == 0xC2) return true;
  }
  return false;
}

std::string FormatLine(time_t when, const char* levelWord, const char* text, size_t size) {
  tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  if (strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
  std::string line;
  line.reserve(64 + size);
  line += stamp;
  line += ' ';
  line += std::to_string(getpid());
  line += ' ';
  line += levelWord;
  line += ' ';
  if (NeedsEscaping(text, size))
    line += EscapeControls(std::string(text, size));
  else
    line.append(text, size);
  line += '\n';
  return line;
}

std::string FormatLine(time_t when, const char* levelWord, const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return FormatLine(when, levelWord, utf8.data(), utf8.length());
}

// One write(2) for the whole text; only a short write makes a second one.
bool WriteWhole(int fd, const std::string& line, int& err) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void ToStderr(const std::string& text) {
  int err = 0;
  WriteWhole(STDERR_FILENO, text, err);
}

// True when the file holds the first `part` bytes of `line` at `start`, the
// end of the file less `part`. A descriptor that cannot read (a log file its
// writer may not read) has only the offset its last write left to go by.
bool HoldsPartAt(int fd, const std::string& line, size_t part, off_t start) {
  std::string tail(part, '\0');
  size_t got = 0;
  while (got < part) {
    const ssize_t n = pread(fd, &tail[got], part - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) return lseek(fd, 0, SEEK_CUR) == start + static_cast<off_t>(part);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return tail.compare(0, part, line, 0, part) == 0;
}

// Cuts off the first `part` bytes of `line`, which a write left at the end of
// the log file, so that the file ends with the previous whole line again. Only
// while the file still ends with exactly those bytes: another writer of the
// file could have appended after them only if room came back in that instant,
// and its line (ending in a line end, which our part never does) is not cut.
void TakeBack(int fd, const std::string& line, size_t part) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(part)) return;
  const off_t start = st.st_size - static_cast<off_t>(part);
  if (!HoldsPartAt(fd, line, part, start)) return;
  if (ftruncate(fd, start) != 0) {
    // Nothing more to do: the failed write is what gets reported.
  }
}

// Appends the line to the log file (an O_APPEND descriptor), whole or not at
// all. A file system that fills up takes a line only up to its last free block
// and refuses the rest; the part that did land is taken back, so the file
// never holds half a line and the first line after room comes back starts on
// a line of its own.
bool AppendLine(int fd, const std::string& line, int& err) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      if (done > 0) TakeBack(fd, line, done);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct CLog2Disk::Impl {
  mutable std::mutex mutex;
  CDom* dom = nullptr;
  std::string path;           // empty while unknown
  std::string dirPath, leaf;  // the folder and the file name in it, set with path
  int fd = -1;
  bool openReported = false;
  bool writeFailing = false;
  long long nextRenameCheck = 0;  // MonotonicMs() of the next comparison
  bool pathMissing = false;       // the last comparison found nothing at path
  bool reopenReported = false;
  std::vector<std::string> pending;

  void CloseFile() {
    if (fd >= 0) close(fd);
    fd = -1;
    pathMissing = false;
  }

  // Finds the file name and opens the file when possible, then writes what
  // was kept. Called with the mutex held.
  bool EnsureOpen() {
    if (fd >= 0) return true;
    if (path.empty() && dom) {
      const std::string work = dom->Get("app.path.work");
      const std::string name = dom->Get("app.name");
      if (!work.empty() && !name.empty()) {
        path = work + "/" + name + ".log";
        dirPath = work;
        leaf = name + ".log";
      }
    }
    if (path.empty()) return false;
    std::string why;
    fd = OpenLogFile(why);
    if (fd < 0) {
      if (!openReported)
        ToStderr("kxa: cannot open log file " + EscapeControls(path) + ": " + why +
                 "; keeping lines until it can be opened\n");
      openReported = true;
      return false;
    }
    openReported = false;
    std::vector<std::string> kept;
    kept.swap(pending);
    for (const std::string& line : kept) Write(line);
    return true;
  }

  // The log file below the work folder, judged on the folder's descriptor and
  // opened without following a link; -1 with the reason in why.
  int OpenLogFile(std::string& why) const {
    const COwnFolder folder = COwnFolder::Open(dirPath);
    if (!folder.trusted()) {
      why = folder.state() == COwnFolder::State::kUntrusted ? "its folder " + folder.why()
                                                            : folder.why();
      return -1;
    }
    return OpenLogFileIn(folder, why);
  }

  int OpenLogFileIn(const COwnFolder& folder, std::string& why) const {
    // Read access too, to check a part line before taking it back; a file
    // that may only be written is written all the same. O_NONBLOCK: a FIFO
    // at its place holds up neither the open nor a write (a line it cannot
    // take is dropped like one a full disk refuses).
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int file = openat(folder.fd(), leaf.c_str(), O_RDWR | flags, 0600);
    if (file < 0 && errno == EACCES)
      file = openat(folder.fd(), leaf.c_str(), O_WRONLY | flags, 0600);
    if (file < 0) why = errno == ELOOP ? "is a symbolic link" : strerror(errno);
    return file;
  }

  // Lines still kept go to the file if it can be opened now, else to
  // standard error. At exit the domain is not consulted: it may be gone.
  void Spill(bool readDom) {
    std::lock_guard<std::mutex> lock(mutex);
    CDom* const attached = dom;
    if (!readDom) dom = nullptr;
    const bool open = EnsureOpen();
    dom = attached;
    if (!open)
      for (const std::string& line : pending) ToStderr(line);
    pending.clear();
  }

  void Write(const std::string& line) {
    int err = 0;
    if (AppendLine(fd, line, err)) {
      writeFailing = false;
      return;
    }
    if (!writeFailing)
      ToStderr("kxa: cannot write log file " + EscapeControls(path) + ": " + strerror(err) +
               "; dropping lines until writing works again\n");
    writeFailing = true;
  }

  // Follows a rotation: at most once a second, compares the open file with
  // what path names in the work folder (not following a link) and, when that
  // is another file, opens it in place of the open one. Nothing at path (the
  // file renamed away) is given until the next comparison to appear, so that
  // logrotate's "create" makes it, not this. A link at path, or a file that
  // cannot be opened by the rules of the first open, leaves the lines going
  // to the open file (said once on standard error). Called with the mutex
  // held and the file open; each line goes whole to one file or the other.
  void FollowRename() {
    const long long now = MonotonicMs();
    if (now < nextRenameCheck) return;
    nextRenameCheck = now + kRenameCheckMs;
    struct stat opened {
    }, named{};
    if (fstat(fd, &opened) != 0) return;
    const COwnFolder folder = COwnFolder::Open(dirPath);
    if (!folder.trusted()) return;
    if (fstatat(folder.fd(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !pathMissing) {
        pathMissing = errno == ENOENT;
        return;
      }
    } else if (SameFile(opened, named)) {
      pathMissing = false;
      return;
    }
    pathMissing = false;
    std::string why;
    const int file =
        S_ISLNK(named.st_mode) ? (why = "is a symbolic link", -1) : OpenLogFileIn(folder, why);
    if (file < 0) {
      if (!reopenReported)
        ToStderr("kxa: cannot reopen log file " + EscapeControls(path) + ": " + why +
                 "; writing on to the file open before\n");
      reopenReported = true;
      return;
    }
    reopenReported = false;
    close(fd);
    fd = file;
  }

  void Put(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (EnsureOpen()) {
      FollowRename();
      Write(line);
    } else if (pending.size() < kMaxPendingLines) {
      pending.push_back(line);
    } else {
      ToStderr(line);
    }
  }

  // The disk logs alive in the process. wxWidgets never deletes its log
  // target when the process ends through exit(), which is how the agent ends,
  // so an exit handler spills what they still keep. Plain data with static
  // initialisers: usable by exit handlers and destructors that run after ours.
  Impl* nextLive = nullptr;  // guarded by liveLock
  static pthread_mutex_t liveLock;
  static Impl* live;
  static pthread_once_t atExitOnce;

  static void SpillLiveLogs() {
    pthread_mutex_lock(&liveLock);
    for (Impl* impl = live; impl; impl = impl->nextLive) impl->Spill(false);
    pthread_mutex_unlock(&liveLock);
  }
  static void RegisterSpillAtExit() { atexit(SpillLiveLogs); }

  void AddLive() {
    pthread_once(&atExitOnce, RegisterSpillAtExit);
    pthread_mutex_lock(&liveLock);
    nextLive = live;
    live = this;
    pthread_mutex_unlock(&liveLock);
  }
  void RemoveLive() {
    pthread_mutex_lock(&liveLock);
    for (Impl** p = &live; *p; p = &(*p)->nextLive) {
      if (*p == this) {
        *p = nextLive;
        break;
      }
    }
    pthread_mutex_unlock(&liveLock);
  }
};

pthread_mutex_t CLog2Disk::Impl::liveLock = PTHREAD_MUTEX_INITIALIZER;
CLog2Disk::Impl* CLog2Disk::Impl::live = nullptr;
pthread_once_t CLog2Disk::Impl::atExitOnce = PTHREAD_ONCE_INIT;

CLog2Disk::CLog2Disk() : m_impl(std::make_unique<Impl>()) { m_impl->AddLive(); }

CLog2Disk::~CLog2Disk() {
  m_impl->RemoveLive();
  m_impl->Spill(true);
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->CloseFile();
}

void CLog2Disk::SetDom(CDom* dom) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  if (dom != m_impl->dom) {
    m_impl->CloseFile();
    m_impl->path.clear();
    m_impl->dirPath.clear();
    m_impl->leaf.clear();
    m_impl->openReported = false;
  }
  m_impl->dom = dom;
  m_impl->EnsureOpen();
}

CDom* CLog2Disk::GetDom() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->dom;
}

wxString CLog2Disk::GetPath() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return wxString::FromUTF8(m_impl->path);
}

void CLog2Disk::WriteLine(const wxString& levelWord, const wxString& text) {
  m_impl->Put(FormatLine(time(nullptr), levelWord.utf8_str().data(), text));
}

void CLog2Disk::WriteLineUtf8(const char* levelWord, const std::string& text) {
  m_impl->Put(FormatLine(time(nullptr), levelWord, text.data(), text.size()));
}

void CLog2Disk::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  const time_t when =
      info.timestampMS ? static_cast<time_t>(info.timestampMS / 1000) : time(nullptr);
  m_impl->Put(FormatLine(when, LevelWord(level), msg));
}

CLog2Disk* CLog2Disk::Active() { return dynamic_cast<CLog2Disk*>(wxLog::GetActiveTarget()); }

}  // namespace KxaCore
