/*
 * Serves two JSON endpoints from an httplib server bound to a loopback port chosen at construction
 * and run on its own thread. Each handler records its request and copies the scripted answer under
 * the mutex, then waits out the answer's delay. Destruction sets stopping_ and wakes any waiting
 * handler before it stops the server and joins the thread.
 */
#include "support/stub_site.h"

namespace testsupport {

StubSite::StubSite() {
  http_.Get("/api/v1/latest", [this](const httplib::Request&, httplib::Response& res) {
    // The answer is copied while the lock is held, so a concurrent answer_latest call cannot
    // change it mid-reply.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      ++latest_requests_;
      answer = latest_;
    }
    wait(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  http_.Post("/api/v1/support", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      support_bodies_.push_back(req.body);
      answer = support_;
    }
    wait(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  // bind_to_any_port returns the port it picked, and base() builds its URL from that port.
  port_ = static_cast<std::uint16_t>(http_.bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  // A stop before the loop runs would be lost, and the join in the destructor would wait forever.
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StubSite::~StubSite() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Waking the handlers first lets a reply that is still in its delay finish at once, so stop and
  // join do not wait out the whole delay.
  released_.notify_all();
  http_.stop();
  thread_.join();
}

std::string StubSite::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StubSite::answer_latest(Answer answer) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(answer);
}

void StubSite::answer_support(Answer answer) {
  std::lock_guard lock(mutex_);
  support_ = std::move(answer);
}

int StubSite::latest_requests() const {
  std::lock_guard lock(mutex_);
  return latest_requests_;
}

std::vector<std::string> StubSite::support_bodies() const {
  std::lock_guard lock(mutex_);
  return support_bodies_;
}

void StubSite::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for releases mutex_ while it waits, so the setters and readers can run during a delay;
  // the predicate ends the wait early once stopping_ is set.
  released_.wait_for(lock, delay, [this] { return stopping_; });
}

}  // namespace testsupport
