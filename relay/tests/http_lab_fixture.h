// A source folder served by the network lab (testing/net_lab.h) and what the
// transport's tests need around it: a part file, the lab's CA and a capture of
// standard error, where the relay's diagnostic lines go.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_settings.h"
#include "testing/net_lab.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"

namespace vurrelay_test {

using KxaTesting::PatternBytes;
using KxaTesting::StderrCapture;

class HttpLab : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 300 * 1024 + 7;  // "a.bin"

  void SetUp() override;
  void TearDown() override;

  // Settings trusting the lab's CA, with short timeouts.
  vurrelay::HttpSettings Settings() const;
  // An empty part file in the temporary folder, open for reading and writing.
  int OpenPart(const std::string& name = "a.part");
  std::string Part(const std::string& name = "a.part") const;
  // The nginx requests for path (as logged), waiting for at least atLeast.
  std::vector<KxaTesting::NetLabRequest> NginxRequests(const std::string& path,
                                                       size_t atLeast) const;
  std::vector<KxaTesting::NetLabRequest> QuirkRequests(const std::string& path,
                                                       size_t atLeast) const;

  KxaTesting::TempDir m_scratch{"relay_http"};
  std::string m_source;  // the content of "a.bin"
  std::unique_ptr<KxaTesting::NetLab> m_lab;
  std::vector<int> m_fds;
};

}  // namespace vurrelay_test
