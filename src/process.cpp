#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace process {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec: the child sees only what the file actions place on 0-2.
struct Pipe {
  Fd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<Fd, int> open_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// Holds SIGPIPE back on this thread while we write to a child, and swallows the one our own writes
// raised, so a child that exits without reading cannot end the caller's process.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The inherited environment with the requested variables replacing any of the same name.
std::vector<std::string> environment_for(const Spec& spec) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : spec.env) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.env) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The descriptors the parent keeps for one run.
struct Ends {
  Fd input;   // write end of the child's standard input
  Fd output;  // read end of its standard output
  Fd error;   // read end of its standard error
};

struct Prepared {
  Ends parent;
  std::array<Fd, 3> child;  // what becomes 0, 1 and 2
};

std::expected<Prepared, int> prepare(const Spec& spec) {
  Prepared p;
  if (spec.input) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    p.child[0] = std::move(pipe->read);
    p.parent.input = std::move(pipe->write);
  } else {
    auto null = open_null();
    if (!null) return std::unexpected(null.error());
    p.child[0] = std::move(*null);
  }
  const std::array<std::pair<Sink, Fd*>, 2> outputs = {{{spec.out, &p.parent.output}, {spec.err, &p.parent.error}}};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].first == Sink::Capture) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      *outputs[i].second = std::move(pipe->read);
      p.child[i + 1] = std::move(pipe->write);
    } else {
      auto null = open_null();
      if (!null) return std::unexpected(null.error());
      p.child[i + 1] = std::move(*null);
    }
  }
  return p;
}

using Clock = std::chrono::steady_clock;

// The end of a run's time limit; none when it has no limit.
using Deadline = std::optional<Clock::time_point>;

// Milliseconds poll may wait before the deadline: -1 without one, 0 once it has passed.
int poll_wait(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 60'000));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

std::expected<pid_t, int> spawn(const Spec& spec, const std::array<Fd, 3>& child) {
  FileActions actions;
  for (int target = 0; target < 3; ++target)
    posix_spawn_file_actions_adddup2(actions.get(), child[target].get(), target);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  Attributes attr;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setsigmask(attr.get(), &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A group of its own, so a run past its limit is killed with whatever it started.
  if (spec.time_limit) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> argv_texts{spec.program.string()};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = environment_for(spec);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  const bool search_path = spec.program.string().find('/') == std::string::npos;
  pid_t pid = 0;
  const int rc = search_path ? posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), envp.data())
                             : posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Feeds the input and drains both outputs together, so neither side can block the other.
// Returns the first failure; the descriptors are closed either way.
std::optional<Failure> exchange(Ends& ends, std::span<const std::uint8_t> input, const Deadline& deadline, Exit& exit) {
  std::optional<Failure> failure;
  std::size_t written = 0;
  if (ends.input) {
    ::fcntl(ends.input.get(), F_SETFL, ::fcntl(ends.input.get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) ends.input.reset();
  }
  std::array<char, 65536> buffer;
  while (ends.input || ends.output || ends.error) {
    std::array<pollfd, 3> fds{};
    std::size_t n = 0;
    if (ends.input) fds[n++] = {ends.input.get(), POLLOUT, 0};
    if (ends.output) fds[n++] = {ends.output.get(), POLLIN, 0};
    if (ends.error) fds[n++] = {ends.error.get(), POLLIN, 0};
    if (passed(deadline)) return Failure{Failure::TimedOut, ETIMEDOUT};
    if (::poll(fds.data(), n, poll_wait(deadline)) < 0) {
      if (errno == EINTR) continue;
      return Failure{Failure::Collect, errno};
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (ends.input && fds[i].fd == ends.input.get()) {
        const ssize_t w = ::write(ends.input.get(), input.data() + written, input.size() - written);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w < 0) {
          if (!failure) failure = Failure{Failure::Write, errno};
          ends.input.reset();
          continue;
        }
        written += std::size_t(w);
        if (written == input.size()) ends.input.reset();
        continue;
      }
      Fd& source = ends.output && fds[i].fd == ends.output.get() ? ends.output : ends.error;
      std::string& sink = &source == &ends.output ? exit.out : exit.err;
      const ssize_t r = ::read(source.get(), buffer.data(), buffer.size());
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r < 0) {
        if (!failure) failure = Failure{Failure::Collect, errno};
        source.reset();
      } else if (r == 0) {
        source.reset();
      } else {
        sink.append(buffer.data(), std::size_t(r));
      }
    }
  }
  return failure;
}

std::expected<int, int> await(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

// Waits for the child until the deadline; none when it is still running then.
std::expected<std::optional<int>, int> await_until(pid_t pid, const Deadline& deadline) {
  if (!deadline) {
    auto status = await(pid);
    if (!status) return std::unexpected(status.error());
    return std::optional(*status);
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return std::optional(status);
    if (got < 0 && errno != EINTR) return std::unexpected(errno);
    if (passed(deadline)) return std::optional<int>();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

bool Exit::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string Failure::system_text() const { return std::generic_category().message(errno_value); }

std::expected<Exit, Failure> run(const Spec& spec) {
  SigpipeHold hold;
  auto prepared = prepare(spec);
  if (!prepared) return std::unexpected(Failure{Failure::Start, prepared.error()});
  auto pid = spawn(spec, prepared->child);
  for (auto& fd : prepared->child) fd.reset();
  if (!pid) return std::unexpected(Failure{Failure::Start, pid.error()});

  const Deadline deadline = spec.time_limit ? Deadline(Clock::now() + *spec.time_limit) : std::nullopt;
  Exit exit;
  // A failed exchange closes our ends first, so a child still writing gets EPIPE and the wait ends.
  std::optional<Failure> failure =
      exchange(prepared->parent, spec.input.value_or(std::span<const std::uint8_t>{}), deadline, exit);
  prepared->parent = Ends{};
  std::expected<std::optional<int>, int> status = std::optional<int>();
  if (!failure || failure->stage != Failure::TimedOut) status = await_until(*pid, deadline);
  if (status && !*status) {
    kill_group(*pid);
    (void)await(*pid);
    return std::unexpected(Failure{Failure::TimedOut, ETIMEDOUT});
  }
  if (failure) return std::unexpected(*failure);
  if (!status) return std::unexpected(Failure{Failure::Collect, status.error()});
  exit.wait_status = **status;
  return exit;
}

}  // namespace process
