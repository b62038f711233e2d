#include "kxa/apps/kxa/version_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include <wx/log.h>

namespace {

enum class Encoding { Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The encoding a byte-order mark selects, and the mark's length.
Encoding DetectEncoding(const std::string& bytes, size_t& bomLength) {
  const unsigned char* b = U(bytes);
  const size_t n = bytes.size();
  bomLength = 0;
  if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
    bomLength = 4;
    return Encoding::Utf32LE;
  }
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
    bomLength = 4;
    return Encoding::Utf32BE;
  }
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    bomLength = 3;
    return Encoding::Utf8;
  }
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    bomLength = 2;
    return Encoding::Utf16LE;
  }
  if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    bomLength = 2;
    return Encoding::Utf16BE;
  }
  return Encoding::Utf8;
}

constexpr wchar_t kReplacement = 0xFFFD;

wchar_t CodePoint(uint32_t c) {
  return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacement : static_cast<wchar_t>(c);
}

// Decodes UTF-8; a byte that does not start a well-formed sequence stands for
// itself (Latin-1). A sequence cut off at the end is dropped.
void DecodeUtf8(const unsigned char* b, size_t n, std::wstring& out) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 1) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    if (len > 1 && i + len > n) return;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 1;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out += static_cast<wchar_t>(cp);
      i += len;
    } else {
      out += static_cast<wchar_t>(c);
      ++i;
    }
  }
}

void DecodeUtf16(const unsigned char* b, size_t n, bool little, std::wstring& out) {
  auto unit = [&](size_t i) -> uint32_t { return little ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]); };
  for (size_t i = 0; i + 1 < n; i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) return;  // a pair cut off at the end
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += CodePoint(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out += CodePoint(u);
  }
}

void DecodeUtf32(const unsigned char* b, size_t n, bool little, std::wstring& out) {
  for (size_t i = 0; i + 3 < n; i += 4) {
    const uint32_t u = little ? (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (uint32_t(b[i + 3]) << 24))
                              : ((uint32_t(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
    out += CodePoint(u);
  }
}

std::wstring Decode(const std::string& bytes) {
  size_t bom = 0;
  const Encoding enc = DetectEncoding(bytes, bom);
  const unsigned char* b = U(bytes) + bom;
  const size_t n = bytes.size() - bom;
  std::wstring text;
  text.reserve(n);
  switch (enc) {
    case Encoding::Utf8: DecodeUtf8(b, n, text); break;
    case Encoding::Utf16LE: DecodeUtf16(b, n, true, text); break;
    case Encoding::Utf16BE: DecodeUtf16(b, n, false, text); break;
    case Encoding::Utf32LE: DecodeUtf32(b, n, true, text); break;
    case Encoding::Utf32BE: DecodeUtf32(b, n, false, text); break;
  }
  return text;
}

bool IsRegularFile(const wxString& path) {
  struct stat st;
  return stat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

VersionLine FindVersionLine(const std::string& bytes, bool complete) {
  const std::wstring text = Decode(bytes);
  static const wchar_t kPrefix[] = L"version:";
  const size_t prefixLength = wcslen(kPrefix);
  VersionLine result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(L"\r\n", pos);
    // The last line of a cut-off text may go on beyond it.
    if (end == std::wstring::npos && !complete) break;
    if (end == std::wstring::npos) end = text.size();
    if (text.compare(pos, prefixLength, kPrefix) == 0 && pos + prefixLength <= end) {
      const std::wstring rest = text.substr(pos + prefixLength, end - pos - prefixLength);
      const int n = swscanf(rest.c_str(), L"%d.%d.%d-%d", &result.major, &result.minor, &result.patch,
                            &result.build);
      result.kind = n == 4 ? VersionLine::Parsed : VersionLine::Malformed;
      return result;
    }
    pos = end + 1;  // a CR LF pair makes an empty line in between: harmless
  }
  return result;
}

namespace {

enum class OpenOutcome { Opened, Absent, Failed };

// Opens path for reading when it is a regular file. Absent: nothing, or
// something other than a regular file, is there. Failed: a file is there but
// cannot be opened (the error is logged as the framework logs its own).
OpenOutcome OpenRegularFile(const wxString& path, int& fd, size_t& size) {
  const wxCharBuffer name = path.fn_str();
  // Non-blocking, so that a FIFO of that name cannot hold the start up; it is
  // refused below as not a regular file.
  fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (!IsRegularFile(path)) return OpenOutcome::Absent;
    wxLogSysError(error, "can't open file '%s'", path);
    return OpenOutcome::Failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    return OpenOutcome::Absent;
  }
  size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return OpenOutcome::Opened;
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
  int fd = -1;
  size_t size = 0;
  if (OpenRegularFile(path, fd, size) != OpenOutcome::Opened) return false;
  bool ok = false;
  line = ReadOpened(fd, size, &ok);
  return ok;
}

bool ExtensionReleaseMatches(const wxString& archivePath, int major, int minor, int patch) {
  const wxString versionPath = archivePath + ".version";
  int fd = -1;
  size_t size = 0;
  const OpenOutcome opened = OpenRegularFile(versionPath, fd, size);
  if (opened == OpenOutcome::Absent) {
    wxLogWarning("Extension file '%s' does not have a corresponding '.version' file. It will not be enabled.",
                 archivePath);
    return false;
  }
  VersionLine line;
  if (opened == OpenOutcome::Opened) line = ReadOpened(fd, size);
  switch (line.kind) {
    case VersionLine::None:
      wxLogWarning("File '%s' does not contain a 'version:' line. Extension '%s' will not be enabled.",
                   versionPath, archivePath);
      return false;
    case VersionLine::Malformed:
      wxLogWarning(
          "File '%s' did not contain a properly formatted 'version:' line. Extension '%s' will not be enabled.",
          versionPath, archivePath);
      return false;
    case VersionLine::Parsed:
      break;
  }
  if (line.major == major && line.minor == minor && line.patch == patch) return true;
  wxLogWarning("Ignoring extension '%s' since its version (%d.%d.%d) doesn't match ours (%d.%d.%d)", archivePath,
               line.major, line.minor, line.patch, major, minor, patch);
  return false;
}
