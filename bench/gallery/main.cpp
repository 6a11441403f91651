// LAN gallery speed: the import bench's camera-sized JPEGs with typed numbers, shown by a screen
// gallery with a watermark.
//   serve: cached 1600-pixel images to 8 concurrent clients, one request per connection, against
//          a minimal server in this program (a thread per connection, read to the blank line,
//          write the same answer from memory);
//   first view: making a watermarked 1600-pixel image with no view or cache file yet, against a
//          full-size decode of the same originals.
//
//   bench_gallery [--photos N] [--seconds S]
//
// Last line: "ratio serve R first-view S" (R: gallery images/s over the minimal server's, S: first
// view time over the decode time).

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gallery/share.h"
#include "image.h"
#include "library.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int clients = 8;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request per connection, read to the close; answers the bytes received.
std::size_t fetch(std::uint16_t port, const std::string& target) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  auto request = "GET " + target + " HTTP/1.1\r\nHost: phone\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// Images per second that 8 clients get for the targets, in turn, for that long.
double load(std::uint16_t port, const std::vector<std::string>& targets, double seconds) {
  std::atomic<std::uint64_t> served{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (std::size_t i = c; since(start) < seconds; ++i) {
        if (fetch(port, targets[i % targets.size()]) > 0) ++served;
      }
    });
  }
  for (auto& t : threads) t.join();
  return double(served) / since(start);
}

// The peer of the serve figure: a thread per connection, read to the blank line, write the answer.
struct MinimalServer {
  int listener = -1;
  std::uint16_t port = 0;
  std::string answer;
  std::atomic<bool> stop{false};
  std::thread accepting;

  explicit MinimalServer(std::string bytes) : answer(std::move(bytes)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, SOMAXCONN);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    accepting = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (stop) return;
        if (fd < 0) continue;
        std::thread([this, fd] {
          std::string head;
          char buffer[1024];
          for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            head.append(buffer, static_cast<std::size_t>(n));
          std::string_view rest = answer;
          for (ssize_t n; !rest.empty() && (n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)) > 0;)
            rest.remove_prefix(static_cast<std::size_t>(n));
          ::close(fd);
        }).detach();
      }
    });
  }
  ~MinimalServer() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    accepting.join();
    ::close(listener);
  }
};

std::uint32_t number_arg(const char* text) {
  std::uint32_t value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

int fail_with(const std::string& why) {
  std::fprintf(stderr, "bench_gallery: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t photos = 8;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--photos") photos = number_arg(argv[i + 1]);
    if (name == "--seconds") seconds = number_arg(argv[i + 1]);
  }
  auto work = fs::temp_directory_path() / ("vireta-bench-gallery-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto corpus = work / "event";
  auto importer = (fs::path(argv[0]).parent_path() / "bench_import").string();
  if (!run({importer, "--write-corpus", corpus.string(), std::to_string(photos)})) {
    return fail_with("cannot write the corpus with " + importer);
  }

  auto db = work / "library.sqlite";
  auto lib = library::Library::open(db);
  if (!lib) return fail_with(lib.error().display());
  auto event = lib->create_event("Bench", std::nullopt, std::nullopt, false);
  if (!event) return fail_with(event.error().display());
  if (auto imported = lib->import_paths_with_progress(*event, std::vector<std::string>{corpus.string()}, nullptr);
      !imported) {
    return fail_with(imported.error().display());
  }
  auto assets = lib->assets(*event);
  if (!assets) return fail_with(assets.error().display());
  std::vector<std::string> ids;
  std::vector<fs::path> originals;
  for (std::size_t i = 0; i < assets->size(); ++i) {
    const auto& id = (*assets)[i].id;
    ids.push_back(id);
    std::vector<std::string> typed{std::to_string(i + 1)};
    if (auto set = lib->set_manual_numbers(*event, id, typed); !set) return fail_with(set.error().display());
    auto files = lib->files_for(id);
    if (files && !files->empty()) originals.push_back((*files)[0].path);
  }

  auto decode_start = Clock::now();
  for (const auto& file : originals) {
    auto bytes = image::read_bytes(file);
    if (!bytes || !image::decode(*bytes)) return fail_with("cannot decode " + file.string());
  }
  double decode_seconds = since(decode_start);
  auto view_start = Clock::now();
  for (const auto& id : ids) {
    if (auto made = gallery::gallery_image(*lib, id, 1600, "Foto Uno"); !made) return fail_with(made.error().display());
  }
  double view_seconds = since(view_start);
  std::printf("first view: %zu photos in %.2f s; full-size decode: %.2f s\n", ids.size(), view_seconds, decode_seconds);

  auto share = gallery::start(db, *event, false, "Foto Uno");
  if (!share) return fail_with(share.error().display());
  auto url = share->url();
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto base = url.substr(url.find('/', 7));
  std::vector<std::string> targets;
  for (const auto& id : ids) targets.push_back(base + "img/" + id);
  std::string answer;
  {
    // The minimal server sends the bytes the gallery sends for its first image.
    int fd = connect_to(port);
    auto request = "GET " + targets[0] + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  double gallery_rate = load(port, targets, seconds);
  double minimal_rate = 0;
  {
    MinimalServer minimal(answer);
    minimal_rate = load(minimal.port, {"/"}, seconds);
  }
  std::printf("serve: gallery %.1f images/s, minimal server %.1f images/s (%zu bytes each)\n", gallery_rate,
              minimal_rate, answer.size());
  std::error_code ec;
  fs::remove_all(work, ec);
  std::printf("ratio serve %.2f first-view %.2f\n", gallery_rate / minimal_rate, view_seconds / decode_seconds);
  return 0;
}
