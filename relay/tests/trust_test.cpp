// Signed catalogues, catalogue serials and expiry against real keys made by
// the openssl program and sources published by the real vurrelay-publish. A
// refused source is skipped for the next one offering the product; with none
// left the call fails with the refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust_fixture.h"

namespace relaytest {
namespace {

class TrustTest : public ::testing::Test {
 protected:
  TrustTest()
      : m_config(m_dir / "config"),
        m_repository(m_dir / "repo"),
        m_trusted(MakeKeyPair(m_dir.path(), "trusted")),
        m_other(MakeKeyPair(m_dir.path(), "other")),
        m_env(m_config) {
    MakeConfig(m_config, {m_trusted});
  }

  // Lists, then copies, the sample product from the sources, in a fresh
  // repository; both calls must give `expected` and copy the package of
  // `tag` when they succeed. Returns what both wrote on standard error.
  std::string ListAndCopy(const std::vector<std::string>& sources, VURRELAY_Status expected,
                          const std::string& tag) {
    std::vector<std::wstring> urls;
    for (const std::string& s : sources) urls.push_back(W(s));
    std::vector<VURRELAY_Source> records;
    for (const std::wstring& url : urls) records.push_back(Source(url));
    const VURRELAY_Product request = Request(SourceProduct());
    const std::string repo = m_dir / ("repo" + std::to_string(++m_calls));
    Context context(repo);
    StderrCapture capture;
    {
      Information info;
      EXPECT_EQ(expected, VURRELAY_GetInformation(context.get(), &request, 1, records.data(),
                                                  records.size(), info.out()));
      EXPECT_EQ(expected > 0, info.get() != nullptr);
      if (expected > 0 && info.get() != nullptr) {
        EXPECT_EQ(1u, info->productCount);
      }
    }
    {
      Information info;
      EXPECT_EQ(expected, VURRELAY_Duplicate(context.get(), &request, 1, records.data(),
                                             records.size(), info.out()));
    }
    const std::string err = capture.Stop();
    if (expected > 0) {
      std::vector<std::string> names = List(repo + "/packages");
      EXPECT_EQ(std::vector<std::string>{"pkg.zip"}, names);
      MakeDirs(m_dir / "out");
      EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
                VURRELAY_ExportComponent(context.get(), W(m_dir / "out").c_str(), Entity(3, 4)));
      EXPECT_EQ(tag, ReadFile(m_dir / ("out/" + tag + ".txt")));
    } else {
      EXPECT_FALSE(Exists(repo + "/packages/pkg.zip"));
    }
    return err;
  }

  TempDir m_dir;
  std::string m_config;
  std::string m_repository;
  KeyPair m_trusted, m_other;
  ConfigDirectory m_env;
  int m_calls = 0;
};

TEST_F(TrustTest, SourceSignedByTrustedKeyIsUsed) {
  MakeSource(m_dir / "good", "good");
  Publish(m_dir / "good", m_trusted.privatePath);
  EXPECT_EQ("", ListAndCopy({m_dir / "good"}, VURRELAY_STATUS_SUCCESS, "good"));
  // The repository's catalogue keeps the package's size and SHA-256.
  const std::string held = ReadFile(m_dir / "repo1/catalog.txt");
  const std::string digest = RunSha256sum({m_dir / "good/pkg.zip"}).out.substr(0, 64);
  EXPECT_NE(std::string::npos, held.find("packages/pkg.zip " +
                                         std::to_string(ReadFile(m_dir / "good/pkg.zip").size()) +
                                         " " + digest + "\n"))
      << held;
}

// Each way a catalogue fails its signature, as the first source and as the
// only one.
TEST_F(TrustTest, BadSignatureSkipsToTheNextSource) {
  MakeSource(m_dir / "good", "good");
  Publish(m_dir / "good", m_trusted.privatePath);
  struct Case {
    const char* name;
    void (*spoil)(const std::string& source, const KeyPair& other);
  } cases[] = {
      {"catalogue changed after signing",
       [](const std::string& s, const KeyPair&) {
         WriteFile(s + "/catalog.txt", ReadFile(s + "/catalog.txt") + "# one more line\n");
       }},
      {"signature changed",
       [](const std::string& s, const KeyPair&) {
         std::string sig = ReadFile(s + "/catalog.txt.sig");
         sig[10] = static_cast<char>(sig[10] ^ 1);
         WriteFile(s + "/catalog.txt.sig", sig);
       }},
      {"signature cut short",
       [](const std::string& s, const KeyPair&) {
         WriteFile(s + "/catalog.txt.sig", ReadFile(s + "/catalog.txt.sig").substr(0, 63));
       }},
      {"signed by an untrusted key",
       [](const std::string& s, const KeyPair& other) {
         unlink((s + "/catalog.txt.sig").c_str());
         Publish(s, other.privatePath);
       }},
      {"no signature while a key is trusted",
       [](const std::string& s, const KeyPair&) { unlink((s + "/catalog.txt.sig").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = m_dir / ("bad" + std::to_string(m_calls));
    MakeSource(bad, "bad");
    Publish(bad, m_trusted.privatePath);
    c.spoil(bad, m_other);
    const std::string err = ListAndCopy({bad, m_dir / "good"}, VURRELAY_STATUS_SUCCESS, "good");
    EXPECT_NE(std::string::npos, err.find("vurrelay: source " + bad + " refused: ")) << err;
    ListAndCopy({bad}, VURRELAY_STATUS_UNSIGNED_CATALOG, "");
  }
}

TEST_F(TrustTest, SignedSourceWithoutTrustedKeyIsRefused) {
  MakeConfig(m_dir / "empty_config", {});
  ConfigDirectory empty(m_dir / "empty_config");
  MakeSource(m_dir / "signed", "signed");
  Publish(m_dir / "signed", m_trusted.privatePath);
  MakeSource(m_dir / "plain", "plain");
  ListAndCopy({m_dir / "signed", m_dir / "plain"}, VURRELAY_STATUS_SUCCESS, "plain");
  const std::string err = ListAndCopy({m_dir / "signed"}, VURRELAY_STATUS_UNSIGNED_CATALOG, "");
  EXPECT_NE(std::string::npos, err.find("no trusted key")) << err;
}

TEST_F(TrustTest, UnsignedSourceWithoutKeysKeepsWorking) {
  ConfigDirectory none(m_dir / "missing_config");
  MakeSource(m_dir / "plain", "plain");
  EXPECT_EQ("", ListAndCopy({m_dir / "plain"}, VURRELAY_STATUS_SUCCESS, "plain"));
}

TEST_F(TrustTest, ExpiredCatalogueIsRefused) {
  MakeSource(m_dir / "old", "old", "expires 1000000000\n");
  Publish(m_dir / "old", m_trusted.privatePath);
  MakeSource(m_dir / "fresh", "fresh", "expires 4000000000\n");
  Publish(m_dir / "fresh", m_trusted.privatePath);
  const std::string err =
      ListAndCopy({m_dir / "old", m_dir / "fresh"}, VURRELAY_STATUS_SUCCESS, "fresh");
  EXPECT_NE(std::string::npos, err.find("expired")) << err;
  ListAndCopy({m_dir / "old"}, VURRELAY_STATUS_EXPIRED_CATALOG, "");
}

// The repository remembers the highest serial it accepted per source: an
// older publication is refused, in list and copy, also after the repository
// was copied elsewhere; the same or a newer one is accepted.
TEST_F(TrustTest, LowerSerialIsRefused) {
  const std::string source = m_dir / "source";
  MakeSource(source, "v1");
  Publish(source, m_trusted.privatePath);  // serial 1
  MakeDirs(m_dir / "saved");
  for (const char* name : {"catalog.txt", "catalog.txt.sig", "pkg.zip"})
    WriteFile(m_dir / (std::string("saved/") + name), ReadFile(source + "/" + name));
  Publish(source, m_trusted.privatePath);  // serial 2
  EXPECT_NE(std::string::npos, ReadFile(source + "/catalog.txt").find("\nserial 2\n"));

  const VURRELAY_Product request = Request(SourceProduct());
  const std::wstring url = W(source);
  const VURRELAY_Source record = Source(url);
  {
    Context context(m_repository);
    Information info;
    ASSERT_EQ(VURRELAY_STATUS_SUCCESS,
              VURRELAY_Duplicate(context.get(), &request, 1, &record, 1, info.out()));
  }
  // The old publication comes back (a replayed or frozen mirror).
  for (const char* name : {"catalog.txt", "catalog.txt.sig"})
    WriteFile(source + "/" + name, ReadFile(m_dir / (std::string("saved/") + name)));
  const std::string moved = m_dir / "moved";
  ASSERT_EQ(0, KxaTesting::RunProcess("/bin/cp", {"-a", m_repository, moved}).exitCode);
  for (const std::string& repo : {m_repository, moved}) {
    SCOPED_TRACE(repo);
    Context context(repo);
    StderrCapture capture;
    Information list, copy;
    EXPECT_EQ(VURRELAY_STATUS_OLD_CATALOG,
              VURRELAY_GetInformation(context.get(), &request, 1, &record, 1, list.out()));
    EXPECT_EQ(VURRELAY_STATUS_OLD_CATALOG,
              VURRELAY_Duplicate(context.get(), &request, 1, &record, 1, copy.out()));
    const std::string err = capture.Stop();
    EXPECT_NE(std::string::npos, err.find("older than")) << err;
  }
  // Publishing again from the old state gives serial 2, the serial held, then 3.
  for (const char* held : {"2 ", "3 "}) {
    Publish(source, m_trusted.privatePath);
    Context context(m_repository);
    Information info;
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
              VURRELAY_Duplicate(context.get(), &request, 1, &record, 1, info.out()));
    EXPECT_EQ(held + source + "\n", ReadFile(m_repository + "/.vurrelay.serials"));
  }
  // Serial 2 is now below what was accepted.
  for (const char* name : {"catalog.txt", "catalog.txt.sig"})
    WriteFile(source + "/" + name, ReadFile(m_dir / (std::string("saved/") + name)));
  Publish(source, m_trusted.privatePath);
  Context context(m_repository);
  StderrCapture capture;
  Information info;
  EXPECT_EQ(VURRELAY_STATUS_OLD_CATALOG,
            VURRELAY_GetInformation(context.get(), &request, 1, &record, 1, info.out()));
}

// A list takes no lock and never writes the memory; an unsigned source
// without serials leaves no memory file.
TEST_F(TrustTest, ListDoesNotRaiseTheSerial) {
  const std::string source = m_dir / "source";
  MakeSource(source, "v1");
  Publish(source, m_trusted.privatePath);
  const VURRELAY_Product request = Request(SourceProduct());
  const std::wstring url = W(source);
  const VURRELAY_Source record = Source(url);
  Context context(m_repository);
  {
    Information info;
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
              VURRELAY_GetInformation(context.get(), &request, 1, &record, 1, info.out()));
  }
  EXPECT_FALSE(Exists(m_repository + "/.vurrelay.serials"));
  {
    Information info;
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS,
              VURRELAY_Duplicate(context.get(), &request, 1, &record, 1, info.out()));
  }
  EXPECT_EQ("1 " + source + "\n", ReadFile(m_repository + "/.vurrelay.serials"));
}

}  // namespace
}  // namespace relaytest
