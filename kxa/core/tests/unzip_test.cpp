// Unzip: extraction with permissions, the callback, zip-slip refusals and
// damaged archives, on archives from wxWidgets and from Python's zipfile.
#include "kxa/core/unzip.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/zipstrm.h>

#include "archive_fixture.h"

using KxaTest::ZipItem;

namespace {

const auto* const kWx = ::testing::AddGlobalTestEnvironment(new KxaTest::WxEnvironment);

using Writer = bool (*)(const std::string&, const std::vector<ZipItem>&);

struct Call {
  std::string name;  // entry's internal name, "<null>" for the final call
  std::string path;
};

struct Recorder {
  std::vector<Call> calls;
  std::function<bool(const wxZipEntry*)> answer = [](const wxZipEntry*) { return true; };

  static bool Callback(void* context, const wxZipEntry* entry, const wxString& path) {
    auto* self = static_cast<Recorder*>(context);
    self->calls.push_back({entry ? std::string(entry->GetInternalName().utf8_str()) : "<null>",
                           std::string(path.utf8_str())});
    return self->answer(entry);
  }
};

// The writer of each run, by name: "wx" or "python".
Writer WriterNamed(const std::string& name) {
  return name == "wx" ? &KxaTest::WriteWxZip : &KxaTest::WritePyZip;
}

class core_unzip : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(m_dest.c_str(), 0755), 0);
    m_oldMask = umask(077);  // the modes must not depend on the umask
  }
  void TearDown() override { umask(m_oldMask); }

  bool Write(const std::vector<ZipItem>& items) {
    return WriterNamed(GetParam())(m_archive, items);
  }
  bool Extract(Recorder* rec = nullptr) {
    return KxaCore::Unzip(wxString::FromUTF8(m_archive.c_str()), wxString::FromUTF8(m_dest.c_str()),
                          rec ? &Recorder::Callback : nullptr, rec);
  }

  KxaTest::TempDir m_tmp;
  const std::string m_archive = m_tmp / "package.kxp";
  const std::string m_dest = m_tmp / "dest";
  mode_t m_oldMask = 0;
  KxaTest::CaptureLog m_log;
};

const std::vector<ZipItem> kTree = {
    {"bin/tool", "#!/bin/sh\necho tool\n", 0755},
    {"bin/owner_exec", "x", 0700},
    {"etc/", "", 0755, true},
    {"etc/conf.txt", "key=value\n", 0644},
    {"etc/private", "secret", 0600},
    {"deep/a/b/c.txt", std::string(100000, 'z'), 0644},
    {"empty", "", 0644},
};

TEST_P(core_unzip, ExtractsFilesWithTheirModes) {
  ASSERT_TRUE(Write(kTree));
  ASSERT_TRUE(Extract()) << m_log.All();
  EXPECT_EQ(
      KxaTest::ListTree(m_dest),
      (std::vector<std::string>{"bin", "bin/owner_exec", "bin/tool", "deep", "deep/a", "deep/a/b",
                                "deep/a/b/c.txt", "empty", "etc", "etc/conf.txt", "etc/private"}));
  for (const auto& item : kTree) {
    if (item.dir) continue;
    EXPECT_EQ(KxaTest::ReadFile(m_dest + "/" + item.name), item.data) << item.name;
    EXPECT_EQ(KxaTest::ModeOf(m_dest + "/" + item.name), (item.mode & 0111) ? 0755u : 0644u)
        << item.name;
  }
  EXPECT_TRUE(m_log.warnings.empty()) << m_log.All();
}

TEST_P(core_unzip, ReplacesExistingFilesAtomically) {
  ASSERT_EQ(mkdir((m_dest + "/etc").c_str(), 0755), 0);
  const std::string conf = m_dest + "/etc/conf.txt";
  KxaTest::WriteFile(conf, "old contents");
  ASSERT_EQ(link(conf.c_str(), (m_dest + "/etc/old_link").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(conf.c_str(), &before), 0);

  ASSERT_TRUE(Write(kTree));
  ASSERT_TRUE(Extract());
  struct stat after;
  ASSERT_EQ(stat(conf.c_str(), &after), 0);
  EXPECT_EQ(KxaTest::ReadFile(conf), "key=value\n");
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed into place";
  EXPECT_EQ(KxaTest::ReadFile(m_dest + "/etc/old_link"), "old contents")
      << "the old file was not written to";
  EXPECT_EQ(KxaTest::ListTree(m_dest + "/etc"),
            (std::vector<std::string>{"conf.txt", "old_link", "private"}))
      << "no temporary files are left";
}

TEST_P(core_unzip, CallbackChoosesAndEndsWithNullEntry) {
  ASSERT_TRUE(
      Write({{"a.txt", "a"}, {"sub/", "", 0755, true}, {"sub/b.txt", "b"}, {"c.txt", "c"}}));
  Recorder rec;
  rec.answer = [](const wxZipEntry* e) { return !e || e->GetInternalName() != "sub/b.txt"; };
  ASSERT_TRUE(Extract(&rec));
  ASSERT_EQ(rec.calls.size(), 5u);
  const std::vector<std::string> names = {"a.txt", "sub", "sub/b.txt", "c.txt", "<null>"};
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(rec.calls[i].name, names[i]);
    EXPECT_EQ(rec.calls[i].path, i + 1 < names.size() ? m_dest + "/" + names[i] : "");
  }
  EXPECT_EQ(KxaTest::ListTree(m_dest), (std::vector<std::string>{"a.txt", "c.txt", "sub"}));

  // The final answer decides the result; entries written before it stay.
  Recorder last;
  last.answer = [](const wxZipEntry* e) { return e != nullptr; };
  EXPECT_FALSE(Extract(&last));
  EXPECT_TRUE(KxaTest::Exists(m_dest + "/sub/b.txt"));

  // A callback that answers false for every entry (removal) writes nothing.
  KxaTest::TempDir other;
  Recorder none;
  none.answer = [](const wxZipEntry* e) { return e == nullptr; };
  EXPECT_TRUE(KxaCore::Unzip(wxString::FromUTF8(m_archive.c_str()),
                             wxString::FromUTF8(other.path().c_str()), &Recorder::Callback, &none));
  EXPECT_EQ(none.calls.size(), 5u);
  EXPECT_TRUE(KxaTest::ListTree(other.path()).empty());
}

// The installation and removal callbacks trace each entry's uncompressed
// size before anything of it is read.
TEST_P(core_unzip, CallbackSeesTheUncompressedSize) {
  ASSERT_TRUE(Write({{"big.txt", std::string(100000, 'q')}, {"small.txt", "abc"}}));
  std::vector<std::pair<std::string, wxFileOffset>> seen;
  auto cb = [](void* context, const wxZipEntry* entry, const wxString&) {
    if (entry)
      static_cast<std::vector<std::pair<std::string, wxFileOffset>>*>(context)->emplace_back(
          std::string(entry->GetInternalName().utf8_str()), entry->GetSize());
    return entry == nullptr;  // like the removal: write nothing
  };
  ASSERT_TRUE(KxaCore::Unzip(wxString::FromUTF8(m_archive.c_str()),
                             wxString::FromUTF8(m_dest.c_str()), cb, &seen));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, wxFileOffset>>{{"big.txt", 100000},
                                                                     {"small.txt", 3}}));
  EXPECT_TRUE(KxaTest::ListTree(m_dest).empty());
}

TEST_P(core_unzip, RefusesEntriesLeavingTheDirectory) {
  struct Case {
    ZipItem evil;
    bool pythonOnly;  // wxWidgets normalises such names before writing them
  };
  const Case cases[] = {
      {{"/abs/x", "x"}, true},     {{"../x", "x"}, false},
      {{"a/../../x", "x"}, false}, {{"a/..", "x"}, false},
      {{"..\\x", "x"}, true},      {{"link", "/etc/passwd", 0777, false, true}, false},
  };
  for (const auto& c : cases) {
    if (c.pythonOnly && GetParam() != "python") continue;
    SCOPED_TRACE(c.evil.name);
    m_log.warnings.clear();
    // A harmless entry first: even that must not be written.
    ASSERT_TRUE(Write({{"ok.txt", "fine"}, c.evil, {"later.txt", "later"}}));
    Recorder rec;
    EXPECT_FALSE(Extract(&rec));
    EXPECT_TRUE(rec.calls.empty()) << "nothing is handed to the callback";
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(KxaTest::ListTree(m_dest).empty());
    EXPECT_FALSE(KxaTest::Exists(m_tmp / "x"));
    ASSERT_FALSE(m_log.warnings.empty());
    EXPECT_NE(m_log.warnings.back().find("'" + c.evil.name + "'"), std::string::npos)
        << m_log.All();
  }
}

TEST_P(core_unzip, DamagedArchivesFailWithAWarning) {
  ASSERT_TRUE(Write(kTree));
  const std::string good = KxaTest::ReadFile(m_archive);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"half", good.substr(0, good.size() / 2)},
      {"end record cut", good.substr(0, good.size() - 10)},
      {"30 bytes", good.substr(0, 30)},
      {"empty file", ""},
      {"garbage", std::string(5000, 'G')},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.first);
    m_log.warnings.clear();
    KxaTest::WriteFile(m_archive, d.second);
    Recorder rec;
    EXPECT_FALSE(Extract(&rec));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(KxaTest::ListTree(m_dest).empty());
    ASSERT_EQ(m_log.warnings.size(), 1u);
    EXPECT_NE(m_log.warnings[0].find(m_archive), std::string::npos);
  }
  m_log.warnings.clear();
  remove(m_archive.c_str());
  EXPECT_FALSE(Extract());
  EXPECT_EQ(m_log.warnings.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(core_unzip_by, core_unzip, ::testing::Values("wx", "python"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST(core_unzip_python, BadChecksumStopsAtTheDamagedEntry) {
  KxaTest::TempDir tmp;
  KxaTest::CaptureLog log;
  const std::string archive = tmp / "p.kxp", dest = tmp / "d";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_TRUE(
      KxaTest::WritePyZip(archive, {{"first.txt", "first", 0644, false, false, true},
                                    {"second.txt", "second-data", 0644, false, false, true}}));
  std::string bytes = KxaTest::ReadFile(archive);
  const size_t at = bytes.find("second-data");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'S';
  KxaTest::WriteFile(archive, bytes);
  EXPECT_FALSE(KxaCore::Unzip(wxString::FromUTF8(archive.c_str()), wxString::FromUTF8(dest.c_str()),
                              nullptr, nullptr));
  EXPECT_EQ(KxaTest::ListTree(dest), std::vector<std::string>{"first.txt"})
      << "no partial file remains";
  ASSERT_EQ(log.warnings.size(), 1u);
  EXPECT_NE(log.warnings[0].find("second.txt"), std::string::npos) << log.All();
}

// Archives that fuzzing found reported wrongly, each made by Python's zipfile
// and then patched: Unzip must fail with a warning, before it writes anything
// or calls back (or, for a damaged entry, without leaving that entry).
TEST(core_unzip_python, InconsistentArchivesFailBeforeWriting) {
  struct Case {
    const char* label;
    std::vector<ZipItem> items;
    std::function<void(std::string&)> patch;  // on the archive's bytes
    const char* warning;                      // part of the one warning
  };
  const auto at = [](std::string& bytes, const std::string& signature, size_t offset,
                     uint32_t value, size_t width) {
    const size_t p = bytes.rfind(signature);
    ASSERT_NE(p, std::string::npos);
    for (size_t i = 0; i < width; i++)
      bytes[p + offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const std::string central("PK\x01\x02", 4), end("PK\x05\x06", 4);
  const Case cases[] = {
      // A file entry named "." could not be written, yet success was reported.
      {"file named .", {{"ok.txt", "ok"}, {".", "dot"}}, [](std::string&) {}, "unusable name"},
      // A name that is not UTF-8 reads as no name at all: the same.
      {"name not UTF-8",
       {{"ok.txt", "ok"}, {"Xbad.txt", "bad"}},
       [](std::string& b) {
         for (size_t p = b.find("Xbad"); p != std::string::npos; p = b.find("Xbad", p))
           b[p] = '\xff';
       },
       "unusable name"},
      // The directory gives a size the data does not have: the file is not
      // left behind and the archive is damaged.
      {"size differs from the directory",
       {{"ok.txt", "ok"}, {"a.txt", "hello"}},
       [&](std::string& b) { at(b, central, 24, 5000, 4); },
       "damaged entry 'a.txt'"},
      // The end record counts two entries in a directory of no bytes: read as
      // an empty archive, it was a success with nothing offered.
      {"entries counted, directory empty",
       {{"ok.txt", "ok"}, {"a.txt", "a"}},
       [&](std::string& b) { at(b, end, 12, 0, 4); },
       "cannot read archive"},
      // A directory of three bytes, found before the end record (its offset
      // points nowhere): its signature was read past the three bytes.
      {"directory of three bytes",
       {},
       [](std::string& b) {
         b = "abc" + std::string("PK\x05\x06", 4) + std::string(4, '\0') +
             std::string("\x01\x00\x01\x00", 4) + std::string("\x03\x00\x00\x00", 4) +
             std::string("\x03\x00\x03\x00", 4) + std::string(2, '\0');
       },
       "cannot read archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KxaTest::TempDir tmp;
    KxaTest::CaptureLog log;
    const std::string archive = tmp / "p.kxp", dest = tmp / "d";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_TRUE(KxaTest::WritePyZip(archive, c.items));
    std::string bytes = KxaTest::ReadFile(archive);
    c.patch(bytes);
    KxaTest::WriteFile(archive, bytes);
    Recorder rec;
    EXPECT_FALSE(KxaCore::Unzip(wxString::FromUTF8(archive.c_str()),
                                wxString::FromUTF8(dest.c_str()), &Recorder::Callback, &rec));
    const bool damagedEntry = std::string(c.warning).rfind("damaged", 0) == 0;
    if (damagedEntry) {
      EXPECT_EQ(KxaTest::ListTree(dest), std::vector<std::string>{"ok.txt"})
          << "the entries before it stay";
    } else {
      EXPECT_TRUE(rec.calls.empty());
      EXPECT_TRUE(KxaTest::ListTree(dest).empty());
    }
    EXPECT_EQ(log.warnings.size(), 1u) << log.All();
    if (log.warnings.empty()) continue;
    EXPECT_NE(log.warnings[0].find(c.warning), std::string::npos) << log.All();
    EXPECT_NE(log.warnings[0].find(archive), std::string::npos) << log.All();
  }
}

TEST(core_unzip_python, EmptyArchiveOnlyMakesTheFinalCall) {
  KxaTest::TempDir tmp;
  const std::string archive = tmp / "e.kxp";
  ASSERT_TRUE(KxaTest::WritePyZip(archive, {}));
  Recorder rec;
  EXPECT_TRUE(KxaCore::Unzip(wxString::FromUTF8(archive.c_str()),
                             wxString::FromUTF8(tmp.path().c_str()), &Recorder::Callback, &rec));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].name, "<null>");
}

}  // namespace
