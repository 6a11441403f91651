// The model-server child process: found, started with its exact command line, waited for until
// healthy, and killed and reaped when its handle is dropped.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "files.h"
#include "ids.h"
#include "process.h"
#include "text.h"
#include "vision.h"
#include "vision/common.h"
#include "vision/http.h"

namespace vision {
namespace {

namespace fs = std::filesystem;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  // The default of -1 marks an empty holder, which reset and the destructor leave untouched.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Sets the value back to -1 after closing, so a later reset or the destructor never closes the
  // same number twice.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Turns a waitpid status into readable text, for example "exit status: 3" after exit(3), or
// "signal: 9 (SIGKILL)" after a kill. sigabbrev_np gives the name without its "SIG" prefix and
// null for an unknown signal, which then leaves only the number.
std::string exit_description(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "signal: " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  // Reached for a status that is neither an exit nor a signal death, such as a stopped process;
  // the raw number is shown.
  return "wait status: " + std::to_string(status);
}

Result<std::uint16_t> free_loopback_port() {
  Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return fail(error::Error::io_errno(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(error::Error::io_errno(errno));
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(error::Error::io_errno(errno));
  return ntohs(address.sin_port);
}

std::vector<std::string> command_line(const fs::path& program, const fs::path& models, const Config& config,
                                      std::uint16_t port, const std::string& key) {
  std::vector<std::string> args{
      program.string(),
      "--model",
      (models / config.files.at(0).name).string(),
      "--mmproj",
      (models / config.files.at(1).name).string(),
      "--host",
      "127.0.0.1",
      "--port",
      std::to_string(port),
      "--ctx-size",
      "4096",
      "--parallel",
      "1",
      "--no-webui",
      "--jinja",
      "--api-key",
      key,
  };
  // Only the presence of the variable matters, so even an empty value selects the CPU. Then no
  // layers and no projector are offloaded; otherwise 99 layers are requested.
  bool on_cpu = std::getenv("VIRETA_LLAMA_CPU") != nullptr;
  args.insert(args.end(), {"--n-gpu-layers", on_cpu ? "0" : "99"});
  if (on_cpu) args.push_back("--no-mmproj-offload");
  return args;
}

// The server dies with the thread that started it and inherits no descriptor beyond 0-2.
Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& args) {
  // Every start failure carries the same message, followed by the system text for the errno value.
  auto not_started = [](int errno_value) {
    return fail(
        error::Error::message("Il lettore dei numeri non è partito: " + std::string(std::strerror(errno_value))));
  };
  // One /dev/null descriptor opened read-write is handed to process::start for all three standard
  // streams. The parent's copy closes when null_fd leaves scope.
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return not_started(errno);
  process::Spec spec;
  spec.program = args.at(0);
  // args[0] is the program itself, so only the entries after it become arguments.
  spec.args.assign(args.begin() + 1, args.end());
  auto pid = process::start(spec, {null_fd.get(), null_fd.get(), null_fd.get()});
  if (!pid) return not_started(pid.error());
  return std::make_unique<Child>(*pid);
}

}  // namespace

// A child not yet reaped by ended() is killed outright and waited for. waitpid is retried on EINTR
// so that no zombie is left behind.
Child::~Child() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Polls without blocking. It returns a description exactly once, when the child has ended.
// Afterwards, or while the child runs (waitpid gives 0), or on a wait error, it returns none.
std::optional<std::string> Child::ended() {
  if (reaped_) return std::nullopt;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return std::nullopt;
  reaped_ = true;
  return exit_description(status);
}

VisionServer::VisionServer(std::string base_url, std::string model, std::optional<std::string> api_key,
                           std::unique_ptr<Child> child, Limits limits)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      child_(std::move(child)),
      limits_(limits) {}

// Queued preparations are left to finish on their own; only the child is stopped here.
VisionServer::~VisionServer() = default;

std::unique_ptr<VisionServer> VisionServer::from_env(const Limits& limits) {
  const char* url = std::getenv("VIRETA_VISION_URL");
  if (url == nullptr || !text::is_valid_utf8(url)) return nullptr;
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const char* model = std::getenv("VIRETA_VISION_MODEL");
  std::string name = model != nullptr && text::is_valid_utf8(model) ? model : "";
  return std::make_unique<VisionServer>(std::move(base), std::move(name), std::nullopt, nullptr, limits);
}

// The steps run in this order: pick a port, make a key, spawn, then probe /health until it answers
// below 400, the child exits, or the deadline passes. On each failure return the server object is
// dropped, and its Child destructor kills and reaps the process.
Result<std::unique_ptr<VisionServer>> VisionServer::start(const fs::path& program, const fs::path& models,
                                                          const Config& config) {
  auto port = free_loopback_port();
  if (!port) return fail(port.error());
  auto key = ids::new_token();
  auto child = spawn(command_line(program, models, config, *port, key));
  if (!child) return fail(child.error());
  auto deadline = std::chrono::steady_clock::now() + config.limits.health_deadline;
  auto server = std::make_unique<VisionServer>("http://127.0.0.1:" + std::to_string(*port), "", std::move(key),
                                               std::move(*child), config.limits);
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(error::Error::message("Il lettore dei numeri non ha risposto in tempo."));
    auto status = detail::http_get_status(server->base_url_ + "/health", config.limits.health_probe, true);
    if (status && *status < 400) return server;
    // Checked after a failed probe, so an early crash is reported with its exit description
    // instead of waiting out the deadline.
    if (auto ended = server->child_->ended())
      return fail(error::Error::message("Il lettore dei numeri si è fermato all'avvio (" + *ended + ")."));
    std::this_thread::sleep_for(config.limits.health_pause);
  }
}

void report_not_started(const error::Error& why) {
  std::cerr << "lettore visivo non avviato: " << why.display() << '\n';
}

// An attached server from the environment takes precedence and skips the model check. Otherwise
// the candidates are tried in order: the located binary first, then the CPU build beside the
// running program. The first to start wins, and only the last failure is printed.
std::unique_ptr<VisionServer> start_for_library(const fs::path& library_path, const Config& config) {
  if (auto attached = VisionServer::from_env(config.limits)) return attached;
  auto models = model_dir(library_path);
  if (!model_ready(models, config)) return nullptr;
  std::vector<fs::path> candidates;
  if (auto program = server_binary()) candidates.push_back(*program);
  if (auto folder = detail::running_program_folder()) {
    auto cpu_build = *folder / "llama/cpu/llama-server.exe";
    if (files::is_regular_file_now(cpu_build)) candidates.push_back(cpu_build);
  }
  std::optional<error::Error> last;
  for (const auto& program : candidates) {
    auto started = VisionServer::start(program, models, config);
    if (started) return std::move(*started);
    last = started.error();
  }
  if (last) report_not_started(*last);
  return nullptr;
}

}  // namespace vision
