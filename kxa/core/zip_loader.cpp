// CDom::RegisterLoader and RegisterArchiveLoader: a package searcher over the
// archives of app.lua.zippath.
//
// Each Lua state that gets the searcher owns a cache (a full user value with
// __gc, an upvalue of the searcher) of archive directories: an archive's
// central directory is read once (for an ordinary archive in one read of its
// end, else through wxWidgets' reader) and kept until the file's size, mtime,
// ctime, inode or device changes. A require then reads that entry alone (one pread of
// its local header and data), inflates it, checks its CRC and compiles it.
// An admitted archive held open is looked at and read only through its
// descriptor; any other archive is looked up and opened by its path, and an
// admitted one of those must still be the file that was admitted.
//
// Lua errors longjmp over these frames, so the searcher itself holds no C++
// object; the work is done by a helper that returns before anything is raised.
#include "kxa/core/zip_loader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <wx/log.h>
#include <wx/stream.h>
#include <wx/zipstrm.h>
#include <zlib.h>
#include <lua.hpp>

#include "kxa/core/dom.h"
#include "kxa/core/lua_text.h"

namespace KxaCore {

namespace {

const char kCacheClass[] = "KxaCore.ArchiveCache";
const char kZipPathVar[] = "app.lua.zippath";

struct FileStamp {
  off_t size = -1;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};  // also moves on chmod, so a fixed permission is seen
  ino_t ino = 0;
  dev_t dev = 0;

  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && ino == o.ino &&
           dev == o.dev;
  }
};

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  stamp.ino = st.st_ino;
  stamp.dev = st.st_dev;
  return stamp;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A seekable, buffered stream over an open file, read with pread from a
// position of its own (the descriptor's offset is never used or moved, so
// several readers may share one descriptor).
class FdInputStream : public wxInputStream {
 public:
  FdInputStream(int fd, off_t size) : m_fd(fd), m_size(size) {}
  wxFileOffset GetLength() const override { return m_size; }
  bool IsSeekable() const override { return true; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_at >= m_end) {
      m_begin = m_end = m_at = 0;
      ssize_t n;
      do n = pread(m_fd, m_buffer.data(), m_buffer.size(), m_pos);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
      }
      if (n == 0) {
        m_lasterror = wxSTREAM_EOF;
        return 0;
      }
      m_begin = m_pos;
      m_end = static_cast<size_t>(n);
    }
    const size_t count = std::min(size, m_end - m_at);
    memcpy(buffer, m_buffer.data() + m_at, count);
    m_at += count;
    m_pos += static_cast<off_t>(count);
    return count;
  }
  wxFileOffset OnSysSeek(wxFileOffset pos, wxSeekMode mode) override {
    const wxFileOffset base = mode == wxFromStart ? 0 : mode == wxFromCurrent ? m_pos : m_size;
    const wxFileOffset to = base + pos;
    if (to < 0) return wxInvalidOffset;
    m_pos = static_cast<off_t>(to);
    // Still inside the buffer: no read needed.
    if (m_pos >= m_begin && m_pos < m_begin + static_cast<off_t>(m_end)) {
      m_at = static_cast<size_t>(m_pos - m_begin);
    } else {
      m_at = m_end = 0;
    }
    return to;
  }
  wxFileOffset OnSysTell() const override { return m_pos; }

 private:
  int m_fd;
  off_t m_size;
  off_t m_pos = 0;
  off_t m_begin = 0;  // file offset of m_buffer[0]
  size_t m_at = 0, m_end = 0;
  std::array<char, 16384> m_buffer{};
};

// Where one entry's data sits, from the central directory.
struct EntryInfo {
  uint64_t offset = 0;  // of the local header
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  int method = 0;
};

// One archive's directory: file entries by internal name.
struct ArchiveIndex {
  FileStamp stamp;
  bool readable = false;
  std::unordered_map<std::string, EntryInfo> entries;
};

bool ReadAt(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, &out[done], length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True for an entry name that wxWidgets takes as it is: printable ASCII
// without "\\" or ":", not absolute, and no empty, "." or ".." component
// (a final "/" aside, which makes a directory).
bool IsPlainName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7e || c == '\\' || c == ':') return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const size_t n = end - start;
    if (n == 0 || (n == 1 && name[start] == '.') || (n == 2 && name.compare(start, 2, "..") == 0))
      return false;
    start = end + 1;
  }
  return true;
}

// Reads the directory of an ordinary archive in one read as a rule: its end
// record at the very end of the file (no comment), one disk, no ZIP64
// fields, the central directory right before the end record, and plain entry
// names. Sets decided to false, with index untouched, for anything else,
// which wxWidgets' reader is left to judge.
bool ReadPlainIndex(int fd, off_t size, ArchiveIndex& index, bool& decided) {
  decided = false;
  const size_t kEnd = 22;
  if (size < static_cast<off_t>(kEnd)) return false;
  const size_t tail = static_cast<size_t>(std::min<off_t>(size, 65536 + kEnd));
  std::string buf;
  if (!ReadAt(fd, static_cast<uint64_t>(size) - tail, tail, buf)) return false;
  const auto* end = reinterpret_cast<const unsigned char*>(buf.data()) + tail - kEnd;
  if (Le32(end) != 0x06054b50 || Le16(end + 4) != 0 || Le16(end + 6) != 0 || Le16(end + 20) != 0)
    return false;
  const uint32_t count = Le16(end + 10), cdSize = Le32(end + 12), cdOffset = Le32(end + 16);
  if (Le16(end + 8) != count || count == 0xffff || cdSize == 0xffffffffu || cdOffset == 0xffffffffu)
    return false;
  if (static_cast<uint64_t>(cdOffset) + cdSize + kEnd != static_cast<uint64_t>(size)) return false;
  std::string separate;
  const unsigned char* cd;
  if (cdSize + kEnd <= tail) {
    cd = end - cdSize;
  } else {
    if (!ReadAt(fd, cdOffset, cdSize, separate)) return false;
    cd = reinterpret_cast<const unsigned char*>(separate.data());
  }
  std::unordered_map<std::string, EntryInfo> entries;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > cdSize) return false;
    const unsigned char* h = cd + at;
    if (Le32(h) != 0x02014b50) return false;
    const uint32_t nameLength = Le16(h + 28), extraLength = Le16(h + 30),
                   commentLength = Le16(h + 32);
    const size_t next = at + 46 + nameLength + extraLength + commentLength;
    if (next > cdSize || Le16(h + 34) != 0) return false;
    EntryInfo info;
    info.method = static_cast<int>(Le16(h + 10));
    info.crc = Le32(h + 16);
    info.compressedSize = Le32(h + 20);
    info.size = Le32(h + 24);
    info.offset = Le32(h + 42);
    if (info.compressedSize == 0xffffffffu || info.size == 0xffffffffu ||
        info.offset == 0xffffffffu)
      return false;
    const uint32_t attributes = Le32(h + 38);
    std::string name(reinterpret_cast<const char*>(h + 46), nameLength);
    if (!IsPlainName(name)) return false;
    const bool dirName = name.back() == '/';
    // A directory by its attributes (MS-DOS bit or Unix mode) but not by its
    // name, or the other way round: left to wxWidgets.
    const bool dirAttributes = (attributes & 0x10) != 0 || ((attributes >> 16) & S_IFMT) == S_IFDIR;
    if (dirAttributes && !dirName) return false;
    if (!dirName) entries.emplace(std::move(name), info);
    at = next;
  }
  if (at != cdSize) return false;
  decided = true;
  index.entries.swap(entries);
  return true;
}

// wxWidgets' reader, for every archive the plain one leaves to it.
bool ReadIndexThroughWx(int fd, off_t size, ArchiveIndex& index) {
  wxLogNull quiet;  // our own messages say what went wrong
  FdInputStream file(fd, size);
  wxZipInputStream zip(file, wxConvUTF8);
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    if (entry->IsDir()) continue;
    EntryInfo info;
    if (entry->GetOffset() < 0 || entry->GetCompressedSize() < 0 || entry->GetSize() < 0)
      return false;
    info.offset = static_cast<uint64_t>(entry->GetOffset());
    info.compressedSize = static_cast<uint64_t>(entry->GetCompressedSize());
    info.size = static_cast<uint64_t>(entry->GetSize());
    info.crc = entry->GetCrc();
    info.method = entry->GetMethod();
    index.entries.emplace(std::string(entry->GetInternalName().utf8_str()), info);
  }
  if (zip.GetLastError() == wxSTREAM_EOF) return true;
  // wxWidgets finds no directory in an archive without entries; such an
  // archive (a bare end record) is valid, just empty.
  char end[22];
  return index.entries.empty() && file.SeekI(-22, wxFromEnd) != wxInvalidOffset &&
         file.Read(end, sizeof end).LastRead() == sizeof end && memcmp(end, "PK\x05\x06", 4) == 0 &&
         end[10] == 0 && end[11] == 0;
}

// The archive's directory: the plain reader's, else wxWidgets'.
bool ReadIndex(int fd, off_t size, ArchiveIndex& index) {
  bool decided = false;
  const bool ok = ReadPlainIndex(fd, size, index, decided);
  return decided ? ok : ReadIndexThroughWx(fd, size, index);
}

// CRC-32 of ZIP entries (zlib's, polynomial 0xEDB88320).
uint32_t Crc32(const char* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt part = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), part);
    data += part;
    size -= part;
  }
  return static_cast<uint32_t>(crc);
}

// Inflates a raw deflate stream that must come to exactly size bytes and end
// there (bytes after its end are ignored).
bool Inflate(const std::string& compressed, uint64_t size, std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  // One byte more than the entry's size shows a stream that runs past it.
  data.resize(static_cast<size_t>(size) + 1);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(&data[0]);
  z.avail_out = static_cast<uInt>(data.size());
  const int status = inflate(&z, Z_FINISH);
  const bool ok = status == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  data.resize(static_cast<size_t>(size));
  return ok;
}

// Opens the archive as the loader may read it: the admitted file's own
// descriptor, or the path opened (without blocking on a FIFO) when that names
// a regular file which, for an admitted archive, is still the one admitted.
// -1 otherwise; owned receives a descriptor opened here; st its fstat.
int OpenArchive(const std::string& path, const AdmittedArchives::File* admitted, Fd& owned,
                struct stat& st) {
  const bool held = admitted && admitted->fd >= 0;
  const int fd =
      held ? admitted->fd : (owned.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (admitted && !AdmittedArchives::IsSame(*admitted, st)) return -1;
  return fd;
}

// Reads one entry alone (its local header and data, in one read as a rule),
// checking its length and CRC.
bool ReadEntry(int fd, off_t fileSize, const EntryInfo& entry, std::string& data) {
  const uint64_t kLocalSize = 30;
  if (entry.compressedSize > (1u << 30) || entry.size > (1u << 30)) return false;
  // Room for a usual name and extra field; read again when they are longer.
  std::string raw;
  size_t want = static_cast<size_t>(kLocalSize + 512 + entry.compressedSize);
  if (fileSize < 0 || entry.offset + kLocalSize > static_cast<uint64_t>(fileSize)) return false;
  want =
      static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(fileSize) - entry.offset));
  if (!ReadAt(fd, entry.offset, want, raw)) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(raw.data());
  if (!(h[0] == 'P' && h[1] == 'K' && h[2] == 3 && h[3] == 4)) return false;
  const uint64_t start = kLocalSize + (h[26] | (h[27] << 8)) + (h[28] | (h[29] << 8));
  if (start + entry.compressedSize > raw.size()) {
    if (!ReadAt(fd, entry.offset + start, static_cast<size_t>(entry.compressedSize), raw))
      return false;
  } else {
    raw.erase(0, static_cast<size_t>(start));
    raw.resize(static_cast<size_t>(entry.compressedSize));
  }

  if (entry.method == wxZIP_METHOD_STORE) {
    data.swap(raw);
  } else if (entry.method == wxZIP_METHOD_DEFLATE) {
    if (!Inflate(raw, entry.size, data)) return false;
  } else {
    return false;
  }
  return data.size() == entry.size && Crc32(data.data(), data.size()) == entry.crc;
}

class ArchiveCache {
 public:
  explicit ArchiveCache(std::shared_ptr<const AdmittedArchives> admitted)
      : m_admitted(std::move(admitted)) {}

  enum class Found { kMissing, kReplaced, kIndexed };

  // The archive's index, re-read when the file changed. kMissing when no
  // regular file is there; kReplaced when an admitted archive's path no
  // longer names the admitted file (or it changed owner or mode). A present
  // but unreadable archive gives an index that is not readable (and is tried
  // again once the file changes).
  Found Lookup(const std::string& path, const ArchiveIndex*& result) {
    result = nullptr;
    const AdmittedArchives::File* admitted = m_admitted ? m_admitted->Find(path) : nullptr;
    struct stat st;
    const bool held = admitted && admitted->fd >= 0;
    if ((held ? fstat(admitted->fd, &st) : stat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) {
      m_archives.erase(path);
      return Found::kMissing;
    }
    if (admitted && !AdmittedArchives::IsSame(*admitted, st)) {
      m_archives.erase(path);
      return Found::kReplaced;
    }
    const FileStamp stamp = StampOf(st);
    auto& slot = m_archives[path];
    if (!slot || !(slot->stamp == stamp)) {
      auto index = std::make_unique<ArchiveIndex>();
      index->stamp = stamp;
      Fd owned{-1};
      struct stat opened = st;
      // A held archive was just looked at through its descriptor.
      const int fd = held ? admitted->fd : OpenArchive(path, admitted, owned, opened);
      // What was read is what the stamp says: a change in between shows at
      // the next look.
      if (fd >= 0) index->stamp = StampOf(opened);
      index->readable = fd >= 0 && ReadIndex(fd, opened.st_size, *index);
      if (!index->readable) index->entries.clear();
      slot = std::move(index);
    }
    result = slot.get();
    return Found::kIndexed;
  }

  // Reads the entry of the archive found by Lookup.
  bool Read(const std::string& path, const EntryInfo& entry, std::string& data) const {
    const AdmittedArchives::File* admitted = m_admitted ? m_admitted->Find(path) : nullptr;
    Fd owned{-1};
    struct stat st;
    const int fd = OpenArchive(path, admitted, owned, st);
    return fd >= 0 && ReadEntry(fd, st.st_size, entry, data);
  }

 private:
  std::shared_ptr<const AdmittedArchives> m_admitted;
  std::unordered_map<std::string, std::unique_ptr<ArchiveIndex>> m_archives;
};

void SplitList(const std::string& list, std::vector<std::string>& items) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) items.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
}

// True when the main chunk named chunkName is running on L's stack: its
// module is required again before it has loaded (an unguarded cycle).
bool MainChunkIsRunning(lua_State* L, const std::string& chunkName) {
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); level++) {
    if (lua_getinfo(L, "S", &ar) && strcmp(ar.what, "main") == 0 && chunkName == ar.source)
      return true;
  }
  return false;
}

// Loads the entry found in archive; false with the error message pushed.
bool LoadEntry(lua_State* L, const char* module, const ArchiveCache& cache,
               const std::string& archive, const std::string& name, const EntryInfo& entry) {
  const std::string where = archive + ":" + name;
  std::string code;
  std::string failure;
  if (MainChunkIsRunning(L, "@" + where)) {
    failure = "require loop: '" + std::string(module) + "' is required again before it has loaded";
  } else if (!cache.Read(archive, entry, code)) {
    failure = "damaged entry (bad length or checksum)";
  } else if (luaL_loadbuffer(L, code.data(), code.size(), ("@" + where).c_str()) != LUA_OK) {
    size_t len = 0;
    const char* msg = lua_tolstring(L, -1, &len);
    failure.assign(msg ? msg : "?", msg ? len : 1);
    lua_pop(L, 1);
  }
  if (!failure.empty()) {
    PushTextProtected(L, "error loading module '" + std::string(module) + "' from file '" + where +
                             "':\n\t" + failure);
    return false;
  }
  return PushTextProtected(L, where) == LUA_OK;  // the loader's second argument
}

// Result of a search: the number of values left for the searcher to return,
// -1 with an error message on the stack top, or -2 when out of memory.
int Search(lua_State* L, const CDom& dom, ArchiveCache& cache, const char* module) {
  try {
    std::vector<std::string> archives;
    SplitList(dom.Get(kZipPathVar), archives);
    std::string base(module);
    for (auto& c : base)
      if (c == '.') c = '/';
    const std::string candidates[] = {base + ".lua", base + "/init.lua"};

    enum class State { kMissing, kReplaced, kUnreadable, kSearched };
    std::vector<State> states;
    states.reserve(archives.size());
    for (const auto& archive : archives) {
      const ArchiveIndex* index = nullptr;
      const ArchiveCache::Found found = cache.Lookup(archive, index);
      if (found != ArchiveCache::Found::kIndexed || !index->readable) {
        states.push_back(found == ArchiveCache::Found::kMissing    ? State::kMissing
                         : found == ArchiveCache::Found::kReplaced ? State::kReplaced
                                                                   : State::kUnreadable);
        continue;
      }
      states.push_back(State::kSearched);
      for (const auto& candidate : candidates) {
        auto it = index->entries.find(candidate);
        if (it != index->entries.end())
          return LoadEntry(L, module, cache, archive, candidate, it->second) ? 2 : -1;
      }
    }

    // Nothing found: say what was tried, the way Lua's own searchers do.
    std::string tried;
    if (archives.empty()) tried = std::string("\n\tno archive in ") + kZipPathVar;
    for (size_t i = 0; i < archives.size(); i++) {
      if (states[i] == State::kMissing) {
        tried += "\n\tno archive '" + archives[i] + "'";
      } else if (states[i] == State::kReplaced) {
        tried +=
            "\n\tarchive '" + archives[i] + "' is no longer the file admitted to the search path";
      } else if (states[i] == State::kUnreadable) {
        tried += "\n\tcannot read archive '" + archives[i] + "'";
      } else {
        for (const auto& candidate : candidates)
          tried += "\n\tno file '" + archives[i] + ":" + candidate + "'";
      }
    }
    return PushTextProtected(L, tried) == LUA_OK ? 1 : -1;
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

int ArchiveSearcher(lua_State* L) {
  const char* module = luaL_checkstring(L, 1);
  const auto* dom = static_cast<const CDom*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto* cache = static_cast<ArchiveCache*>(lua_touserdata(L, lua_upvalueindex(2)));
  int n = Search(L, *dom, *cache, module);
  if (n == -2) return luaL_error(L, "not enough memory");
  if (n < 0) return lua_error(L);
  return n;
}

int ArchiveCacheGc(lua_State* L) {
  auto* cache = static_cast<ArchiveCache*>(luaL_checkudata(L, 1, kCacheClass));
  cache->~ArchiveCache();
  return 0;
}

// Placement-constructs the cache in memory Lua owns; false when out of memory.
bool ConstructCache(void* memory, const std::shared_ptr<const AdmittedArchives>* admitted) {
  try {
    new (memory) ArchiveCache(admitted ? *admitted : nullptr);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

AdmittedArchives::AdmittedArchives(size_t descriptorBudget) : m_budget(descriptorBudget) {}

AdmittedArchives::~AdmittedArchives() {
  for (const auto& kv : m_files)
    if (kv.second.fd >= 0) close(kv.second.fd);
}

void AdmittedArchives::Admit(const std::string& path, int fd, const struct stat& st) {
  File file;
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.uid = st.st_uid;
  file.mode = st.st_mode;
  const bool keep = m_held < m_budget;
  if (keep) file.fd = fd;
  if (!m_files.emplace(path, file).second || !keep) {
    close(fd);
    return;
  }
  ++m_held;
}

const AdmittedArchives::File* AdmittedArchives::Find(const std::string& path) const {
  if (m_files.empty()) return nullptr;
  auto it = m_files.find(path);
  return it == m_files.end() ? nullptr : &it->second;
}

bool AdmittedArchives::IsSame(const File& file, const struct stat& st) {
  return st.st_dev == file.dev && st.st_ino == file.ino && st.st_uid == file.uid &&
         st.st_mode == file.mode;
}

size_t AdmittedArchives::DefaultDescriptorBudget() {
  const size_t kReserve = 64;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_cur;
  const size_t half = static_cast<size_t>(std::min<rlim_t>(soft, rlim_t(1) << 20)) / 2;
  return half > kReserve ? half - kReserve : 0;
}

namespace {

// admitted may be null. Holds no C++ object: Lua errors unwind over it.
void Register(lua_State* L, const CDom& dom,
              const std::shared_ptr<const AdmittedArchives>* admitted) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  if (!lua_istable(L, -1)) luaL_error(L, "RegisterLoader: the package library is not open");
  lua_getfield(L, -1, "searchers");
  if (!lua_istable(L, -1)) luaL_error(L, "RegisterLoader: package.searchers is not a table");
  const int searchers = lua_gettop(L);

  lua_pushlightuserdata(L, const_cast<CDom*>(&dom));
  void* memory = lua_newuserdata(L, sizeof(ArchiveCache));
  if (!ConstructCache(memory, admitted)) luaL_error(L, "not enough memory");
  if (luaL_newmetatable(L, kCacheClass)) {
    lua_pushcfunction(L, ArchiveCacheGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  lua_pushcclosure(L, ArchiveSearcher, 2);

  // Right after package.preload, which is the first searcher.
  const int n = static_cast<int>(lua_rawlen(L, searchers));
  const int at = n >= 1 ? 2 : 1;
  for (int i = n; i >= at; i--) {
    lua_rawgeti(L, searchers, i);
    lua_rawseti(L, searchers, i + 1);
  }
  lua_rawseti(L, searchers, at);
  lua_pop(L, 3);
}

}  // namespace

void CDom::RegisterLoader(lua_State* L) { Register(L, *this, nullptr); }

void RegisterArchiveLoader(lua_State* L, const CDom& dom,
                           const std::shared_ptr<const AdmittedArchives>& admitted) {
  Register(L, dom, &admitted);
}

}  // namespace KxaCore
