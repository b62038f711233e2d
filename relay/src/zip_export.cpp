#include "zip_export.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "descriptors.h"
#include "files.h"

namespace vurrelay {
namespace {

// The unix file type of an entry (S_IFREG, S_IFDIR, S_IFLNK, ...), or 0 when
// the archive does not record one.
unsigned EntryType(const wxZipEntry& entry) {
  if (!entry.IsMadeByUnix()) return 0;
  return (entry.GetExternalAttributes() >> 16) & S_IFMT;
}

// The entry's name as stored, in '/' form, as UTF-8 bytes.
std::string RawName(const wxZipEntry& entry) {
  // The buffer may point into the string, so the string must outlive it.
  const wxString name = entry.GetInternalName();
  const wxScopedCharBuffer utf8 = name.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

// Splits an entry name into its parts; false when it would leave the
// destination (absolute, a ".." part) or has no usable part.
bool SafeParts(const std::string& name, std::vector<std::string>* parts) {
  parts->clear();
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return !parts->empty();
}

bool EntryIsSafe(const wxZipEntry& entry) {
  std::vector<std::string> parts;
  if (!SafeParts(RawName(entry), &parts)) return false;
  // wxWidgets 3.2 reports links and special files as regular files; should a
  // reader pass their type on, they are refused rather than written.
  const unsigned type = EntryType(entry);
  return type == 0 || type == S_IFREG || type == S_IFDIR;
}

// Opens the archive once for both passes, so the archive checked is the one
// unpacked. VURRELAY_STATUS_NOT_FOUND when it is missing or not a regular file.
// VURRELAY_STATUS_NOT_FOUND unless the open archive is a regular file.
VURRELAY_Status CheckArchiveFile(int archive) {
  struct stat st {};
  if (fstat(archive, &st) != 0 || !S_ISREG(st.st_mode)) return VURRELAY_STATUS_NOT_FOUND;
  return VURRELAY_STATUS_SUCCESS;
}

// A stream over the whole archive, from its start; null when it cannot be made.
std::unique_ptr<wxFFileInputStream> StreamFrom(int archive) {
  if (lseek(archive, 0, SEEK_SET) != 0) return nullptr;
  const int copy = fcntl(archive, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  FILE* file = fdopen(copy, "rb");
  if (file == nullptr) {
    close(copy);
    return nullptr;
  }
  auto stream = std::make_unique<wxFFileInputStream>(file);  // owns file from here
  if (!stream->IsOk()) return nullptr;
  return stream;
}

VURRELAY_Status CheckArchive(int archive) {
  std::unique_ptr<wxFFileInputStream> file = StreamFrom(archive);
  if (!file) return VURRELAY_STATUS_BAD_PACKAGE;
  wxZipInputStream zip(*file, wxConvUTF8);
  if (!zip.IsOk()) return VURRELAY_STATUS_BAD_PACKAGE;
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    if (!EntryIsSafe(*entry)) return VURRELAY_STATUS_UNSAFE_ENTRY;
  }
  return zip.GetLastError() == wxSTREAM_EOF ? VURRELAY_STATUS_SUCCESS : VURRELAY_STATUS_BAD_PACKAGE;
}

}  // namespace

VURRELAY_Status ListEntries(int archive, std::vector<std::string>* names) {
  names->clear();
  std::unique_ptr<wxFFileInputStream> file = StreamFrom(archive);
  if (!file) return VURRELAY_STATUS_BAD_PACKAGE;
  wxLogNull quiet;  // a damaged archive is a status, not a log line
  wxZipInputStream zip(*file, wxConvUTF8);
  if (!zip.IsOk()) return VURRELAY_STATUS_BAD_PACKAGE;
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    names->push_back(RawName(*entry));
  }
  return zip.GetLastError() == wxSTREAM_EOF ? VURRELAY_STATUS_SUCCESS : VURRELAY_STATUS_BAD_PACKAGE;
}

namespace {

// Opens the folder `name` of `directory`, making it when missing. A symbolic
// link there gives VURRELAY_STATUS_UNSAFE_ENTRY (it is never followed, even when
// it appears between the two calls), anything else but a folder
// VURRELAY_STATUS_IO_ERROR.
VURRELAY_Status OpenOrMakeFolder(int directory, const std::string& name, UniqueFd* folder) {
  if (mkdirat(directory, name.c_str(), 0755) != 0 && errno != EEXIST)
    return VURRELAY_STATUS_IO_ERROR;
  // OpenBeneath follows no link: one there, even the last part, fails with ELOOP.
  folder->Reset(OpenBeneath(directory, name, O_RDONLY | O_DIRECTORY));
  if (folder->Valid()) return VURRELAY_STATUS_SUCCESS;
  return errno == ELOOP ? VURRELAY_STATUS_UNSAFE_ENTRY : VURRELAY_STATUS_IO_ERROR;
}

// Opens the folder parts[0..count) below root, making the missing ones.
VURRELAY_Status OpenFolders(int root, const std::vector<std::string>& parts, size_t count,
                            UniqueFd* folder) {
  folder->Reset(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!folder->Valid()) return VURRELAY_STATUS_IO_ERROR;
  for (size_t i = 0; i < count; ++i) {
    UniqueFd next;
    const VURRELAY_Status status = OpenOrMakeFolder(folder->Get(), parts[i], &next);
    if (status <= 0) return status;
    *folder = std::move(next);
  }
  return VURRELAY_STATUS_SUCCESS;
}

// A new file of a folder under a name of its own, removed again unless Keep()
// was called (after it was renamed to its final name).
class TemporaryEntry {
 public:
  explicit TemporaryEntry(int directory) : m_directory(directory) {}
  ~TemporaryEntry() {
    if (!m_name.empty()) unlinkat(m_directory, m_name.c_str(), 0);
  }
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;

  // Creates ".<base>.XXXXXX.part" exclusively (never through a link), mode
  // 0600; the descriptor, or -1.
  int Create(const std::string& base) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Short enough for NAME_MAX whatever the entry's name.
    const std::string stem = "." + base.substr(0, NAME_MAX - 14) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
      std::string name = stem;
      for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
      name += ".part";
      const int fd = openat(m_directory, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        m_name = name;
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }
  const std::string& name() const { return m_name; }
  void Keep() { m_name.clear(); }

 private:
  int m_directory;
  std::string m_name;
};

// Writes the current entry's data to a temporary file of directory and renames
// it to name there.
VURRELAY_Status WriteEntry(wxZipInputStream* zip, const wxZipEntry& entry, int directory,
                           const std::string& name) {
  struct stat st {};
  // The rename below replaces a link rather than writing through it; a link
  // already there is still reported.
  if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return VURRELAY_STATUS_UNSAFE_ENTRY;
  std::vector<char> buffer(64 * 1024);
  TemporaryEntry temporary(directory);
  UniqueFd fd(temporary.Create(name));
  if (!fd.Valid()) return VURRELAY_STATUS_IO_ERROR;
  VURRELAY_Status status = VURRELAY_STATUS_SUCCESS;
  while (status > 0) {
    zip->Read(buffer.data(), buffer.size());
    const size_t n = zip->LastRead();
    if (n > 0 && !WriteAll(fd.Get(), buffer.data(), n)) status = VURRELAY_STATUS_IO_ERROR;
    if (n == 0 || zip->Eof() || !zip->IsOk()) break;
  }
  // EOF is the good end; a checksum or read error is anything else.
  if (status > 0 && zip->GetLastError() != wxSTREAM_EOF && zip->GetLastError() != wxSTREAM_NO_ERROR)
    status = VURRELAY_STATUS_BAD_PACKAGE;
  if (status <= 0) return status;
  const unsigned mode =
      EntryType(entry) != 0 ? (static_cast<unsigned>(entry.GetMode()) & 0777) | 0600 : 0644;
  if (fchmod(fd.Get(), mode) != 0 || close(fd.Release()) != 0) return VURRELAY_STATUS_IO_ERROR;
  if (renameat(directory, temporary.name().c_str(), directory, name.c_str()) != 0)
    return VURRELAY_STATUS_IO_ERROR;
  temporary.Keep();
  return VURRELAY_STATUS_SUCCESS;
}

// Unpacks the archive below the folder root refers to: every folder and file is
// reached from root through descriptors, never through a path looked up again.
VURRELAY_Status Unpack(int archive, int root) {
  std::unique_ptr<wxFFileInputStream> file = StreamFrom(archive);
  if (!file) return VURRELAY_STATUS_BAD_PACKAGE;
  wxZipInputStream zip(*file, wxConvUTF8);
  if (!zip.IsOk()) return VURRELAY_STATUS_BAD_PACKAGE;
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    std::vector<std::string> parts;
    if (!EntryIsSafe(*entry) || !SafeParts(RawName(*entry), &parts))
      return VURRELAY_STATUS_UNSAFE_ENTRY;
    const bool directory = entry->IsDir() || EntryType(*entry) == S_IFDIR;
    UniqueFd folder;
    VURRELAY_Status status =
        OpenFolders(root, parts, directory ? parts.size() : parts.size() - 1, &folder);
    if (status <= 0) return status;
    if (directory) continue;
    status = WriteEntry(&zip, *entry, folder.Get(), parts.back());
    if (status <= 0) return status;
  }
  return zip.GetLastError() == wxSTREAM_EOF ? VURRELAY_STATUS_SUCCESS : VURRELAY_STATUS_BAD_PACKAGE;
}

}  // namespace

VURRELAY_Status ExtractPackage(int archive, const std::string& destination) {
  VURRELAY_Status status = CheckArchiveFile(archive);
  if (status <= 0) return status;
  // wxWidgets reports archive problems through its log; our caller gets a status.
  wxLogNull quiet;
  status = CheckArchive(archive);
  if (status <= 0) return status;
  status = MakeDirectories(destination);
  if (status <= 0)
    return status == VURRELAY_STATUS_NOT_A_REPOSITORY ? VURRELAY_STATUS_IO_ERROR : status;
  // The destination as the caller names it; everything below it is reached
  // from this descriptor.
  UniqueFd root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) return VURRELAY_STATUS_IO_ERROR;
  return Unpack(archive, root.Get());
}

}  // namespace vurrelay
