#include "HttpLabFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include "testing/wait.h"

namespace vurrelay_test {

void HttpLab::SetUp() {
  KXA_SKIP_UNLESS_NET_LAB();
  const std::string root = scratch_ / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  source_ = PatternBytes(kSize, 1);
  ASSERT_TRUE(KxaTesting::WriteFile(root + "/a.bin", source_));
  ASSERT_TRUE(KxaTesting::WriteFile(root + "/b.bin", PatternBytes(4096, 2)));
  lab_ = std::make_unique<KxaTesting::NetLab>(root);
}

void HttpLab::TearDown() {
  lab_.reset();
  for (const int fd : fds_) close(fd);
  fds_.clear();
}

vurrelay::HttpSettings HttpLab::Settings() const {
  vurrelay::HttpSettings settings;
  settings.connectTimeout = 5;
  settings.stallTimeout = 5;
  settings.extraCertificates = KxaTesting::ReadFile(lab_->caPath());
  return settings;
}

int HttpLab::OpenPart(const std::string& name) {
  const int fd = open((scratch_ / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) fds_.push_back(fd);
  return fd;
}

std::string HttpLab::Part(const std::string& name) const {
  return KxaTesting::ReadFile(scratch_ / name);
}

namespace {

// The requests for path in the log read(), waiting up to 5 s for at least atLeast.
std::vector<KxaTesting::NetLabRequest> WaitForRequests(
    const std::function<std::vector<KxaTesting::NetLabRequest>()>& read, const std::string& path,
    size_t atLeast) {
  std::vector<KxaTesting::NetLabRequest> found;
  KxaTesting::WaitUntil(
      [&] {
        found.clear();
        for (auto& request : read())
          if (request.path == path) found.push_back(std::move(request));
        return found.size() >= atLeast;
      },
      5000, 20);
  return found;
}

}  // namespace

std::vector<KxaTesting::NetLabRequest> HttpLab::NginxRequests(const std::string& path,
                                                              size_t atLeast) const {
  // nginx logs a request once it ends, which may be a moment after the client's.
  return WaitForRequests([this] { return lab_->AccessLog(); }, path, atLeast);
}

std::vector<KxaTesting::NetLabRequest> HttpLab::QuirkRequests(const std::string& path,
                                                              size_t atLeast) const {
  return WaitForRequests([this] { return lab_->QuirkLog(); }, path, atLeast);
}

}  // namespace vurrelay_test
