// The configuration reader: relay.conf values, the ones it refuses with a
// diagnostic line, keys and ca.pem.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "trust_fixture.h"

namespace relaytest {
namespace {

TEST(ConfigUnitTest, RelayConfValues) {
  struct Case {
    const char* text;
    long connect, stall, retries;
    int warnings;
  } cases[] = {
      {"", 15, 30, 2, 0},
      {"connect_timeout=5\nstall_timeout = 7\n# retries=9\nretries=0\n", 5, 7, 0, 0},
      {"  retries\t=\t4  \r\n\n", 15, 30, 4, 0},
      {"connect_timeout=abc\nretries=-1\nstall_timeout=\n", 15, 30, 2, 3},
      {"connect_timeout=0\nstall_timeout=99999999999\nretries=1x\n", 15, 30, 2, 3},
      {"speed=3\nno equals sign\nretries=3\n", 15, 30, 3, 2},
      {"retries=+3\nretries=5\n", 15, 30, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    WriteFile(dir / "relay.conf", c.text);
    chmod((dir / "relay.conf").c_str(), 0644);
    chmod(dir.path().c_str(), 0755);
    StderrCapture capture;
    const vurrelay::RelayConfig config = vurrelay::LoadConfig(dir.path());
    const std::string err = capture.Stop();
    EXPECT_EQ(c.connect, config.connectTimeout);
    EXPECT_EQ(c.stall, config.stallTimeout);
    EXPECT_EQ(c.retries, config.retries);
    int lines = 0;
    for (size_t at = err.find("vurrelay: relay.conf line "); at != std::string::npos;
         at = err.find("vurrelay: relay.conf line ", at + 1))
      ++lines;
    EXPECT_EQ(c.warnings, lines) << err;
  }
}

TEST(ConfigUnitTest, UntrustedRelayConfKeepsTheDefaults) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  WriteFile(dir / "relay.conf", "retries=7\n");
  chmod((dir / "relay.conf").c_str(), 0666);
  StderrCapture capture;
  EXPECT_EQ(2, vurrelay::LoadConfig(dir.path()).retries);
  EXPECT_NE(std::string::npos, capture.Stop().find("ignoring " + dir.path() + "/relay.conf"));
}

TEST(ConfigUnitTest, KeysAndCertificates) {
  TempDir dir;
  const KeyPair key = MakeKeyPair(dir.path(), "key");
  const std::string config = dir / "config";
  MakeConfig(config, {key});
  WriteFile(config + "/keys/private.pem", ReadFile(key.privatePath));  // no public key
  WriteFile(config + "/keys/notes.txt", "not a key file name");
  WriteFile(config + "/ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  chmod((config + "/keys/private.pem").c_str(), 0600);
  chmod((config + "/ca.pem").c_str(), 0644);
  StderrCapture capture;
  const vurrelay::RelayConfig loaded = vurrelay::LoadConfig(config);
  const std::string err = capture.Stop();
  ASSERT_EQ(1u, loaded.keys.size());
  EXPECT_EQ("k0.pem", loaded.keys[0].name);
  EXPECT_EQ(ReadFile(key.publicPath), loaded.keys[0].pem);
  EXPECT_EQ(ReadFile(config + "/ca.pem"), loaded.caCertificates);
  EXPECT_NE(std::string::npos, err.find("keys/private.pem: no Ed25519 public key")) << err;
  // Nothing of the private key reaches the diagnostic output.
  EXPECT_EQ(std::string::npos, err.find("PRIVATE")) << err;

  StderrCapture quiet;
  const vurrelay::RelayConfig none = vurrelay::LoadConfig(dir / "missing");
  EXPECT_EQ("", quiet.Stop());
  EXPECT_TRUE(none.keys.empty());
  EXPECT_EQ(15, none.connectTimeout);
}

}  // namespace
}  // namespace relaytest
