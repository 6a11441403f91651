// The gallery's own HTTP server. It reads each request head itself, under a deadline for the
// whole head, answers one request per connection on a thread of its own, and writes the answer
// under a deadline for the whole answer, so a slow or silent peer holds a thread only briefly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "gallery/share.h"
#include "ids.h"
#include "library.h"
#include "text.h"

namespace gallery {

using Clock = std::chrono::steady_clock;

// What the accept thread and every connection thread of one gallery share; the last holder
// closes the listener and the library.
struct Shared {
  int listener = -1;
  std::atomic<bool> stop{false};
  std::mutex library_mutex;
  library::Library library;
  std::string event_id;
  std::optional<std::string> watermark;
  std::string base;
  std::atomic<std::uint32_t> live{0};
  Limits limits;

  Shared(int listener_fd, library::Library lib, std::string event, std::optional<std::string> mark, std::string path,
         Limits lim)
      : listener(listener_fd),
        library(std::move(lib)),
        event_id(std::move(event)),
        watermark(std::move(mark)),
        base(std::move(path)),
        limits(lim) {}
  ~Shared() {
    if (listener >= 0) ::close(listener);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
};

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Gives the connection's place back on every way out of its thread.
class Admission {
 public:
  explicit Admission(std::atomic<std::uint32_t>& live) : live_(live) {}
  ~Admission() { live_.fetch_sub(1); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  std::atomic<std::uint32_t>& live_;
};

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Waits until the socket is ready for the events or the deadline passes.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = ms_left(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, left);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// The request head up to and including its blank line; none when the peer closes, fails, takes
// too long, or sends more than the limit without ending it.
std::optional<std::string> read_head(int fd, Clock::time_point deadline) {
  std::string buffer;
  char piece[1024];
  for (;;) {
    if (!ready(fd, POLLIN, deadline)) return std::nullopt;
    auto n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(piece, static_cast<std::size_t>(n));
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) return buffer;
    if (buffer.size() > head_limit) return std::nullopt;
  }
}

// The close then resets the connection, so the system does not go on sending what is queued
// to a peer that would not take it in time.
void cut(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Unknown";
  }
}

Response answer(Shared& shared, std::string_view head) {
  auto line = head.substr(0, head.find('\r'));
  if (!text::is_valid_utf8(line)) line = {};
  auto first = line.find(' ');
  if (first == std::string_view::npos) return not_found();
  auto method = line.substr(0, first);
  auto target = line.substr(first + 1);
  target = target.substr(0, target.find(' '));
  if (method != "GET" || !target.starts_with(shared.base)) return not_found();
  std::lock_guard lock(shared.library_mutex);
  auto routed =
      route(shared.library, shared.event_id, shared.watermark, shared.base, target.substr(shared.base.size()));
  return routed ? std::move(*routed) : not_found();
}

void serve_connection(Shared& shared, int fd, Clock::time_point accepted) {
  auto head = read_head(fd, accepted + shared.limits.head);
  if (!head) return;
  auto response = answer(shared, *head);
  if (!write_all(fd, wire_response(response, http_date()), Clock::now() + shared.limits.response)) cut(fd);
}

void connection_thread(std::shared_ptr<Shared> shared, int fd, Clock::time_point accepted) {
  Admission admitted(shared->live);
  Fd connection(fd);
  try {
    serve_connection(*shared, fd, accepted);
  } catch (const std::exception& e) {
    std::cerr << "galleria: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "galleria: eccezione sconosciuta\n";
  }
}

void admit(const std::shared_ptr<Shared>& shared, int fd) {
  Fd connection(fd);
  if (shared->live.fetch_add(1) >= shared->limits.connections) {
    shared->live.fetch_sub(1);
    return;
  }
  auto accepted = Clock::now();
  try {
    std::thread(connection_thread, shared, connection.get(), accepted).detach();
    connection.release();
  } catch (const std::exception&) {
    // No thread, or no memory for one: the connection closes unanswered and gives its place back.
    shared->live.fetch_sub(1);
  }
}

void accept_loop(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    int fd = ::accept4(shared->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (shared->stop.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(shared->limits.accept_pause);
      continue;
    }
    admit(shared, fd);
  }
}

void accept_thread(std::shared_ptr<Shared> shared) {
  try {
    accept_loop(shared);
  } catch (...) {
    std::cerr << "galleria: il server si è fermato\n";
  }
}

Result<std::string> chosen_address(bool lan, const AddressChooser& phones_address) {
  if (!lan) return std::string("127.0.0.1");
  return phones_address();
}

struct Listening {
  int fd = -1;
  sockaddr_in addr{};
};

// A listener on the host with a port the system picks; nothing stays open on a failure.
Result<Listening> listen_on(const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail(error::Error::io_errno(EINVAL));
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(error::Error::io_errno(errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(error::Error::io_errno(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(error::Error::io_errno(errno));
  Listening listening;
  socklen_t length = sizeof listening.addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&listening.addr), &length) != 0) {
    return fail(error::Error::io_errno(errno));
  }
  listening.fd = fd.release();
  return listening;
}

std::optional<std::string> trimmed_watermark(const std::optional<std::string>& watermark) {
  if (!watermark) return std::nullopt;
  auto trimmed = text::trim(*watermark);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Writes everything before the deadline; false when the peer failed or took too long.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string wire_response(const Response& response, std::string_view date) {
  auto out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason(response.status)) +
             "\r\nServer: vireta-gallery\r\nDate: " + std::string(date) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n";
  const auto& body = response.body;
  if (body.size() < chunked_from) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    auto chunk = std::string_view(body).substr(at, chunk_size);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size;
    out += chunk;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

GalleryShare::GalleryShare(std::string url, std::string event_id, sockaddr_in addr, std::shared_ptr<Shared> shared)
    : url_(std::move(url)), event_id_(std::move(event_id)), addr_(addr), shared_(std::move(shared)) {}

GalleryShare::~GalleryShare() { stop(); }

void GalleryShare::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  // Wakes the accept thread and stops the listening at once; the descriptor stays open until the
  // accept thread lets go of it, so this never touches a reused number.
  ::shutdown(shared_->listener, SHUT_RDWR);
  shared_.reset();
}

Result<GalleryShare> start(const std::filesystem::path& library_path, std::string_view event_id, bool lan,
                           std::optional<std::string> watermark, const AddressChooser& phones_address, Limits limits) {
  auto library = library::Library::open(library_path);
  if (!library) return fail(library.error());
  auto name = library->event_name(event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(error::Error::event_not_found());
  auto host = chosen_address(lan, phones_address);
  if (!host) return fail(host.error());
  auto listening = listen_on(*host);
  if (!listening) return fail(listening.error());

  auto base = "/g/" + ids::new_token();
  auto addr = listening->addr;
  auto url = "http://" + *host + ":" + std::to_string(ntohs(addr.sin_port)) + base + "/";
  auto shared = std::make_shared<Shared>(listening->fd, std::move(*library), std::string(event_id),
                                         trimmed_watermark(watermark), std::move(base), limits);
  try {
    std::thread(accept_thread, shared).detach();
  } catch (const std::system_error& e) {
    return fail(error::Error::computer_failed(e.code()));
  }
  return GalleryShare(std::move(url), std::string(event_id), addr, std::move(shared));
}

}  // namespace gallery
