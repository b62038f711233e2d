// For a test program run without VURRELAY_CONFIG_DIR: points it at a folder
// that does not exist (inside a temporary folder of the program's own), so the
// relay runs with no trusted keys and the default timeouts, and a host's
// /etc/vurrelay cannot change a test's verdict. Tests of the configuration set
// their own folder (ConfigDirectory) on top.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/temp_dir.h"

namespace relaytest {

class EmptyRelayConfig : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv("VURRELAY_CONFIG_DIR") != nullptr) return;
    m_scratch = std::make_unique<KxaTesting::TempDir>("relay_no_config");
    setenv("VURRELAY_CONFIG_DIR", (*m_scratch / "none").c_str(), 1);
  }
  void TearDown() override {
    if (!m_scratch) return;
    unsetenv("VURRELAY_CONFIG_DIR");
    m_scratch.reset();
  }

 private:
  std::unique_ptr<KxaTesting::TempDir> m_scratch;
};

}  // namespace relaytest
