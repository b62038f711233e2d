// Package checks in a copy: a package listed with size and SHA-256 that
// differs, and a package holding a blacklisted file type, are refused before
// they get their name, and the next source offering the component is used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TrustFixture.h"

namespace relaytest {
namespace {

class PackageCheckTest : public ::testing::Test {
 protected:
  // Copies the sample product from the sources into a fresh repository.
  // Returns the status; *packages gets what "packages/" then holds.
  VURRELAY_Status Copy(const std::vector<std::string>& sources, std::vector<std::string>* packages,
                       int blacklistEnabled = -1, const std::string& blacklist = "") {
    std::vector<std::wstring> urls;
    for (const std::string& s : sources) urls.push_back(W(s));
    std::vector<VURRELAY_Source> records;
    for (const std::wstring& url : urls) records.push_back(Source(url));
    const VURRELAY_Product request = Request(SourceProduct());
    repo_ = dir_ / ("repo" + std::to_string(++calls_));
    Context context(repo_);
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
    err_ = capture.Stop();
    *packages = List(repo_ + "/packages");
    return status;
  }

  TempDir dir_;
  std::string repo_, err_;
  int calls_ = 0;
};

TEST_F(PackageCheckTest, TamperedPackageIsNeverInstalled) {
  const KeyPair key = MakeKeyPair(dir_.path(), "key");
  MakeConfig(dir_ / "config", {key});
  ConfigDirectory env(dir_ / "config");
  MakeSource(dir_ / "good", "good");
  Publish(dir_ / "good", key.privatePath);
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
    const std::string bad = dir_ / ("bad" + std::to_string(calls_));
    MakeSource(bad, "bad");
    Publish(bad, key.privatePath);
    std::string data = ReadFile(bad + "/pkg.zip");
    c.spoil(&data);
    WriteFile(bad + "/pkg.zip", data);

    std::vector<std::string> packages;
    EXPECT_EQ(VURRELAY_STATUS_PACKAGE_MISMATCH, Copy({bad}, &packages));
    EXPECT_EQ(std::vector<std::string>{}, packages);  // no copy, no temporary file
    EXPECT_NE(std::string::npos, err_.find("vurrelay: source " + bad + " refused: pkg.zip"))
        << err_;

    EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Copy({bad, dir_ / "good"}, &packages));
    EXPECT_EQ(std::vector<std::string>{"pkg.zip"}, packages);
    EXPECT_EQ(ReadFile(dir_ / "good/pkg.zip"), ReadFile(repo_ + "/packages/pkg.zip"));
  }
}

TEST_F(PackageCheckTest, BlacklistedFileTypeIsRefused) {
  ConfigDirectory env(dir_ / "no_config");
  MakeSource(dir_ / "clean", "clean");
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
    const std::string source = dir_ / ("s" + std::to_string(calls_));
    MakeDirs(source);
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
    EXPECT_NE(std::string::npos, err_.find(c.entry)) << err_;
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
              Copy({source, dir_ / "clean"}, &packages, c.enabled, c.list));
    EXPECT_EQ(ReadFile(dir_ / "clean/pkg.zip"), ReadFile(repo_ + "/packages/pkg.zip"));
  }
}

TEST_F(PackageCheckTest, UnreadablePackageWhileTheBlacklistIsOn) {
  ConfigDirectory env(dir_ / "no_config");
  const std::string source = dir_ / "source";
  MakeDirs(source);
  WriteFile(source + "/pkg.zip", "no archive at all");
  WriteFile(source + "/catalog.txt", ProductLine(SourceProduct()) +
                                         ComponentLine(Entity(3, 4, -1, -1, -1, -1, 7), "pkg.zip"));
  std::vector<std::string> packages;
  EXPECT_EQ(VURRELAY_STATUS_BAD_PACKAGE, Copy({source}, &packages, 1, "exe"));
  EXPECT_EQ(std::vector<std::string>{}, packages);
  // Without the check the relay copies what it is given, as before.
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, Copy({source}, &packages, 0, "exe"));
  EXPECT_EQ(std::vector<std::string>{"pkg.zip"}, packages);
}

}  // namespace
}  // namespace relaytest
