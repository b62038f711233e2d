/*
 * Prepares keys, sources and configuration folders on disk for the signing tests by running
 * external programs and writing small files. A key pair splits in two directions: the private path
 * goes to Publish, the public path to MakeConfig, which copies that key into a configuration
 * folder. A source has to exist before Publish runs on it, because publishing rewrites its
 * catalog.txt in place.
 */
#include "trust_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace relaytest {

KxaTesting::ProcessResult RunOpenssl(const std::vector<std::string>& args) {
  return KxaTesting::RunProcess(RELAY_TEST_OPENSSL, args);
}

KxaTesting::ProcessResult RunSha256sum(const std::vector<std::string>& args) {
  return KxaTesting::RunProcess(RELAY_TEST_SHA256SUM, args);
}

// The public key is derived from the private file, so the order of the two runs matters. EXPECT is
// used because gtest's ASSERT macros need a void function.
KeyPair MakeKeyPair(const std::string& directory, const std::string& name) {
  KeyPair pair{directory + "/" + name + ".key", directory + "/" + name + ".pub.pem"};
  const auto made = RunOpenssl({"genpkey", "-algorithm", "ed25519", "-out", pair.privatePath});
  EXPECT_TRUE(made.exited && made.exitCode == 0) << made.err;
  const auto pub =
      RunOpenssl({"pkey", "-in", pair.privatePath, "-pubout", "-out", pair.publicPath});
  EXPECT_TRUE(pub.exited && pub.exitCode == 0) << pub.err;
  return pair;
}

KxaTesting::ProcessResult RunPublish(const std::vector<std::string>& args) {
  KxaTesting::ProcessOptions options;
  KxaTesting::AddSanitizerOptions(options);
  return KxaTesting::RunProcess(RELAY_TEST_PUBLISH, args, options);
}

// ASSERT_TRUE leaves only this function; the calling test goes on after a failure.
void Publish(const std::string& source, const std::string& key) {
  const auto result = RunPublish({source, key});
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
}

ConfigDirectory::ConfigDirectory(const std::string& path) {
  const char* old = getenv("VURRELAY_CONFIG_DIR");
  // Tells an unset variable from one set to "", so the destructor can unset it again.
  m_had = old != nullptr;
  if (m_had) m_old = old;
  setenv("VURRELAY_CONFIG_DIR", path.c_str(), 1);
}

ConfigDirectory::~ConfigDirectory() {
  if (m_had)
    setenv("VURRELAY_CONFIG_DIR", m_old.c_str(), 1);
  else
    unsetenv("VURRELAY_CONFIG_DIR");
}

void MakeConfig(const std::string& path, const std::vector<KeyPair>& trusted) {
  MakeDirs(path + "/keys");
  // chmod ignores the umask, so the modes come out exact.
  chmod(path.c_str(), 0755);
  chmod((path + "/keys").c_str(), 0755);
  for (size_t i = 0; i < trusted.size(); ++i) {
    const std::string key = path + "/keys/k" + std::to_string(i) + ".pem";
    WriteFile(key, ReadFile(trusted[i].publicPath));
    chmod(key.c_str(), 0644);
  }
}

VURRELAY_EntityItem SourceProduct() { return Entity(1, 100, -1, -1, -1, -1, 11); }

void MakeSource(const std::string& path, const std::string& tag, const std::string& extraLines) {
  MakeDirs(path);
  MakeZip(path + "/pkg.zip", {{tag + ".txt", tag}});
  WriteFile(path + "/catalog.txt", "# test source " + tag + "\n" + ProductLine(SourceProduct()) +
                                       ComponentLine(Entity(3, 4, -1, -1, -1, -1, 7), "pkg.zip") +
                                       extraLines);
}

}  // namespace relaytest
