#pragma once
// The product web site as the program talks to it, on 127.0.0.1: the newest version at
// "/api/v1/latest" and the support endpoint "/api/v1/support", each with a scripted answer, an
// optional delay, and a record of what it received.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StubSite {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // How long the site waits before it answers; cut short when the stub is dropped.
    std::chrono::milliseconds delay{0};
  };

  StubSite();
  ~StubSite();
  StubSite(const StubSite&) = delete;
  StubSite& operator=(const StubSite&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::uint16_t port() const { return port_; }

  void answer_latest(Answer answer);
  void answer_support(Answer answer);
  int latest_requests() const;
  // The bodies posted to the support endpoint, in arrival order.
  std::vector<std::string> support_bodies() const;

 private:
  void wait(std::chrono::milliseconds delay);

  httplib::Server http_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  Answer latest_{200, R"({"version":"0.5.1"})", {}};
  Answer support_{200, R"({"ok":true})", {}};
  int latest_requests_ = 0;
  std::vector<std::string> support_bodies_;
};

}  // namespace testsupport
