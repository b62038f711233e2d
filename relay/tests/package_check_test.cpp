// Package checks in a copy: a package listed with size and SHA-256 that
// differs, and a package holding a blacklisted file type, are refused before
// they get their name, and the next source offering the component is used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust_fixture.h"

namespace relaytest {
namespace {

// Runs whole copies through VURRELAY_Duplicate and judges them by status, by what the repository's
// packages directory then holds, and by the text written to stderr. Copy() does the run and leaves
// the repository path and captured text in m_repo and m_err, so a test must check those before it
// calls Copy() again. Each refusal is tried with the bad source alone; the tampering and blacklist
// tests then repeat it with a good source listed second.
class PackageCheckTest : public ::testing::Test {
 protected:
  // Copies the sample product from the sources into a fresh repository.
  // Returns the status; *packages gets what "packages/" then holds.
  VURRELAY_Status Copy(const std::vector<std::string>& sources, std::vector<std::string>* packages,
                       int blacklistEnabled = -1, const std::string& blacklist = "") {
    std::vector<std::wstring> urls;
    for (const std::string& s : sources) urls.push_back(W(s));
    // Built only once urls has stopped growing, so a record that points into one of its strings
    // stays valid through the copy.
    std::vector<VURRELAY_Source> records;
    for (const std::wstring& url : urls) records.push_back(Source(url));
    const VURRELAY_Product request = Request(SourceProduct());
    // The counter gives every call an empty repository, so nothing left by an earlier copy can
    // satisfy a check.
    m_repo = m_dir / ("repo" + std::to_string(++m_calls));
    Context context(m_repo);
    // The default -1 leaves both options untouched; 0 still sets the list, but with the check
    // switched off.
    if (blacklistEnabled >= 0) {
      VURRELAY_SetOption(context.get(), VURRELAY_OPTION_ENABLE_CHECK_FILE_TYPE_BLACKLIST,
                         blacklistEnabled);
      VURRELAY_SetStringOption(context.get(), VURRELAY_OPTION_FILE_TYPE_BLACKLIST,
                               W(blacklist).c_str());
    }
    Information info;
    StderrCapture capture;
    const VURRELAY_Status status =
        VURRELAY_Duplicate(context.get(), &request, 1, records.data(), records.size(), info.out());
    m_err = capture.Stop();
    *packages = List(m_repo + "/packages");
    return status;
  }

  TempDir m_dir;
  std::string m_repo, m_err;
  int m_calls = 0;
};

TEST_F(PackageCheckTest, TamperedPackageIsNeverInstalled) {
  const KeyPair key = MakeKeyPair(m_dir.path(), "key");
  MakeConfig(m_dir / "config", {key});
  ConfigDirectory env(m_dir / "config");
  MakeSource(m_dir / "good", "good");
  Publish(m_dir / "good", key.privatePath);
  // The changed byte keeps the size, so only the hash can reveal it; the other two cases alter the
  // length as well. XOR with 0x20 flips one bit, so the byte is sure to differ.
  struct Case {
    const char* name;
    void (*spoil)(std::string* data);
  } cases[] = {
      {"one byte changed", [](std::string* d) { (*d)[d->size() / 2] ^= 0x20; }},
      {"one byte more", [](std::string* d) { *d += "x"; }},
      {"one byte less", [](std::string* d) { d->pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copy() runs twice per case, so the names are bad0, bad2 and bad4.
    const std::string bad = m_dir / ("bad" + std::to_string(m_calls));
    MakeSource(bad, "bad");
    Publish(bad, key.privatePath);
    // Spoiled after Publish, so the listing still describes the original bytes.
    std::string data = ReadFile(bad + "/pkg.zip");
    c.spoil(&data);
    WriteFile(bad + "/pkg.zip", data);

    std::vector<std::string> packages;
    EXPECT_EQ(VURRELAY_STATUS_PACKAGE_MISMATCH, Copy({bad}, &packages));
    EXPECT_EQ(std::vector<std::string>{}, packages);  // no copy, no temporary file
    EXPECT_NE(std::string::npos, m_err.find("vurrelay: source " + bad + " refused: pkg.zip"))
        << m_err;

    // The bad source comes first, so success requires moving on to the second.
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Copy({bad, m_dir / "good"}, &packages));
    EXPECT_EQ(std::vector<std::string>{"pkg.zip"}, packages);
    EXPECT_EQ(ReadFile(m_dir / "good/pkg.zip"), ReadFile(m_repo + "/packages/pkg.zip"));
  }
}

TEST_F(PackageCheckTest, BlacklistedFileTypeIsRefused) {
  ConfigDirectory env(m_dir / "no_config");
  MakeSource(m_dir / "clean", "clean");
  // Matching ignores case, a leading dot in the list and blanks around items, which ";" or ","
  // separate. An entry must end in a dot plus the item: "tool.exe.txt" and a bare "exe" both pass
  // against "exe".
  struct Case {
    std::string entry;
    int enabled;
    std::string list;
    bool refused;
  } cases[] = {
      {"bin/tool.EXE", 1, "exe", true},
      {"tool.exe", 1, ".Exe", true},
      {"lib/x.dll", 1, "exe;dll", true},
      {"run.bat", 1, "exe, bat", true},
      {"RUN.CMD", 1, " .bat ; .cmd ", true},
      {"archive.tar.gz", 1, "tar.gz", true},
      {"tool.exe.txt", 1, "exe", false},
      {"exe", 1, "exe", false},
      {"notes.txt", 1, "exe;dll", false},
      {"tool.exe", 0, "exe", false},
      {"tool.exe", 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " against \"" + c.list + "\"");
    const std::string source = m_dir / ("s" + std::to_string(m_calls));
    MakeDirs(source);
    // The harmless entry comes first, so a check that stops after one entry would miss the second.
    MakeZip(source + "/pkg.zip", {{"readme.txt", "r"}, {c.entry, "payload"}});
    WriteFile(
        source + "/catalog.txt",
        ProductLine(SourceProduct()) + ComponentLine(Entity(3, 4, -1, -1, -1, -1, 7), "pkg.zip"));
    std::vector<std::string> packages;
    EXPECT_EQ(c.refused ? VURRELAY_STATUS_BLACKLISTED : VURRELAY_STATUS_SUCCESS,
              Copy({source}, &packages, c.enabled, c.list));
    EXPECT_EQ(c.refused ? std::vector<std::string>{} : std::vector<std::string>{"pkg.zip"},
              packages);
    if (!c.refused) continue;
    // Must precede the next Copy(), which overwrites m_err.
    EXPECT_NE(std::string::npos, m_err.find(c.entry)) << m_err;
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
              Copy({source, m_dir / "clean"}, &packages, c.enabled, c.list));
    EXPECT_EQ(ReadFile(m_dir / "clean/pkg.zip"), ReadFile(m_repo + "/packages/pkg.zip"));
  }
}

TEST_F(PackageCheckTest, UnreadablePackageWhileTheBlacklistIsOn) {
  ConfigDirectory env(m_dir / "no_config");
  const std::string source = m_dir / "source";
  MakeDirs(source);
  WriteFile(source + "/pkg.zip", "no archive at all");
  WriteFile(source + "/catalog.txt", ProductLine(SourceProduct()) +
                                         ComponentLine(Entity(3, 4, -1, -1, -1, -1, 7), "pkg.zip"));
  std::vector<std::string> packages;
  // The contents cannot be listed, so the package is refused with a status distinct from a
  // blacklist hit.
  EXPECT_EQ(VURRELAY_STATUS_BAD_PACKAGE, Copy({source}, &packages, 1, "exe"));
  EXPECT_EQ(std::vector<std::string>{}, packages);
  // Without the check the relay copies what it is given, as before.
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Copy({source}, &packages, 0, "exe"));
  EXPECT_EQ(std::vector<std::string>{"pkg.zip"}, packages);
}

}  // namespace
}  // namespace relaytest
