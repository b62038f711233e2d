// Unzip on hostile archives: raw bytes, or entries with names, modes and data
// chosen by the input, written as a real ZIP file (optionally cut short).
//
// The archive lies in a scratch folder beside the destination and a sentinel
// folder. Whatever the archive holds, Unzip writes only below the destination
// and never makes a symbolic link; an entry name that is absolute, has a ".."
// component or a NUL, or a symbolic-link entry, makes it refuse the archive
// before anything is written or called back; the callback sees the entries in
// archive order with paths below the destination and, on success, a final null
// entry; success means every file entry the callback took is on disk, as
// stored; false always comes with a warning.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>

#include "kxa/core/unzip.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

// Bounds: one input stays small and quick.
const size_t kMaxEntries = 12;
const size_t kMaxData = 4096;
const size_t kMaxZeros = 256 * 1024;
const size_t kMaxRun = 1200;

// ---------------------------------------------------------------------------
// A small ZIP writer: every field as the input wants it, names byte for byte.

uint32_t Crc32(const std::string& data) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

std::string Deflate(const std::string& data) {
  wxMemoryOutputStream out;
  {
    wxZlibOutputStream z(out, -1, wxZLIB_NO_HEADER);
    z.Write(data.data(), data.size());
    z.Close();
  }
  std::string packed(out.GetSize(), '\0');
  out.CopyTo(&packed[0], packed.size());
  return packed;
}

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

struct Item {
  std::string name;  // as stored
  std::string data;  // uncompressed
  uint32_t external = 0;
  uint16_t madeBy = 0;  // high byte: system (3 Unix, 0 MS-DOS)
  uint16_t flags = 0;   // bit 11: UTF-8 names
  uint16_t method = 0;  // 0 stored, 8 deflated, anything else unsupported
  bool badCrc = false;
  uint32_t offset = 0;  // of its local header, filled by the writer
};

std::string WriteZip(std::vector<Item>& items) {
  std::string zip, central;
  for (Item& it : items) {
    const std::string packed = it.method == 8 ? Deflate(it.data) : it.data;
    const uint32_t crc = Crc32(it.data) ^ (it.badCrc ? 1u : 0u);
    it.offset = static_cast<uint32_t>(zip.size());
    Put32(zip, 0x04034b50);
    Put16(zip, 20);
    Put16(zip, it.flags);
    Put16(zip, it.method);
    Put16(zip, 0x6000);  // 12:00
    Put16(zip, 0x5821);  // 2024-01-01
    Put32(zip, crc);
    Put32(zip, static_cast<uint32_t>(packed.size()));
    Put32(zip, static_cast<uint32_t>(it.data.size()));
    Put16(zip, static_cast<uint32_t>(it.name.size()));
    Put16(zip, 0);
    zip += it.name;
    zip += packed;

    Put32(central, 0x02014b50);
    Put16(central, it.madeBy);
    Put16(central, 20);
    Put16(central, it.flags);
    Put16(central, it.method);
    Put16(central, 0x6000);
    Put16(central, 0x5821);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(packed.size()));
    Put32(central, static_cast<uint32_t>(it.data.size()));
    Put16(central, static_cast<uint32_t>(it.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, it.external);
    Put32(central, it.offset);
    central += it.name;
  }
  const uint32_t cdOffset = static_cast<uint32_t>(zip.size());
  zip += central;
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, static_cast<uint32_t>(items.size()));
  Put16(zip, static_cast<uint32_t>(items.size()));
  Put32(zip, static_cast<uint32_t>(central.size()));
  Put32(zip, cdOffset);
  Put16(zip, 0);
  return zip;
}

// Name pieces rich in what path checks get wrong.
std::string NamePiece(FuzzedDataProvider& in) {
  static const char* const kPieces[] = {
      "a",
      "b",
      "dir",
      "/",
      "\\",
      "..",
      ".",
      ":",
      "C:",
      "c:",
      "//",
      "./",
      "../",
      "..\\",
      "...",
      ".a",
      "a..",
      "~",
      " ",
      "*",
      "\xc3\xa9",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xef\xbb\xbf",
      "%2e%2e",
      "?",
  };
  const size_t n = sizeof kPieces / sizeof kPieces[0];
  const unsigned pick = in.ConsumeIntegralInRange<unsigned>(0, static_cast<unsigned>(n) + 2);
  if (pick < n) return kPieces[pick];
  if (pick == n) return std::string(1, '\0');
  if (pick == n + 1) return std::string(in.ConsumeIntegralInRange<size_t>(1, kMaxRun), 'x');
  return std::string(1, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
}

std::vector<Item> Describe(FuzzedDataProvider& in) {
  std::vector<Item> items(in.ConsumeIntegralInRange<size_t>(0, kMaxEntries));
  for (Item& it : items) {
    const size_t pieces = in.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < pieces; i++) it.name += NamePiece(in);
    enum Kind { kFile, kDir, kLink, kAny };
    const Kind kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, 3));
    uint32_t mode = in.ConsumeIntegral<uint16_t>();
    if (kind == kFile) mode = S_IFREG | (mode & 07777);
    if (kind == kDir) mode = S_IFDIR | (mode & 07777);
    if (kind == kLink) mode = S_IFLNK | 0777;
    it.external = (mode << 16) | (kind == kDir ? 0x10u : 0u) | (in.ConsumeBool() ? 0x20u : 0u);
    if (kind == kDir && in.ConsumeBool()) it.name += "/";
    it.madeBy = static_cast<uint16_t>((in.ConsumeBool() ? 3 : 0) << 8 | 20);
    it.flags = in.ConsumeBool() ? 0x800 : 0;
    const int method = in.ConsumeIntegralInRange<int>(0, 8);
    it.method = method < 4 ? 0 : method < 8 ? 8 : 99;
    it.badCrc = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    if (kind == kLink || in.ConsumeIntegralInRange<int>(0, 7) != 0)
      it.data = in.ConsumeRandomLengthString(kMaxData);
    else
      it.data.assign(in.ConsumeIntegralInRange<size_t>(0, kMaxZeros), '\0');
  }
  return items;
}

// What the archive's names and modes say before anything else: must Unzip
// refuse it outright?
bool MustRefuse(const std::vector<Item>& items) {
  for (const Item& it : items) {
    const std::string& n = it.name;
    if (n.find('\0') != std::string::npos) return true;
    if (!n.empty() && (n[0] == '/' || n[0] == '\\')) return true;
    if (n.size() >= 2 && n[1] == ':' && isalpha(static_cast<unsigned char>(n[0]))) return true;
    if (((it.external >> 16) & S_IFMT) == S_IFLNK) return true;
    std::string component;
    for (size_t i = 0; i <= n.size(); i++) {
      if (i == n.size() || n[i] == '/' || n[i] == '\\') {
        if (component == "..") return true;
        component.clear();
      } else {
        component += n[i];
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The run and what it left.

struct Call {
  bool null;
  std::string name;  // internal name
  std::string path;
  bool dir;
  wxFileOffset offset;
  wxFileOffset size;
  bool answer;
};

struct Recorder {
  std::vector<Call> calls;
  uint32_t answers = 0;  // bit i: the answer for the i-th entry (true from bit 31 on)
  bool removal = false;  // answer false for every entry

  static bool Callback(void* context, const wxZipEntry* entry, const wxString& path) {
    auto* self = static_cast<Recorder*>(context);
    Call c{entry == nullptr, "", std::string(path.utf8_str()), false, -1, -1, true};
    if (entry) {
      c.name = std::string(entry->GetInternalName().utf8_str());
      c.dir = entry->IsDir();
      c.offset = entry->GetOffset();
      c.size = entry->GetSize();
      const size_t i = self->calls.size();
      c.answer = !self->removal && (i >= 32 || ((self->answers >> i) & 1) == 0);
    }
    self->calls.push_back(c);
    return c.answer;
  }
};

class CountingLog : public wxLog {
 public:
  size_t warnings = 0;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override {
    if (level == wxLOG_Warning) warnings++;
  }
};

// Everything below dir ("a", "a/b"); aborts on a symbolic link or anything
// but plain files and folders.
void Walk(const std::string& dir, const std::string& rel, std::map<std::string, bool>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  FUZZ_CHECK(d != nullptr);
  while (const dirent* e = readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    FUZZ_CHECK(lstat((dir + "/" + n).c_str(), &st) == 0);
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    out[r] = S_ISDIR(st.st_mode);
    if (S_ISDIR(st.st_mode)) Walk(dir + "/" + n, r, out);
  }
}

// "a//./b/" -> "a/b": the file a path names.
std::string Canonical(const std::string& path) {
  std::string out, component;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!component.empty() && component != ".") out += (out.empty() ? "" : "/") + component;
      component.clear();
    } else {
      component += path[i];
    }
  }
  return out;
}

// The entries as wxWidgets lists them (the reference for "every entry").
struct Listed {
  std::string name;
  bool dir;
};
std::vector<Listed> ListEntries(const std::string& archive) {
  std::vector<Listed> out;
  wxLogNull quiet;
  wxFFileInputStream file(archive, "rb");
  wxZipInputStream zip(file, wxConvUTF8);
  while (std::unique_ptr<wxZipEntry> e{zip.GetNextEntry()})
    out.push_back({std::string(e->GetInternalName().utf8_str()), e->IsDir()});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!wxInitialize()) abort();
  static CountingLog log;
  wxLog::SetActiveTarget(&log);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KxaTesting::TempDir scratch("fuzz_unzip");
  const std::string root = scratch.path();
  const std::string archive = root + "/archive.zip";
  const std::string dest = root + "/dest";
  const std::string sentinel = root + "/sentinel";
  static const bool made =
      mkdir(sentinel.c_str(), 0755) == 0 && KxaTesting::WriteFile(sentinel + "/keep", "sentinel");
  FUZZ_CHECK(made);
  if (size == 0) return 0;

  // First byte: raw bytes or described entries, and the callback's manner.
  const uint8_t mode = data[0];
  const bool structured = (mode & 1) != 0;
  Recorder rec;
  rec.removal = (mode & 2) != 0;
  FuzzedDataProvider in(data + 1, size - 1);
  std::vector<Item> items;
  std::string bytes;
  bool cut = false;
  if (structured) {
    rec.answers = in.ConsumeIntegral<uint32_t>();
    items = Describe(in);
    bytes = WriteZip(items);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
      cut = true;
    }
  } else {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  FUZZ_CHECK(KxaTesting::WriteFile(archive, bytes));
  FUZZ_CHECK(mkdir(dest.c_str(), 0755) == 0);

  auto* log = static_cast<CountingLog*>(wxLog::GetActiveTarget());
  log->warnings = 0;
  const bool ok = KxaCore::Unzip(wxString::FromUTF8(archive.c_str()),
                                 wxString::FromUTF8(dest.c_str()), &Recorder::Callback, &rec);

  // Nothing outside the destination, no symbolic link anywhere.
  std::map<std::string, bool> tree;
  Walk(root, "", tree);
  std::map<std::string, bool> inDest;
  for (const auto& t : tree) {
    if (t.first.compare(0, 5, "dest/") == 0) {
      inDest[t.first.substr(5)] = t.second;
      continue;
    }
    FUZZ_CHECK(t.first == "archive.zip" || t.first == "dest" || t.first == "sentinel" ||
               t.first == "sentinel/keep");
  }
  FUZZ_CHECK(tree.size() - inDest.size() == 4);
  FUZZ_CHECK(KxaTesting::ReadFile(sentinel + "/keep") == "sentinel");
  FUZZ_CHECK(KxaTesting::ReadFile(archive) == bytes);

  if (!ok) FUZZ_CHECK(log->warnings > 0);
  // (A cut archive may hold something that reads as a whole archive of its
  // own, such as an end record inside an entry's data.)
  if (structured && !cut && MustRefuse(items))
    FUZZ_CHECK(!ok && rec.calls.empty() && inDest.empty());
  if (rec.removal) FUZZ_CHECK(inDest.empty());

  // The calls: archive order, paths below the destination, a final null entry
  // exactly on success.
  size_t nextItem = 0;
  for (size_t i = 0; i < rec.calls.size(); i++) {
    const Call& c = rec.calls[i];
    if (c.null) {
      FUZZ_CHECK(i + 1 == rec.calls.size() && c.path.empty());
      continue;
    }
    FUZZ_CHECK(c.path == dest + "/" + c.name && !c.name.empty());
    FUZZ_CHECK(("/" + c.name + "/").find("/../") == std::string::npos);
    if (structured) {
      while (nextItem < items.size() && items[nextItem].offset != c.offset) nextItem++;
      FUZZ_CHECK(nextItem < items.size());
      nextItem++;
    }
  }
  FUZZ_CHECK(ok == (!rec.calls.empty() && rec.calls.back().null));

  if (ok) {
    // Every entry was offered (a folder with an empty name aside) ...
    const std::vector<Listed> listed = ListEntries(archive);
    size_t next = 0;
    for (const Listed& l : listed) {
      if (l.dir && l.name.empty()) continue;
      FUZZ_CHECK(next < rec.calls.size() && !rec.calls[next].null &&
                 rec.calls[next].name == l.name);
      next++;
    }
    FUZZ_CHECK(next + 1 == rec.calls.size());
    // ... and what the callback took is on disk: the last file written to a
    // path, with the data stored for it.
    std::map<std::string, const Call*> last;
    for (const Call& c : rec.calls)
      if (!c.null && c.answer) last[Canonical(c.name)] = &c;
    for (const auto& l : last) {
      const Call& c = *l.second;
      if (l.first.empty()) {  // "/", ".//": the destination itself
        FUZZ_CHECK(c.dir);
        continue;
      }
      const auto found = inDest.find(l.first);
      FUZZ_CHECK(found != inDest.end() && found->second == c.dir);
      if (c.dir) continue;
      const std::string got = KxaTesting::ReadFile(dest + "/" + l.first);
      if (structured) {
        for (const Item& it : items)
          if (it.offset == c.offset) FUZZ_CHECK(got == it.data);
      } else {
        FUZZ_CHECK(static_cast<wxFileOffset>(got.size()) == c.size);
      }
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  FUZZ_CHECK(!ec);
  unlink(archive.c_str());
  return 0;
}
