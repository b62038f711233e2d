// An extension's ".version" file of any contents.
//
// - FindVersionLine has one of its three outcomes, and reading the file
//   (ReadVersionFile) gives the same one.
// - Only the first kVersionFileLimit bytes count: a file that goes on for
//   megabytes after them reads as its cut-off start, and no more than one
//   byte past the limit is read.
// - A version line found in a prefix of the text is the one the whole text
//   has.
// - Text that is valid UTF-8 has the same version line with a UTF-8 mark,
//   written as UTF-16 or UTF-32 (either byte order, with the mark), and with
//   its LF line ends written as CR LF or CR.
// - ExtensionReleaseMatches admits the archive exactly when that line names
//   the release asked for, and otherwise logs exactly the one warning that
//   says why.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "kxa/apps/kxa/archives/version_file.h"
#include "kxa/core/release.h"
#include "testing/temp_dir.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_version_file: %s\n", what);
    std::abort();
  }
}

bool Same(const VersionLine& a, const VersionLine& b) {
  if (a.kind != b.kind) return false;
  return a.kind != VersionLine::Parsed ||
         (a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.build == b.build);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool DecodeUtf8(const std::string& bytes, std::u32string& text) {
  text.clear();
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    size_t extra = 0;
    char32_t cp = 0, min = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    text.push_back(cp);
    i += extra + 1;
  }
  return true;
}

std::string EncodeUtf8(const std::u32string& text) {
  std::string out;
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

void PutUnit(std::string& out, uint32_t unit, int bytes, bool little) {
  for (int k = 0; k < bytes; ++k) {
    const int shift = 8 * (little ? k : bytes - 1 - k);
    out += static_cast<char>((unit >> shift) & 0xFF);
  }
}

// The text with its byte-order mark.
std::string EncodeUtf16(const std::u32string& text, bool little) {
  std::string out;
  PutUnit(out, 0xFEFF, 2, little);
  for (const char32_t cp : text) {
    if (cp < 0x10000) {
      PutUnit(out, cp, 2, little);
    } else {
      PutUnit(out, 0xD800 + ((cp - 0x10000) >> 10), 2, little);
      PutUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 2, little);
    }
  }
  return out;
}

std::string EncodeUtf32(const std::u32string& text, bool little) {
  std::string out;
  PutUnit(out, 0xFEFF, 4, little);
  for (const char32_t cp : text) PutUnit(out, cp, 4, little);
  return out;
}

std::u32string ReplaceLf(const std::u32string& text, const std::u32string& lineEnd) {
  std::u32string out;
  for (const char32_t cp : text) {
    if (cp == U'\n') {
      out += lineEnd;
    } else {
      out += cp;
    }
  }
  return out;
}

// Every record logged while it lives.
class LogCatcher : public wxLog {
 public:
  LogCatcher() : m_old(wxLog::SetActiveTarget(this)) {}
  ~LogCatcher() override { wxLog::SetActiveTarget(m_old); }
  struct Record {
    wxLogLevel level;
    std::string text;
  };
  std::vector<Record> records;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    records.push_back({level, std::string(msg.utf8_str())});
  }

 private:
  wxLog* m_old;
};

// Bytes this thread has read so far ("rchar" of /proc/thread-self/io), less
// the reads of that file itself; -1 when the kernel does not tell.
class ReadCounter {
 public:
  long long Now() {
    char buf[512];
    const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) return -1;
    buf[got] = '\0';
    long long rchar = -1;
    if (std::sscanf(buf, "rchar: %lld", &rchar) != 1) return -1;
    // The value was made before this read's own bytes were counted.
    const long long now = rchar - m_own;
    m_own += got;
    return now;
  }

 private:
  long long m_own = 0;
};

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// The one warning ExtensionReleaseMatches gives for line, or "" for none.
std::string ExpectedWarning(const VersionLine& line, const std::string& archive, int major,
                            int minor, int patch) {
  const std::string version = archive + ".version";
  switch (line.kind) {
    case VersionLine::None:
      return "File " + Quote(version) + " does not contain a 'version:' line. Extension " +
             Quote(archive) + " will not be enabled.";
    case VersionLine::Malformed:
      return "File " + Quote(version) +
             " did not contain a properly formatted 'version:' line. Extension " + Quote(archive) +
             " will not be enabled.";
    case VersionLine::Parsed:
      break;
  }
  if (line.major == major && line.minor == minor && line.patch == patch) return "";
  char numbers[128];
  std::snprintf(numbers, sizeof numbers,
                " since its version (%d.%d.%d) doesn't match ours (%d.%d.%d)", line.major,
                line.minor, line.patch, major, minor, patch);
  return "Ignoring extension " + Quote(archive) + numbers;
}

void CheckRelease(const std::string& archive, const VersionLine& line, int major, int minor,
                  int patch) {
  LogCatcher log;
  const bool admitted = ExtensionReleaseMatches(wxString::FromUTF8(archive), major, minor, patch);
  const std::string warning = ExpectedWarning(line, archive, major, minor, patch);
  Check(admitted == warning.empty(), "admitted exactly when the release matches");
  if (warning.empty()) {
    Check(log.records.empty(), "an admitted archive logs nothing");
  } else {
    Check(log.records.size() == 1 && log.records[0].level == wxLOG_Warning &&
              log.records[0].text == warning,
          "a refusal logs its one warning");
  }
}

// The file holds bytes, then a hole up to size. Overwritten in place, never
// truncated to nothing first: ext4 flushes a file rewritten after O_TRUNC
// when it is closed, which would cost more than the rest of the input.
bool Write(const std::string& path, const std::string& bytes, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ok = ok && ftruncate(fd, std::max(size, static_cast<off_t>(bytes.size()))) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static wxInitializer init;  // the converters need the library set up
  return init.IsOk() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KxaTesting::TempDir dir("fuzz_version_file");
  static ReadCounter counter;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const VersionLine line = FindVersionLine(bytes);
  Check(line.kind == VersionLine::None || line.kind == VersionLine::Malformed ||
            line.kind == VersionLine::Parsed,
        "one of the three outcomes");

  // A version line in a prefix is the whole text's: it is complete there
  // and nothing before it is one.
  for (const size_t cut : {size / 3, size / 2, size > 0 ? size - 1 : 0}) {
    const VersionLine early = FindVersionLine(bytes.substr(0, cut), false);
    if (early.kind != VersionLine::None)
      Check(Same(early, line), "a prefix's version line is the text's");
  }

  // The file as it is: read whole (the inputs are far below the limit).
  const std::string archive = dir / "e.kxe";
  Check(Write(archive + ".version", bytes, 0), "write the version file");
  VersionLine read;
  Check(ReadVersionFile(wxString::FromUTF8(archive + ".version"), read), "a regular file is read");
  const VersionLine expected =
      size <= kVersionFileLimit ? line : FindVersionLine(bytes.substr(0, kVersionFileLimit), false);
  Check(Same(read, expected), "the file reads as its bytes");
  CheckRelease(archive, expected, KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR, KXA_RELEASE_PATCH);
  if (expected.kind == VersionLine::Parsed)
    CheckRelease(archive, expected, expected.major, expected.minor, expected.patch);

  // The text repeated past the limit, then a hole of megabytes: only the
  // limit's worth counts, and at most one byte more is read. (Scanning
  // 64 KiB thrice costs more than all the rest: one input in eight, picked
  // by its first byte and length, still cuts every kind of text at every
  // offset.)
  if (size > 0 && (data[0] ^ size) % 8 == 0) {
    std::string big;
    while (big.size() <= kVersionFileLimit) big += bytes;
    const VersionLine cut = FindVersionLine(big.substr(0, kVersionFileLimit), false);
    const std::string bigArchive = dir / "big.kxe";
    Check(Write(bigArchive + ".version", big, 8 << 20), "write the big version file");
    const long long before = counter.Now();
    Check(ReadVersionFile(wxString::FromUTF8(bigArchive + ".version"), read), "a big file is read");
    const long long after = counter.Now();
    Check(Same(read, cut), "a big file reads as its first bytes");
    if (before >= 0 && after >= 0)
      Check(after - before <= static_cast<long long>(kVersionFileLimit) + 1,
            "reads stop at the limit");
    if ((data[0] ^ size) % 64 == 0)
      CheckRelease(bigArchive, cut, KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR, KXA_RELEASE_PATCH);
  }

  // The same text in every encoding and with every line end.
  std::u32string text;
  const bool utf8Bom = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (DecodeUtf8(utf8Bom ? bytes.substr(3) : bytes, text)) {
    auto same = [&](const std::string& form, const char* what) {
      Check(Same(FindVersionLine(form), line), what);
    };
    // Without a mark, a leading U+FEFF would be taken for one.
    if (text.empty() || text[0] != 0xFEFF) same(EncodeUtf8(text), "UTF-8 without a mark");
    same("\xEF\xBB\xBF" + EncodeUtf8(text), "UTF-8 with a mark");
    // A UTF-16 LE mark before U+0000 reads as the UTF-32 LE mark.
    if (text.empty() || text[0] != 0) same(EncodeUtf16(text, true), "UTF-16 LE");
    same(EncodeUtf16(text, false), "UTF-16 BE");
    same(EncodeUtf32(text, true), "UTF-32 LE");
    same(EncodeUtf32(text, false), "UTF-32 BE");
    same("\xEF\xBB\xBF" + EncodeUtf8(ReplaceLf(text, U"\r\n")), "CR LF line ends");
    same("\xEF\xBB\xBF" + EncodeUtf8(ReplaceLf(text, U"\r")), "CR line ends");
    same(EncodeUtf16(ReplaceLf(text, U"\r\n"), false), "UTF-16 BE with CR LF line ends");
  }
  return 0;
}
