#include "kxa/core/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

namespace KxaCore {

namespace {

// ---------------------------------------------------------------------------
// The entry names as stored. wxZipEntry keeps names only after normalising them
// (leading slashes dropped), so the checks read the central directory raw.

struct RawEntry {
  std::string name;
  uint32_t externalAttributes = 0;
};

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Reads of an open archive (not owned).
class RawFile {
 public:
  explicit RawFile(int fd) : m_fd(fd) {}

  bool Ok() const { return m_fd >= 0; }
  bool Size(uint64_t& size) const {
    struct stat st;
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  bool ReadAt(uint64_t offset, size_t length, std::vector<unsigned char>& out) const {
    out.resize(length);
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(m_fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
};

const uint32_t kEndMagic = 0x06054b50;
const uint32_t kCentralMagic = 0x02014b50;
const uint32_t kZip64LocatorMagic = 0x07064b50;
const uint32_t kZip64EndMagic = 0x06064b50;
const size_t kEndSize = 22;
const size_t kCentralSize = 46;

// Reads every central directory record; false for an archive that is not a
// readable ZIP file (missing end record, truncated directory).
bool ReadRawDirectory(int fd, std::vector<RawEntry>& entries) {
  RawFile file(fd);
  uint64_t size = 0;
  if (!file.Ok() || !file.Size(size) || size < kEndSize) return false;

  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + 0xffff));
  const uint64_t tailStart = size - tailSize;
  std::vector<unsigned char> tail;
  if (!file.ReadAt(tailStart, tailSize, tail)) return false;
  size_t endAt = std::string::npos;
  for (size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (Le32(&tail[i]) == kEndMagic && i + kEndSize + Le16(&tail[i + 20]) <= tailSize) {
      endAt = i;
      break;
    }
  }
  if (endAt == std::string::npos) return false;
  const unsigned char* end = &tail[endAt];
  const uint64_t endPos = tailStart + endAt;
  uint64_t cdSize = Le32(end + 12);
  uint64_t cdOffset = Le32(end + 16);
  uint64_t count = Le16(end + 10);
  bool zip64 = false;

  if ((cdOffset == 0xffffffffu || cdSize == 0xffffffffu || Le16(end + 10) == 0xffff) &&
      endAt >= 20 && Le32(end - 20) == kZip64LocatorMagic) {
    std::vector<unsigned char> rec;
    const uint64_t at = Le64(end - 20 + 8);
    if (at > size || size - at < 56 || !file.ReadAt(at, 56, rec) ||
        Le32(rec.data()) != kZip64EndMagic)
      return false;
    count = Le64(&rec[32]);
    cdSize = Le64(&rec[40]);
    cdOffset = Le64(&rec[48]);
    zip64 = true;
  }
  if (cdSize > endPos) return false;

  // The directory is where the end record says, or (an archive with data in
  // front, like a self-extractor) right before the end record.
  // (A directory too short for a signature is no directory: never read a
  // signature past the bytes that were read.)
  std::vector<unsigned char> cd;
  const auto startsWithRecord = [&cd] {
    return cd.empty() || (cd.size() >= 4 && Le32(cd.data()) == kCentralMagic);
  };
  uint64_t start = cdOffset;
  bool found = start <= endPos && cdSize <= endPos - start &&
               file.ReadAt(start, static_cast<size_t>(cdSize), cd) && startsWithRecord();
  if (!found) {
    start = endPos - cdSize;
    found = file.ReadAt(start, static_cast<size_t>(cdSize), cd) && startsWithRecord();
  }
  if (!found) return false;

  size_t pos = 0;
  while (pos < cd.size()) {
    if (pos + kCentralSize > cd.size() || Le32(&cd[pos]) != kCentralMagic) return false;
    const size_t nameLen = Le16(&cd[pos + 28]);
    const size_t extraLen = Le16(&cd[pos + 30]);
    const size_t commentLen = Le16(&cd[pos + 32]);
    const size_t recordSize = kCentralSize + nameLen + extraLen + commentLen;
    if (pos + recordSize > cd.size()) return false;
    RawEntry e;
    e.externalAttributes = Le32(&cd[pos + 38]);
    e.name.assign(reinterpret_cast<const char*>(&cd[pos + kCentralSize]), nameLen);
    entries.push_back(std::move(e));
    pos += recordSize;
  }
  // The end record's entry count must agree with the directory, or readers
  // disagree about what the archive holds. Without ZIP64 the 16-bit count
  // may have wrapped (or been pinned at 0xffff) in writers of large archives.
  if (zip64 ? entries.size() != count : count != 0xffff && (entries.size() & 0xffff) != count)
    return false;
  return true;
}

bool HasDotDotComponent(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Why an entry name may not be written, or null when it may.
const char* RefusalReason(const RawEntry& e) {
  const std::string& n = e.name;
  if (n.find('\0') != std::string::npos) return "has a NUL character in its name";
  if (!n.empty() && (n[0] == '/' || n[0] == '\\')) return "has an absolute name";
  if (n.size() >= 2 && n[1] == ':' &&
      ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z')))
    return "has an absolute name";
  if (HasDotDotComponent(n)) return "has a \"..\" component";
  if (((e.externalAttributes >> 16) & S_IFMT) == S_IFLNK) return "is a symbolic link";
  return nullptr;
}

// ---------------------------------------------------------------------------
// Writing.

// Creates dir and its missing parents below root (which must exist).
bool MakeDirs(const std::string& root, const std::string& relative, std::string& error) {
  std::string path = root;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) {
      path += "/" + relative.substr(start, end - start);
      if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = path + ": " + strerror(errno);
        return false;
      }
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": not a directory";
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

class TempFile {
 public:
  ~TempFile() {
    if (m_fd >= 0) close(m_fd);
    if (!m_path.empty()) unlink(m_path.c_str());
  }
  bool Create(const std::string& target) {
    size_t slash = target.rfind('/');
    m_path = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    m_fd = mkstemp(&m_path[0]);
    if (m_fd < 0) m_path.clear();
    return m_fd >= 0;
  }
  bool Write(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = write(m_fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Sets the mode, flushes and renames over target.
  bool Commit(const std::string& target, mode_t mode) {
    if (fchmod(m_fd, mode) != 0 || fsync(m_fd) != 0) return false;
    int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0) return false;
    if (rename(m_path.c_str(), target.c_str()) != 0) return false;
    m_path.clear();
    return true;
  }

 private:
  int m_fd = -1;
  std::string m_path;
};

enum class WriteResult { kOk, kReadError, kWriteError };

WriteResult WriteEntry(wxZipInputStream& zip, wxZipEntry& entry, const std::string& target,
                       std::string& error) {
  TempFile temp;
  if (!temp.Create(target)) {
    error = target + ": " + strerror(errno);
    return WriteResult::kWriteError;
  }
  {
    wxLogNull quiet;
    if (!zip.OpenEntry(entry)) return WriteResult::kReadError;
  }
  // The data must come to the size the directory gives (the size the callback
  // was shown): an entry whose local header or data says otherwise is damaged,
  // and reading stops as soon as it runs past that size.
  const wxFileOffset declared = entry.GetSize();
  wxFileOffset written = 0;
  char buf[65536];
  for (;;) {
    size_t n;
    {
      wxLogNull quiet;
      zip.Read(buf, sizeof buf);
      n = zip.LastRead();
    }
    written += static_cast<wxFileOffset>(n);
    if (declared != wxInvalidOffset && written > declared) return WriteResult::kReadError;
    if (n > 0 && !temp.Write(buf, n)) {
      error = target + ": " + strerror(errno);
      return WriteResult::kWriteError;
    }
    if (zip.GetLastError() != wxSTREAM_NO_ERROR || n == 0) break;
  }
  if (zip.GetLastError() != wxSTREAM_EOF) return WriteResult::kReadError;
  if (declared != wxInvalidOffset && written != declared) return WriteResult::kReadError;
  const mode_t mode = (entry.GetMode() & 0111) ? 0755 : 0644;
  if (!temp.Commit(target, mode)) {
    error = target + ": " + strerror(errno);
    return WriteResult::kWriteError;
  }
  return WriteResult::kOk;
}

// A stream over the whole open archive from its start, on a descriptor of its
// own; null when it cannot be made.
std::unique_ptr<wxFFileInputStream> StreamFrom(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  FILE* file = fdopen(copy, "rb");
  if (file == nullptr) {
    close(copy);
    return nullptr;
  }
  if (fseeko(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return nullptr;
  }
  return std::make_unique<wxFFileInputStream>(file);  // the stream closes it
}

}  // namespace

bool Unzip(const wxString& archive, const wxString& directory, UnzipCallback callback,
           void* context) {
  const int fd = open(archive.fn_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = Unzip(fd, archive, directory, callback, context);
  if (fd >= 0) close(fd);
  return ok;
}

bool Unzip(int fd, const wxString& archive, const wxString& directory, UnzipCallback callback,
           void* context) {
  std::string root(directory.utf8_str());
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  std::vector<RawEntry> raw;
  if (fd < 0 || !ReadRawDirectory(fd, raw)) {
    wxLogWarning("Unzip: cannot read archive '%s' (missing, corrupt or truncated)", archive);
    return false;
  }
  for (const auto& e : raw) {
    if (const char* why = RefusalReason(e)) {
      wxLogWarning("Unzip: refusing archive '%s': entry '%s' %s", archive,
                   wxString::FromUTF8(e.name.data(), e.name.size()), why);
      return false;
    }
  }

  std::vector<std::unique_ptr<wxZipEntry>> entries;
  std::unique_ptr<wxFFileInputStream> file = StreamFrom(fd);
  if (!file) {
    wxLogWarning("Unzip: cannot read archive '%s' (missing, corrupt or truncated)", archive);
    return false;
  }
  wxZipInputStream zip(*file, wxConvUTF8);
  if (!raw.empty()) {
    bool ok = file->IsOk();
    {
      wxLogNull quiet;
      while (ok) {
        std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
        if (!entry) break;
        entries.push_back(std::move(entry));
      }
      ok = ok && zip.GetLastError() == wxSTREAM_EOF && entries.size() == raw.size();
    }
    if (!ok) {
      wxLogWarning("Unzip: cannot read archive '%s' (corrupt or truncated)", archive);
      return false;
    }
  }

  // The names as they will be used: a file entry whose name comes to nothing
  // ("." or a name that is not UTF-8) could not be written, and success would
  // then claim what is not on disk; refuse such an archive up front as well.
  for (const auto& entry : entries) {
    const std::string relative(entry->GetInternalName().utf8_str());
    if (relative.empty() && entry->IsDir()) continue;  // the destination itself
    if (relative.empty() || HasDotDotComponent(relative)) {
      wxLogWarning("Unzip: refusing archive '%s': entry '%s' has an unusable name", archive,
                   entry->GetName());
      return false;
    }
  }

  struct stat st;
  if (!entries.empty() && (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    wxLogWarning("Unzip: destination '%s' is not a directory", directory);
    return false;
  }

  for (auto& entry : entries) {
    const wxString internal = entry->GetInternalName();
    const std::string relative(internal.utf8_str());
    if (relative.empty()) continue;  // a folder entry for the destination itself (checked above)
    const std::string target = root + "/" + relative;
    const wxString targetWx = wxString::FromUTF8(target.c_str());
    if (callback && !callback(context, entry.get(), targetWx)) continue;

    std::string error;
    if (entry->IsDir()) {
      if (!MakeDirs(root, relative, error)) {
        wxLogWarning("Unzip: cannot create directory %s for archive '%s'",
                     wxString::FromUTF8(error.c_str()), archive);
        return false;
      }
      continue;
    }
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos && !MakeDirs(root, relative.substr(0, slash), error)) {
      wxLogWarning("Unzip: cannot create directory %s for archive '%s'",
                   wxString::FromUTF8(error.c_str()), archive);
      return false;
    }
    switch (WriteEntry(zip, *entry, target, error)) {
      case WriteResult::kOk:
        break;
      case WriteResult::kReadError:
        wxLogWarning("Unzip: damaged entry '%s' in archive '%s' (corrupt or truncated)", internal,
                     archive);
        return false;
      case WriteResult::kWriteError:
        wxLogWarning("Unzip: cannot write %s from archive '%s'", wxString::FromUTF8(error.c_str()),
                     archive);
        return false;
    }
  }

  if (callback && !callback(context, nullptr, wxString())) return false;
  return true;
}

}  // namespace KxaCore
