#include "kxa/apps/kxa/archives/version_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include <wx/convauto.h>
#include <wx/log.h>
#include <wx/strconv.h>

namespace {

// Decodes bytes; false when they are not valid text of conv's encoding.
bool Decode(const wxMBConv& conv, const char* bytes, size_t length, std::wstring& text) {
  // No encoding here takes less than a byte per character.
  text.assign(length + 1, L'\0');
  const size_t chars = conv.ToWChar(&text[0], text.size(), bytes, length);
  if (chars == wxCONV_FAILED) return false;
  text.resize(chars);
  return true;
}

// How many numbers of "%d.%d.%d-%d" text holds, read as swscanf reads them:
// a %d is what wcstol takes as a base-10 number (blanks before it skipped, a
// sign allowed), and the separators match only themselves. The same as
// swscanf, without its stream set-up, which shows over thousands of files.
int ScanVersion(const wchar_t* text, VersionLine& line) {
  int* const numbers[] = {&line.major, &line.minor, &line.patch, &line.build};
  const wchar_t separators[] = L"..-";
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *text++ != separators[i - 1]) return i;
    wchar_t* end = nullptr;
    const long value = wcstol(text, &end, 10);
    if (end == text) return i;
    *numbers[i] = static_cast<int>(value);
    text = end;
  }
  return 4;
}

// What follows "version:" on its line (bytes of the text's encoding), parsed.
VersionLine ParseVersion(const wxMBConv& conv, bool utf8, const char* bytes, size_t length) {
  // As wxConvAuto does, UTF-8 that is not valid is taken as Latin-1, which
  // any byte sequence is. UTF-16 has no such fallback: a version line that
  // is not valid text is not a properly formatted one.
  std::wstring rest;
  const bool decoded = Decode(conv, bytes, length, rest) ||
                       (utf8 && Decode(wxCSConv(wxFONTENCODING_ISO8859_1), bytes, length, rest));
  VersionLine result;
  result.kind = decoded && ScanVersion(rest.c_str(), result) == 4 ? VersionLine::Parsed
                                                                  : VersionLine::Malformed;
  return result;
}

}  // namespace

VersionLine FindVersionLine(const std::string& bytes, bool complete) {
  const wxMBConvStrictUTF8 utf8;
  const wxMBConvUTF16LE utf16le;
  const wxMBConvUTF16BE utf16be;
  const wxMBConvUTF32LE utf32le;
  const wxMBConvUTF32BE utf32be;
  const wxBOM bom = wxConvAuto::DetectBOM(bytes.data(), bytes.size());
  const wxMBConv* conv = &utf8;
  switch (bom) {
    case wxBOM_UTF16LE:
      conv = &utf16le;
      break;
    case wxBOM_UTF16BE:
      conv = &utf16be;
      break;
    case wxBOM_UTF32LE:
      conv = &utf32le;
      break;
    case wxBOM_UTF32BE:
      conv = &utf32be;
      break;
    default:
      break;  // UTF-8, with a mark or without (a text too short to tell has no version line)
  }
  size_t pos = 0;
  if (bom != wxBOM_None && bom != wxBOM_Unknown) wxConvAuto::GetBOMChars(bom, &pos);

  // The line ends and the prefix in the text's own encoding: lines are found
  // and recognised without decoding them, so a line that is not valid text
  // can only spoil itself, and only the version line is ever decoded.
  char lf[4], cr[4], prefix[32];
  const size_t unit = conv->FromWChar(lf, sizeof lf, L"\n", 1);
  conv->FromWChar(cr, sizeof cr, L"\r", 1);
  const size_t prefixLength = conv->FromWChar(prefix, sizeof prefix, L"version:", 8);
  const char* text = bytes.data();
  const size_t end = pos + (bytes.size() - pos) / unit * unit;  // a partial last unit is ignored
  auto lineEnds = [&](size_t at) {
    bool isLf = true, isCr = true;
    for (size_t k = 0; k < unit; ++k) {
      isLf = isLf && text[at + k] == lf[k];
      isCr = isCr && text[at + k] == cr[k];
    }
    return isLf || isCr;
  };
  while (pos < end) {
    size_t stop = pos;
    while (stop < end && !lineEnds(stop)) stop += unit;
    // The last line of a cut-off text may go on beyond it.
    if (stop == end && !complete) break;
    if (stop - pos >= prefixLength && memcmp(text + pos, prefix, prefixLength) == 0)
      return ParseVersion(*conv, conv == &utf8, text + pos + prefixLength,
                          stop - pos - prefixLength);
    pos = stop + unit;  // a CR LF pair makes an empty line in between: harmless
  }
  return VersionLine();
}

namespace {

enum class OpenOutcome { Opened, Absent, Failed };

// Opens the file of that name (relative to dirFd, or AT_FDCWD) for reading
// when it is a regular file. Absent: nothing, or something other than a
// regular file, is there. Failed: a file is there but cannot be opened (error
// tells why).
OpenOutcome OpenRegularFile(int dirFd, const char* name, int& fd, size_t& size, int& error) {
  // A name that could not be put in the file-name encoding names nothing.
  if (!name || !*name) return OpenOutcome::Absent;
  // Non-blocking, so that a FIFO of that name cannot hold the start up; it is
  // refused below as not a regular file.
  fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    error = errno;
    return fstatat(dirFd, name, &st, 0) == 0 && S_ISREG(st.st_mode) ? OpenOutcome::Failed
                                                                    : OpenOutcome::Absent;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    return OpenOutcome::Absent;
  }
  size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return OpenOutcome::Opened;
}

// path in the file-name encoding, as path.fn_str() gives it but converted
// in one pass; empty when it cannot be converted.
std::string FileName(const wxString& path) {
  char name[PATH_MAX + 1];
  const size_t length =
      wxConvFileName->FromWChar(name, sizeof name, path.wx_str(), path.length() + 1);
  if (length != wxCONV_FAILED && length > 0) return std::string(name, length - 1);
  // Too long for the buffer, or not convertible.
  const wxCharBuffer converted = path.fn_str();
  return converted.data() ? std::string(converted.data(), converted.length()) : std::string();
}

// Logs the error of a file that is there but cannot be opened, as the
// framework logs its own.
void LogOpenError(int error, const wxString& path) {
  wxLogSysError(error, "can't open file '%s'", path);
}

// Up to kVersionFileLimit + 1 bytes of the open file (one more than the
// limit tells that the file goes on), expected being its size when opened;
// false on a read error.
bool ReadStart(int fd, size_t expected, std::string& bytes) {
  const size_t want = kVersionFileLimit + 1;
  bytes.resize(std::min(want, std::max<size_t>(expected, 1)));
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have >= want) break;
      bytes.resize(std::min(want, have * 2));
    }
    const ssize_t got = read(fd, &bytes[have], bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<size_t>(got);
    // A regular file that delivered the size it had when opened is done: no
    // read to see the end. (Size 0 may mean "unknown": read to the end.)
    if (expected > 0 && have >= expected) break;
  }
  bytes.resize(have);
  return true;
}

// Reads and closes the open file; a read error makes it a file without a
// version line (and clears *ok).
VersionLine ReadOpened(int fd, size_t size, bool* ok = nullptr) {
  std::string bytes;
  const bool read = ReadStart(fd, size, bytes);
  close(fd);
  if (ok) *ok = read;
  if (!read) return VersionLine();
  const bool complete = bytes.size() <= kVersionFileLimit;
  if (!complete) bytes.resize(kVersionFileLimit);
  return FindVersionLine(bytes, complete);
}

}  // namespace

bool ReadVersionFile(const wxString& path, VersionLine& line) {
  line = VersionLine();
  int fd = -1, error = 0;
  size_t size = 0;
  const OpenOutcome opened = OpenRegularFile(AT_FDCWD, path.fn_str(), fd, size, error);
  if (opened == OpenOutcome::Failed) LogOpenError(error, path);
  if (opened != OpenOutcome::Opened) return false;
  bool ok = false;
  line = ReadOpened(fd, size, &ok);
  return ok;
}

namespace {

// The release check of the version file named name relative to dirFd (the
// archivePath's, for the warnings).
bool ReleaseMatchesAt(int dirFd, const std::string& name, const wxString& archivePath, int major,
                      int minor, int patch) {
  auto versionPath = [&archivePath] { return archivePath + ".version"; };
  int fd = -1, error = 0;
  size_t size = 0;
  const OpenOutcome opened = OpenRegularFile(dirFd, name.c_str(), fd, size, error);
  if (opened == OpenOutcome::Failed) LogOpenError(error, versionPath());
  if (opened == OpenOutcome::Absent) {
    wxLogWarning(
        "Extension file '%s' does not have a corresponding '.version' file. It will not be "
        "enabled.",
        archivePath);
    return false;
  }
  VersionLine line;
  if (opened == OpenOutcome::Opened) line = ReadOpened(fd, size);
  switch (line.kind) {
    case VersionLine::None:
      wxLogWarning(
          "File '%s' does not contain a 'version:' line. Extension '%s' will not be enabled.",
          versionPath(), archivePath);
      return false;
    case VersionLine::Malformed:
      wxLogWarning(
          "File '%s' did not contain a properly formatted 'version:' line. Extension '%s' will not "
          "be enabled.",
          versionPath(), archivePath);
      return false;
    case VersionLine::Parsed:
      break;
  }
  if (line.major == major && line.minor == minor && line.patch == patch) return true;
  wxLogWarning("Ignoring extension '%s' since its version (%d.%d.%d) doesn't match ours (%d.%d.%d)",
               archivePath, line.major, line.minor, line.patch, major, minor, patch);
  return false;
}

}  // namespace

bool ExtensionReleaseMatches(const wxString& archivePath, int major, int minor, int patch) {
  // The name is put together in the file-name encoding: the path as text
  // is only needed for a warning.
  std::string name = FileName(archivePath);
  if (!name.empty()) name += ".version";
  return ReleaseMatchesAt(AT_FDCWD, name, archivePath, major, minor, patch);
}

bool ExtensionReleaseMatchesAt(int dirFd, const std::string& archiveName,
                               const wxString& archivePath, int major, int minor, int patch) {
  return ReleaseMatchesAt(dirFd, archiveName.empty() ? archiveName : archiveName + ".version",
                          archivePath, major, minor, patch);
}
