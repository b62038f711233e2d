#include "ZipExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "Files.h"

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

// Opens the archive for reading; null when it cannot be opened.
std::unique_ptr<wxFFileInputStream> OpenArchive(const std::string& archive) {
  auto file = std::make_unique<wxFFileInputStream>(wxString::FromUTF8(archive.c_str()), "rb");
  if (!file->IsOk()) return nullptr;
  return file;
}

VURRELAY_Status CheckArchive(const std::string& archive) {
  std::unique_ptr<wxFFileInputStream> file = OpenArchive(archive);
  if (!file) return VURRELAY_STATUS_BAD_PACKAGE;
  wxZipInputStream zip(*file, wxConvUTF8);
  if (!zip.IsOk()) return VURRELAY_STATUS_BAD_PACKAGE;
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    if (!EntryIsSafe(*entry)) return VURRELAY_STATUS_UNSAFE_ENTRY;
  }
  return zip.GetLastError() == wxSTREAM_EOF ? VURRELAY_STATUS_SUCCESS
                                            : VURRELAY_STATUS_BAD_PACKAGE;
}

// Makes the directories of parts[0..count) under root; every existing part
// must be a real directory, not a symbolic link.
VURRELAY_Status MakeInside(const std::string& root, const std::vector<std::string>& parts,
                           size_t count, std::string* path) {
  *path = root;
  for (size_t i = 0; i < count; ++i) {
    *path = JoinPath(*path, parts[i]);
    struct stat st {};
    if (lstat(path->c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return VURRELAY_STATUS_UNSAFE_ENTRY;
      if (!S_ISDIR(st.st_mode)) return VURRELAY_STATUS_IO_ERROR;
      continue;
    }
    if (mkdir(path->c_str(), 0755) != 0) return VURRELAY_STATUS_IO_ERROR;
  }
  return VURRELAY_STATUS_SUCCESS;
}

// Writes the current entry's data to a temporary file and renames it to path.
VURRELAY_Status WriteEntry(wxZipInputStream* zip, const wxZipEntry& entry,
                           const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return VURRELAY_STATUS_UNSAFE_ENTRY;
  std::string temporary;
  const int fd = CreateTemporaryBeside(path, &temporary);
  if (fd < 0) return VURRELAY_STATUS_IO_ERROR;
  VURRELAY_Status status = VURRELAY_STATUS_SUCCESS;
  std::vector<char> buffer(64 * 1024);
  while (status > 0) {
    zip->Read(buffer.data(), buffer.size());
    const size_t n = zip->LastRead();
    if (n > 0 && !WriteAll(fd, buffer.data(), n)) status = VURRELAY_STATUS_IO_ERROR;
    if (n == 0 || zip->Eof() || !zip->IsOk()) break;
  }
  // EOF is the good end; a checksum or read error is anything else.
  if (status > 0 && zip->GetLastError() != wxSTREAM_EOF && zip->GetLastError() != wxSTREAM_NO_ERROR)
    status = VURRELAY_STATUS_BAD_PACKAGE;
  const unsigned mode = EntryType(entry) != 0 ? (static_cast<unsigned>(entry.GetMode()) & 0777) | 0600
                                              : 0644;
  if (status > 0 && fchmod(fd, mode) != 0) status = VURRELAY_STATUS_IO_ERROR;
  if (close(fd) != 0 && status > 0) status = VURRELAY_STATUS_IO_ERROR;
  if (status > 0 && rename(temporary.c_str(), path.c_str()) != 0) status = VURRELAY_STATUS_IO_ERROR;
  if (status <= 0) unlink(temporary.c_str());
  return status;
}

VURRELAY_Status Unpack(const std::string& archive, const std::string& destination) {
  std::unique_ptr<wxFFileInputStream> file = OpenArchive(archive);
  if (!file) return VURRELAY_STATUS_BAD_PACKAGE;
  wxZipInputStream zip(*file, wxConvUTF8);
  if (!zip.IsOk()) return VURRELAY_STATUS_BAD_PACKAGE;
  for (;;) {
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    if (!entry) break;
    std::vector<std::string> parts;
    if (!SafeParts(RawName(*entry), &parts)) return VURRELAY_STATUS_UNSAFE_ENTRY;
    const bool directory = entry->IsDir() || EntryType(*entry) == S_IFDIR;
    std::string path;
    VURRELAY_Status status =
        MakeInside(destination, parts, directory ? parts.size() : parts.size() - 1, &path);
    if (status <= 0) return status;
    if (directory) continue;
    status = WriteEntry(&zip, *entry, JoinPath(path, parts.back()));
    if (status <= 0) return status;
  }
  return zip.GetLastError() == wxSTREAM_EOF ? VURRELAY_STATUS_SUCCESS
                                            : VURRELAY_STATUS_BAD_PACKAGE;
}

}  // namespace

VURRELAY_Status ExtractPackage(const std::string& archive, const std::string& destination) {
  if (!FileExists(archive)) return VURRELAY_STATUS_NOT_FOUND;
  // wxWidgets reports archive problems through its log; our caller gets a status.
  wxLogNull quiet;
  VURRELAY_Status status = CheckArchive(archive);
  if (status <= 0) return status;
  status = MakeDirectories(destination);
  if (status <= 0) return status == VURRELAY_STATUS_NOT_A_REPOSITORY ? VURRELAY_STATUS_IO_ERROR
                                                                      : status;
  return Unpack(archive, destination);
}

}  // namespace vurrelay
