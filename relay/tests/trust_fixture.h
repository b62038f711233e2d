// Helpers of the tests of signed catalogues and checked packages: Ed25519 keys
// made by the openssl program, sources published by the real vurrelay-publish,
// a configuration folder per test and standard error captured around a call.
#pragma once

#include <string>
#include <vector>

#include "relay_fixture.h"
#include "testing/stderr_capture.h"
#include "testing/subprocess.h"

namespace relaytest {

// A key pair made by "openssl genpkey -algorithm ed25519" in directory:
// "<directory>/<name>.key" (private) and "<directory>/<name>.pub.pem".
struct KeyPair {
  std::string privatePath;
  std::string publicPath;
};
KeyPair MakeKeyPair(const std::string& directory, const std::string& name);

// Runs vurrelay-publish SOURCE KEY; the test fails unless it exits 0.
void Publish(const std::string& source, const std::string& key);
// The same, returning its result.
KxaTesting::ProcessResult RunPublish(const std::vector<std::string>& args);

// Runs a program found at configure time (openssl, sha256sum) with args.
KxaTesting::ProcessResult RunOpenssl(const std::vector<std::string>& args);
KxaTesting::ProcessResult RunSha256sum(const std::vector<std::string>& args);

// Sets VURRELAY_CONFIG_DIR for its lifetime, restoring the earlier value.
class ConfigDirectory {
 public:
  explicit ConfigDirectory(const std::string& path);
  ~ConfigDirectory();
  ConfigDirectory(const ConfigDirectory&) = delete;
  ConfigDirectory& operator=(const ConfigDirectory&) = delete;

 private:
  bool m_had = false;
  std::string m_old;
};

// Makes "<path>/keys" (mode 0755) holding copies of the public keys, as
// "k0.pem", "k1.pem", ...
void MakeConfig(const std::string& path, const std::vector<KeyPair>& trusted);

using KxaTesting::StderrCapture;

// A source folder with one product (klass 1, type 100) and one component
// (klass 3, type 4) whose package "pkg.zip" holds one entry "<tag>.txt" with
// text tag; extra lines go at the catalogue's end.
void MakeSource(const std::string& path, const std::string& tag,
                const std::string& extraLines = "");

VURRELAY_EntityItem SourceProduct();

}  // namespace relaytest
