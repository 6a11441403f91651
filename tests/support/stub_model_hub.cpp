/*
 * Serves a table of files over HTTP on a loopback port the system picks, with one thread per
 * connection that reads one request head, answers it in the file's scripted way, and closes. Every
 * request is recorded before its file is looked up. The file table, the record, the stop flag and
 * the release counter all share one mutex with the connection threads. Redirects go through
 * "/_hop/{n}" paths on the same hub, counting down to the file.
 */
#include "support/stub_model_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr std::string_view hop_prefix = "/_hop/";
constexpr std::size_t too_long_extra = 1 << 20;
constexpr std::chrono::milliseconds slow_pause{1500};

// Loops over partial sends. MSG_NOSIGNAL makes a peer that has hung up return an error instead of
// raising SIGPIPE, and false tells callers to stop sending.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

// Every answer closes its connection, so a connection carries one request. `extra` must be whole
// header lines, each ending in CRLF.
std::string head(int status, std::size_t length, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// The start of a "bytes=N-" range; nothing for any other form.
std::optional<std::size_t> range_start(std::string_view range) {
  constexpr std::string_view prefix = "bytes=";
  // Only an open-ended range counts: "bytes=100-" gives 100, while "bytes=0-99" and "bytes=-" give
  // nothing, so the file is then sent whole with 200.
  if (!range.starts_with(prefix) || !range.ends_with('-')) return std::nullopt;
  auto digits = range.substr(prefix.size(), range.size() - prefix.size() - 1);
  std::size_t start = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return start;
}

// Starts after the first CRLF, which skips the request line. A name matches case-insensitively
// only with its colon right after it, and only leading spaces are trimmed from the value. A
// missing header gives empty.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    auto line = head.substr(pos, head.find("\r\n", pos) - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same &&
             std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace

StubModelHub::StubModelHub() {
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back.
  // Any failure throws before a thread starts.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("stub model hub: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The stop flag is set and stalls are woken before the listener shuts down, so the accept loop,
// failing, sees the flag and returns. Connection threads are joined once no more can be added.
StubModelHub::~StubModelHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& connection : connections_) connection.join();
}

std::string StubModelHub::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string StubModelHub::repo_path(std::string_view repo, std::string_view file) {
  return "/" + std::string(repo) + "/resolve/main/" + std::string(file);
}

void StubModelHub::put(std::string_view repo, std::string_view file, File f) {
  put_path(repo_path(repo, file), std::move(f));
}

void StubModelHub::put_path(std::string path, File f) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::move(f);
}

void StubModelHub::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  released_.notify_all();
}

std::vector<StubModelHub::Request> StubModelHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<StubModelHub::Request> StubModelHub::file_requests() const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (!r.path.starts_with(hop_prefix)) out.push_back(r);
  return out;
}

void StubModelHub::accept_loop() {
  for (;;) {
    // A failed accept is retried unless the hub is stopping. A socket accepted after stopping is
    // closed unanswered.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] {
      serve_connection(fd);
      ::close(fd);
    });
  }
}

void StubModelHub::serve_connection(int fd) {
  // The five-second receive timeout ends a client that never finishes its head. Heads past 64 KiB
  // get no answer.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || request.size() > 65536) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  auto line_end = request.find("\r\n");
  auto line = std::string_view(request).substr(0, line_end);
  auto first = line.find(' ');
  // "GET /m/resolve/main/f?x=1 HTTP/1.1" gives the target "/m/resolve/main/f?x=1". A line without
  // two spaces gets no answer.
  auto second = line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return;
  auto target = std::string(line.substr(first + 1, second - first - 1));
  auto range = header_value(std::string_view(request).substr(0, request.find("\r\n\r\n") + 2), "Range");
  answer(fd, target, range);
}

void StubModelHub::answer(int fd, const std::string& target, const std::string& range) {
  // The query is dropped for the lookup but kept in the record. "/_hop/1/m/resolve/main/f" gives
  // one hop left and "/m/resolve/main/f", while a prefix without a number stays in the path and
  // finds no file.
  std::string path = target.substr(0, target.find('?'));
  std::optional<int> hops_left;
  if (path.starts_with(hop_prefix)) {
    auto rest = std::string_view(path).substr(hop_prefix.size());
    int k = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), k);
    if (ec == std::errc{}) {
      hops_left = k;
      path = std::string(end, rest.data() + rest.size());
    }
  }
  std::optional<File> file;
  {
    std::lock_guard lock(mutex_);
    // The File is copied under the lock, so a later put cannot change an answer in progress.
    requests_.push_back({target, range});
    if (auto it = files_.find(path); it != files_.end()) file = it->second;
  }
  if (!file) {
    std::string body = "Entry not found";
    send_all(fd, head(404, body.size()) + body);
    return;
  }
  // A hop's count overrides the file's: with redirects 2, "/p" goes to "/_hop/1/p", then
  // "/_hop/0/p", which is served. Redirects come before the 404 and 500 answers.
  int redirects = hops_left.value_or(file->redirects);
  if (redirects > 0) {
    auto location = std::string(hop_prefix) + std::to_string(redirects - 1) + path;
    send_all(fd, head(302, 0, "Location: " + location + "\r\n"));
    return;
  }
  if (file->answer == Answer::not_found || file->answer == Answer::server_error) {
    int status = file->answer == Answer::not_found ? 404 : 500;
    std::string body = status == 404 ? "Repository not found" : "Internal Error";
    send_all(fd, head(status, body.size()) + body);
    return;
  }

  // The changes come before the range, so a range counts in the changed size. An empty file stays
  // empty for wrong_digest and short_body.
  std::string body = std::move(file->content);
  if (file->answer == Answer::wrong_digest && !body.empty()) body.back() ^= 0x5a;
  if (file->answer == Answer::too_long) body.append(too_long_extra, 'x');
  if (file->answer == Answer::short_body && !body.empty()) body.pop_back();
  const auto total = body.size();
  int status = 200;
  std::string extra;
  // With 10 bytes and "bytes=4-", the answer is 206, "bytes 4-9/10" and six bytes. A start past
  // the end falls back to 200 with everything.
  auto start = file->honour_range ? range_start(range) : std::nullopt;
  if (start && *start <= total) {
    status = 206;
    extra = "Content-Range: bytes " + std::to_string(*start) + "-" + std::to_string(total == 0 ? 0 : total - 1) + "/" +
            std::to_string(total) + "\r\n";
    body.erase(0, *start);
  }
  if (file->answer == Answer::slow) {
    if (!send_all(fd, head(status, body.size(), extra) + body.substr(0, body.size() / 2))) return;
    std::this_thread::sleep_for(slow_pause);
    send_all(fd, body.substr(body.size() / 2));
    return;
  }
  if (file->answer != Answer::cut && file->answer != Answer::stall) {
    send_all(fd, head(status, body.size(), extra) + body);
    return;
  }
  // The whole length is promised; only half of it comes.
  if (!send_all(fd, head(status, body.size(), extra) + body.substr(0, body.size() / 2))) return;
  // Returning lets the connection thread close the socket, so cut ends at once and stall ends
  // after a release or the stop.
  if (file->answer == Answer::stall) stall_until_released();
}

// The counter is read after the half was sent, so only a later release ends this stall, and each
// release ends every stall then waiting.
void StubModelHub::stall_until_released() {
  std::unique_lock lock(mutex_);
  auto releases = releases_;
  released_.wait(lock, [&] { return stopping_ || releases_ != releases; });
}

}  // namespace testsupport
