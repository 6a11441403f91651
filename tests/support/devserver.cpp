/*
 * Starts the vireta-devserver program as a child whose standard output is a pipe, reads the one
 * address line it prints, takes the port from it, then fetches "/" to lift the token out of the
 * page; any failure after the spawn kills and reaps the child before the error is returned.
 * ApiClient wraps an httplib client on that port that sends the token header, and wait_for_job
 * polls the job endpoint through it. run_in_process starts the server in this process from a
 * prepared state instead. The child gets the test's environment, plus a model-hub address on a
 * closed loopback port when none is set.
 */
#include "support/devserver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "support/processes.h"

// Read directly so the child can be given a copy of the test's whole environment.
extern char** environ;

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// The program's one address line, read within the time limit.
std::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Reads one byte at a time so nothing after the newline is taken from the pipe; the time left is
  // recomputed on each pass, so an interrupted poll still keeps the overall deadline.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("no address line in time; read: " + line);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A zero from poll is a timeout; looping back lets the deadline check at the top report it
    // with what was read so far.
    if (ready <= 0) continue;
    char c;
    auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A zero from read is end of file: every write end is closed, which happens once the child
    // exits, because the parent closed its own copy right after the spawn.
    if (n <= 0) return std::unexpected("the program ended before its address line; read: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

std::expected<std::uint16_t, std::string> port_of(const std::string& address) {
  constexpr std::string_view head = "http://127.0.0.1:";
  std::string_view text(address);
  if (!text.starts_with(head) || !text.ends_with("/")) return std::unexpected("not a page address: " + address);
  auto digits = text.substr(head.size(), text.size() - head.size() - 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::unexpected("not a page address: " + address);
  }
  return static_cast<std::uint16_t>(port);
}

// SIGKILL cannot be caught or ignored, and waitpid then reaps the child so no zombie stays; the
// loop repeats only when a signal interrupts the wait.
void stop_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A loopback port that nothing listens on: bound by the system's choice, then closed.
std::uint16_t closed_port() {
  // sin_port is zero from the value-initialisation, so bind lets the kernel pick a free port and
  // getsockname reads which one; if any step fails the port keeps its fallback value.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // Closing releases the port, so connections to it are refused until something else binds it.
  if (fd >= 0) ::close(fd);
  return port;
}

// The test's environment; a server the test gives no model hub downloads from a loopback port that
// nothing listens on, so it never reaches a public one.
std::vector<std::string> server_environment() {
  std::vector<std::string> entries;
  bool has_model_base = false;
  // The "=" in the prefix keeps a variable whose name merely begins with VIRETA_MODEL_BASE_URL
  // from counting.
  for (char** e = environ; e && *e; ++e) {
    entries.emplace_back(*e);
    has_model_base = has_model_base || entries.back().starts_with("VIRETA_MODEL_BASE_URL=");
  }
  if (!has_model_base) entries.push_back("VIRETA_MODEL_BASE_URL=http://127.0.0.1:" + std::to_string(closed_port()));
  return entries;
}

// Starts the program with `out` as its standard output, as the user when one is given. Answers its
// process id, or the errno of the failed start.
std::expected<pid_t, int> spawn(const std::vector<char*>& argv, const std::vector<char*>& env, int out,
                                const std::optional<RunAs>& as) {
  pid_t pid = 0;
  // posix_spawn returns its error code rather than setting errno, which is why that code is passed
  // back as the errno.
  if (!as) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(spawned);
    return pid;
  }
  // Only calls that are safe in the child of a process with threads, until the exec.
  pid = ::fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor, so the pipe's write end survives the exec
    // as standard output while the original O_CLOEXEC copy closes; a failed dup2 or user switch
    // ends the child with 127.
    if (::dup2(out, STDOUT_FILENO) < 0 || !become_user(as->user, as->tasks)) ::_exit(127);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  // A failed fork sets errno, unlike posix_spawn.
  if (pid < 0) return std::unexpected(errno);
  return pid;
}

}  // namespace

// token_header_ is built from token_, not from the moved-from parameter; this works because
// members initialise in declaration order and token_ is declared before token_header_.
ApiClient::ApiClient(std::uint16_t port, std::string token)
    : client_("127.0.0.1", port), port_(port), token_(std::move(token)), token_header_{{"X-Vireta-Token", token_}} {
  client_.set_connection_timeout(10, 0);
  client_.set_read_timeout(120, 0);
  // Targets go out exactly as written, escapes and dots included.
  client_.set_url_encode(false);
}

httplib::Result ApiClient::get(const std::string& target) { return client_.Get(target, token_header_); }

httplib::Result ApiClient::get_without_token(const std::string& target) { return client_.Get(target); }

httplib::Result ApiClient::post(const std::string& target, const std::string& body) {
  return client_.Post(target, token_header_, body, "application/json");
}

// Returns null at once on a failed request, a status other than 200 or a body that is not JSON; a
// status without "running" counts as still running and is polled until the limit.
nlohmann::json ApiClient::wait_for_job(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = get("/api/job");
    if (!answer || answer->status != 200) return nullptr;
    auto status = nlohmann::json::parse(answer->body, nullptr, false);
    if (status.is_discarded()) return nullptr;
    if (status.value("running", true) == false) return status;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// If the meta tag is missing, end is set to npos without searching, so one check covers both a
// missing tag and a missing closing quote.
std::expected<std::string, std::string> page_token(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto answer = client.Get("/");
  if (!answer) return std::unexpected("GET / failed: " + httplib::to_string(answer.error()));
  if (answer->status != 200) return std::unexpected("GET / answered " + std::to_string(answer->status));
  constexpr std::string_view meta = R"(<meta name="vireta-token" content=")";
  auto at = answer->body.find(meta);
  auto end = at == std::string::npos ? at : answer->body.find('"', at + meta.size());
  if (end == std::string::npos) return std::unexpected("the page holds no token");
  return answer->body.substr(at + meta.size(), end - at - meta.size());
}

// The parent's write end must be closed right after the spawn, or read_line would never see end of
// file if the child dies before printing its line.
std::expected<std::unique_ptr<DevServer>, std::string> DevServer::start(
    const std::filesystem::path& data_dir, const std::string& phones_address,
    std::optional<std::chrono::seconds> rider_lockout, std::optional<RunAs> as) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  std::string program = VIRETA_DEVSERVER;
  std::string folder = data_dir.string();
  std::string phones = "--phones-address=" + phones_address;
  // argv and env point into local strings that must outlive the spawn; each vector ends with the
  // null pointer exec requires.
  std::vector<char*> argv{program.data(), folder.data(), phones.data()};
  std::string lockout;
  if (rider_lockout) {
    lockout = "--rider-lockout-seconds=" + std::to_string(rider_lockout->count());
    argv.push_back(lockout.data());
  }
  argv.push_back(nullptr);
  auto env_texts = server_environment();
  std::vector<char*> env;
  for (auto& entry : env_texts) env.push_back(entry.data());
  env.push_back(nullptr);
  auto spawned = spawn(argv, env, out[1], as);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return std::unexpected(program + ": " + std::strerror(spawned.error()));
  }
  const pid_t pid = *spawned;
  auto line = read_line(out[0], 30s);
  ::close(out[0]);
  if (!line) {
    stop_child(pid);
    return std::unexpected(line.error());
  }
  auto port = port_of(*line);
  // A port error is carried in the token's slot, so the single check below stops the child for
  // either failure.
  auto token = port ? page_token(*port) : std::unexpected(port.error());
  if (!token) {
    stop_child(pid);
    return std::unexpected(token.error());
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<DevServer>(new DevServer(pid, *line, *port, *token));
}

DevServer::~DevServer() { stop_child(pid_); }

// Port and token are copied from the guard before the state is moved into run_background.
std::expected<InProcessServer, std::string> run_in_process(serve::ServerState state) {
  InProcessServer server{state.guard->port, state.guard->token};
  auto page = serve::run_background(std::move(state));
  if (!page) return std::unexpected(page.error().display());
  return server;
}

}  // namespace testsupport
