/*
 * Writes two source files into a temporary folder, serves the folder through the network lab and
 * hands tests the settings, part files and request logs they check against. SetUp creates the
 * files before it starts the lab on their folder, and Settings and the log readers work only once
 * the lab exists. Descriptors opened through OpenPart are kept in m_fds until TearDown closes
 * them.
 */
#include "http_lab_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "testing/wait.h"

namespace vurrelay_test {

void HttpLab::SetUp() {
  KXA_SKIP_UNLESS_NET_LAB();
  const std::string root = m_scratch / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  m_source = PatternBytes(kSize, 1);
  ASSERT_TRUE(KxaTesting::WriteFile(root + "/a.bin", m_source));
  ASSERT_TRUE(KxaTesting::WriteFile(root + "/b.bin", PatternBytes(4096, 2)));
  m_lab = std::make_unique<KxaTesting::NetLab>(root);
}

void HttpLab::TearDown() {
  // gtest calls TearDown even after a skipped or failed SetUp; a null m_lab and an empty m_fds do
  // no harm here.
  m_lab.reset();
  for (const int fd : m_fds) close(fd);
  m_fds.clear();
}

vurrelay::HttpSettings HttpLab::Settings() const {
  vurrelay::HttpSettings settings;
  settings.connectTimeout = 5;
  settings.stallTimeout = 5;
  settings.extraCertificates = KxaTesting::ReadFile(m_lab->CaPath());
  return settings;
}

int HttpLab::OpenPart(const std::string& name) {
  const int fd = open((m_scratch / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed open is not recorded, just returned for the test to assert on.
  if (fd >= 0) m_fds.push_back(fd);
  return fd;
}

std::string HttpLab::Part(const std::string& name) const {
  return KxaTesting::ReadFile(m_scratch / name);
}

namespace {

// The requests for path in the log read(), waiting up to 5 s for at least atLeast.
std::vector<KxaTesting::NetLabRequest> WaitForRequests(
    const std::function<std::vector<KxaTesting::NetLabRequest>()>& read, const std::string& path,
    size_t atLeast) {
  std::vector<KxaTesting::NetLabRequest> found;
  KxaTesting::WaitUntil(
      [&] {
        // Each poll reads the log afresh, so matches kept from the last poll would be counted
        // twice.
        found.clear();
        for (auto& request : read())
          if (request.path == path) found.push_back(std::move(request));
        return found.size() >= atLeast;
      },
      5000, 20);
  // After a timeout this holds fewer than atLeast, so callers have to check the size.
  return found;
}

}  // namespace

std::vector<KxaTesting::NetLabRequest> HttpLab::NginxRequests(const std::string& path,
                                                              size_t atLeast) const {
  // nginx logs a request once it ends, which may be a moment after the client's.
  return WaitForRequests([this] { return m_lab->AccessLog(); }, path, atLeast);
}

std::vector<KxaTesting::NetLabRequest> HttpLab::QuirkRequests(const std::string& path,
                                                              size_t atLeast) const {
  return WaitForRequests([this] { return m_lab->QuirkLog(); }, path, atLeast);
}

}  // namespace vurrelay_test
