// The catalogue and listing rules as a network source will meet them: the
// httpslevel bits decide, for network sources only.
#include <gtest/gtest.h>

#include <string>

#include "catalog_check.h"
#include "signature.h"
#include "trust_fixture.h"

namespace relaytest {
namespace {

TEST(CatalogCheckUnitTest, NetworkRulesFollowTheHttpsLevelBits) {
  TempDir dir;
  const KeyPair key = MakeKeyPair(dir.path(), "key");
  vurrelay::RelayConfig config;
  vurrelay::RelayConfig keyed;
  keyed.keys.push_back({"k.pem", ReadFile(key.publicPath)});
  const std::string text = "serial 4\n" + ProductLine(SourceProduct());
  std::string signature;
  ASSERT_TRUE(vurrelay::SignData(ReadFile(key.privatePath), text, &signature));

  struct Case {
    bool network;
    int64_t level;
    bool withSignature;
    const vurrelay::RelayConfig* config;
    VURRELAY_Status expected;
  } cases[] = {
      {true, 15, false, &keyed, VURRELAY_STATUS_UNSIGNED_CATALOG},
      {true, 15, false, &config, VURRELAY_STATUS_UNSIGNED_CATALOG},
      {true, 15, true, &config, VURRELAY_STATUS_UNSIGNED_CATALOG},
      {true, 15, true, &keyed, VURRELAY_STATUS_SUCCESS},
      {true, 14, false, &keyed, VURRELAY_STATUS_SUCCESS},
      {true, 14, true, &keyed, VURRELAY_STATUS_SUCCESS},
      {false, 0, false, &config, VURRELAY_STATUS_SUCCESS},
      {false, 0, false, &keyed, VURRELAY_STATUS_UNSIGNED_CATALOG},
      {false, 0, true, &config, VURRELAY_STATUS_UNSIGNED_CATALOG},
      {false, 0, true, &keyed, VURRELAY_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.network) + " " + std::to_string(c.level) + " " +
                 std::to_string(c.withSignature) + " " + std::to_string(c.config->keys.size()));
    vurrelay::CatalogInput input;
    input.url = "https://user:secret@example.test/source";
    input.network = c.network;
    input.text = text;
    input.signed_ = c.withSignature;
    if (c.withSignature) input.signature = signature;
    vurrelay::Catalog catalog;
    vurrelay::CatalogStamp stamp;
    StderrCapture capture;
    EXPECT_EQ(c.expected,
              vurrelay::CheckCatalog(input, c.level, *c.config, true, 4, 0, &catalog, &stamp));
    const std::string err = capture.Stop();
    EXPECT_EQ(std::string::npos, err.find("secret")) << err;
    EXPECT_EQ(c.expected > 0 ? "" : "vurrelay: source https://example.test/source refused: ",
              err.substr(0, c.expected > 0 ? 0 : 54));
    EXPECT_EQ(c.expected > 0 ? 1u : 0u, catalog.size());
  }

  vurrelay::CatalogComponent unlisted;
  unlisted.package = "a.zip";
  vurrelay::CatalogComponent listed = unlisted;
  listed.listed = true;
  StderrCapture capture;
  EXPECT_EQ(VURRELAY_STATUS_PACKAGE_UNLISTED,
            vurrelay::CheckListing("http://h/s", true, 15, unlisted));
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, vurrelay::CheckListing("http://h/s", true, 13, unlisted));
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, vurrelay::CheckListing("http://h/s", true, 15, listed));
  EXPECT_EQ(VURRELAY_STATUS_SUCCESS, vurrelay::CheckListing("/folder", false, 15, unlisted));
  EXPECT_NE(std::string::npos, capture.Stop().find("a.zip not listed"));
}

TEST(CatalogCheckUnitTest, ExpiryAndSerial) {
  const vurrelay::RelayConfig config;
  struct Case {
    std::string stampLines;
    bool hasHeld;
    uint64_t held;
    VURRELAY_Status expected;
  } cases[] = {
      {"expires 999\n", false, 0, VURRELAY_STATUS_EXPIRED_CATALOG},
      {"expires 1000\n", false, 0, VURRELAY_STATUS_SUCCESS},
      {"serial 5\n", true, 6, VURRELAY_STATUS_OLD_CATALOG},
      {"serial 6\n", true, 6, VURRELAY_STATUS_SUCCESS},
      {"serial 7\n", true, 6, VURRELAY_STATUS_SUCCESS},
      {"", true, 1, VURRELAY_STATUS_OLD_CATALOG},  // no serial counts as 0
      {"", true, 0, VURRELAY_STATUS_SUCCESS},
      {"serial 0\n", false, 0, VURRELAY_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stampLines + std::to_string(c.held));
    vurrelay::CatalogInput input;
    input.url = "/folder";
    input.text = c.stampLines + ProductLine(SourceProduct());
    vurrelay::Catalog catalog;
    vurrelay::CatalogStamp stamp;
    StderrCapture capture;
    EXPECT_EQ(c.expected,
              vurrelay::CheckCatalog(input, 15, config, c.hasHeld, c.held, 1000, &catalog, &stamp));
  }
}

}  // namespace
}  // namespace relaytest
