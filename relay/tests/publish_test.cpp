// vurrelay-publish run as a process, its output checked by other tools:
// "openssl pkeyutl -verify -rawin" for the signature and sha256sum for the
// packages.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "trust_fixture.h"

namespace relaytest {
namespace {

// sha256sum prints the digest as 64 hex digits before the file name, so cutting at 64 leaves the
// digest alone. A failing run is recorded as a test failure, and the caller still gets a string.
std::string Sha256Of(const std::string& path) {
  const auto result = RunSha256sum({path});
  EXPECT_EQ(0, result.exitCode);
  return result.out.substr(0, 64);
}

// Builds the two fields expected behind a package's name, size then digest, from the file on disk,
// so the expected text does not depend on the publisher's own arithmetic.
std::string Listed(const std::string& path) {
  return std::to_string(ReadFile(path).size()) + " " + Sha256Of(path);
}

TEST(PublishTest, FillsInSizesRaisesTheSerialAndSigns) {
  TempDir dir;
  const KeyPair key = MakeKeyPair(dir.path(), "key");
  const std::string source = dir / "source";
  MakeDirs(source + "/sub");
  MakeZip(source + "/a.zip", {{"a.txt", "a"}});
  MakeZip(source + "/sub/with blank.zip", {{"b.txt", std::string(100000, 'b')}});
  WriteFile(source + "/empty.zip", "");
  // An outdated digest, paired with the size 3 below: the second component already carries both
  // fields, which must be replaced and not followed by a second pair.
  const std::string stale(64, '0');
  // The text mixes what a rewrite could damage: comments, one of them indented, an empty line, a
  // package name with a blank in it, a serial between entries and a last line without a newline.
  WriteFile(source + "/catalog.txt",
            "# published by the test\n"
            "\n"
            "product 1 100 -1 -1 -1 -1 11 0 0 0\n"
            "  # the first component\n"
            "component 3 4 1 -1 -1 -1 5 0 0 0 a.zip\n"
            "component 3 5 -1 -1 -1 -1 5 0 0 0 sub/with blank.zip 3 " +
                stale +
                "\n"
                "serial 41\n"
                "expires 4000000000\n"
                "product 2 7 -1 -1 -1 -1 1 0 0 0\n"
                "component 7 1 -1 -1 -1 -1 1 0 0 0 empty.zip");
  const auto result = RunPublish({source, key.privatePath});
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
  EXPECT_EQ("", result.out + result.err);

  // Only the size and digest fields and the serial (41 becomes 42) may differ from the input,
  // apart from the newline that now ends the last line. Comments, order and the expiry stay as
  // written.
  EXPECT_EQ(
      "# published by the test\n"
      "\n"
      "product 1 100 -1 -1 -1 -1 11 0 0 0\n"
      "  # the first component\n"
      "component 3 4 1 -1 -1 -1 5 0 0 0 a.zip " +
          Listed(source + "/a.zip") +
          "\n"
          "component 3 5 -1 -1 -1 -1 5 0 0 0 sub/with blank.zip " +
          Listed(source + "/sub/with blank.zip") +
          "\n"
          "serial 42\n"
          "expires 4000000000\n"
          "product 2 7 -1 -1 -1 -1 1 0 0 0\n"
          "component 7 1 -1 -1 -1 -1 1 0 0 0 empty.zip " +
          Listed(source + "/empty.zip") + "\n",
      ReadFile(source + "/catalog.txt"));
  EXPECT_EQ(64u, ReadFile(source + "/catalog.txt.sig").size());
  // Verification reads the rewritten catalogue, so it passes only if the signature covers the
  // final text, with the new sizes and serial in it.
  const auto verified =
      RunOpenssl({"pkeyutl", "-verify", "-pubin", "-inkey", key.publicPath, "-rawin", "-in",
                  source + "/catalog.txt", "-sigfile", source + "/catalog.txt.sig"});
  EXPECT_EQ(0, verified.exitCode) << verified.out << verified.err;

  // A catalogue without a serial gets "serial 1" before its first entry.
  WriteFile(source + "/catalog.txt", "# head\nproduct 1 100 -1 -1 -1 -1 11 0 0 0\n");
  ASSERT_EQ(0, RunPublish({source, key.privatePath}).exitCode);
  EXPECT_EQ("# head\nserial 1\nproduct 1 100 -1 -1 -1 -1 11 0 0 0\n",
            ReadFile(source + "/catalog.txt"));
}

TEST(PublishTest, FailuresLeaveTheSourceAlone) {
  TempDir dir;
  const KeyPair key = MakeKeyPair(dir.path(), "key");
  const std::string source = dir / "source";
  MakeDirs(source);
  WriteFile(dir / "outside.zip", "outside");
  // The same outside file can now be reached in two ways, through this link and through "..", and
  // a case below tries each.
  ASSERT_EQ(0, symlink((dir / "outside.zip").c_str(), (source + "/out.zip").c_str()));
  const std::string product = "product 1 100 -1 -1 -1 -1 11 0 0 0\n";
  // The first three cases fail on a package and the next two on the key, with a catalogue that
  // names no package. The last has a good key and an unreadable catalogue line.
  struct Case {
    std::string catalogue;
    std::string key;
  } cases[] = {
      {product + "component 3 4 -1 -1 -1 -1 5 0 0 0 missing.zip\n", key.privatePath},
      {product + "component 3 4 -1 -1 -1 -1 5 0 0 0 out.zip\n", key.privatePath},
      {product + "component 3 4 -1 -1 -1 -1 5 0 0 0 ../outside.zip\n", key.privatePath},
      {product, key.publicPath},
      {product, dir / "no_such_key"},
      {"nonsense\n", key.privatePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalogue + " with " + c.key);
    WriteFile(source + "/catalog.txt", c.catalogue);
    const auto result = RunPublish({source, c.key});
    // Checking exited as well keeps a crash by signal from counting as an orderly refusal.
    EXPECT_TRUE(result.exited && result.exitCode != 0);
    EXPECT_NE(std::string::npos, result.err.find("vurrelay-publish: ")) << result.err;
    // PEM blocks open with "BEGIN", so this catches an error message that quotes the key file.
    EXPECT_EQ(std::string::npos, result.err.find("BEGIN")) << result.err;
    EXPECT_EQ(c.catalogue, ReadFile(source + "/catalog.txt"));
    // No case succeeds, so a signature found here in any round would come from a failed run.
    EXPECT_FALSE(Exists(source + "/catalog.txt.sig"));
  }
  EXPECT_NE(0, RunPublish({source}).exitCode);
}

}  // namespace
}  // namespace relaytest
