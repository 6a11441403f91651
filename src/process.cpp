#include "process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "files.h"

extern char** environ;

namespace process {
namespace {

using files::Fd;

// Both ends are close-on-exec: the child sees only what is placed on its 0-2.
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

// What the child needs, made before the vfork: after it only async-signal-safe calls are made.
struct Exec {
  std::vector<std::string> argv_texts, env_texts;
  std::vector<char*> argv, envp;
  bool search_path = false;
  bool own_group = false;
  std::optional<rlimit> cpu;
  std::array<int, 3> stdio{};
  pid_t parent = 0;
  int report_fd = -1;
};

[[noreturn]] void exec_failed(const Exec& exec) {
  const int failure = errno;
  (void)!::write(exec.report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// In the child, between vfork and exec. It dies with the thread that started it, and tells a
// failed start through the close-on-exec report pipe.
[[noreturn]] void become(const Exec& exec) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != exec.parent) ::_exit(127);
  if (exec.own_group) ::setpgid(0, 0);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    const int source = exec.stdio[std::size_t(target)];
    // A descriptor already in place only loses its close-on-exec flag.
    const bool placed = source == target ? ::fcntl(target, F_SETFD, 0) == 0 : ::dup2(source, target) == target;
    if (!placed) exec_failed(exec);
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (exec.cpu && ::setrlimit(RLIMIT_CPU, &*exec.cpu) != 0) exec_failed(exec);
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (exec.search_path)
    ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
  else
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  exec_failed(exec);
}

// The errno the child reported before its exec, or 0 once the report pipe closed on exec.
int reported_failure(const Fd& report) {
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(report.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  return got == ssize_t(sizeof failure) ? failure : 0;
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

// How a child ended: its wait status and the processor time it used.
struct Ended {
  int status = 0;
  std::chrono::microseconds cpu{};
};

std::chrono::microseconds cpu_time(const rusage& usage) {
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Reaps the child; none while it still runs when asked not to wait.
std::expected<std::optional<Ended>, int> reap(pid_t pid, int options) {
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t got = ::wait4(pid, &status, options, &usage);
    if (got == pid) return Ended{status, cpu_time(usage)};
    if (got == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void await(pid_t pid) { (void)reap(pid, 0); }

// Waits for the child until the deadline; none when it is still running then.
std::expected<std::optional<Ended>, int> await_until(pid_t pid, const Deadline& deadline) {
  if (!deadline) return reap(pid, 0);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto ended = reap(pid, WNOHANG);
    if (!ended || *ended || passed(deadline)) return ended;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// A child's processor-time limits for `wanted` seconds (at least one): SIGXCPU then, and the hard
// end a second later for a child that ignores it. Both stay within the hard limit this program
// was given, which no child can be given more of: SIGXCPU then comes a second before that end,
// where there is room.
rlimit cpu_limits_for(std::chrono::seconds wanted) {
  const rlim_t seconds = rlim_t(std::max<std::chrono::seconds::rep>(wanted.count(), 1));
  rlimit own{};
  if (::getrlimit(RLIMIT_CPU, &own) != 0 || own.rlim_max == RLIM_INFINITY || own.rlim_max > seconds)
    return {seconds, seconds + 1};
  return {own.rlim_max > 1 ? own.rlim_max - 1 : own.rlim_max, own.rlim_max};
}

// Ended by the system for its processor time: SIGXCPU at the limit, or SIGKILL at the hard limit
// a second later.
bool past_cpu_limit(const Ended& ended, std::chrono::seconds limit) {
  if (!WIFSIGNALED(ended.status)) return false;
  return WTERMSIG(ended.status) == SIGXCPU || (WTERMSIG(ended.status) == SIGKILL && ended.cpu >= limit);
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::expected<pid_t, int> start(const Spec& spec, const std::array<int, 3>& stdio) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  Exec exec;
  exec.argv_texts.push_back(spec.program.string());
  exec.argv_texts.insert(exec.argv_texts.end(), spec.args.begin(), spec.args.end());
  exec.env_texts = environment_for(spec);
  exec.argv = pointers_to(exec.argv_texts);
  exec.envp = pointers_to(exec.env_texts);
  exec.search_path = spec.program.string().find('/') == std::string::npos;
  // A group of its own, so a run past its limit is killed with whatever it started.
  exec.own_group = spec.time_limit.has_value();
  if (spec.cpu_limit) exec.cpu = cpu_limits_for(*spec.cpu_limit);
  exec.stdio = stdio;
  exec.parent = ::getpid();
  exec.report_fd = report->write.get();

  // The child borrows our memory until its exec: fork would write-protect every page of a
  // process of hundreds of megabytes for each run, and its threads would then fault on each page
  // they write. Signals stay blocked meanwhile, so no handler of ours runs in the child.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) become(exec);
  const int started = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(started);
  report->write.reset();
  if (const int failure = reported_failure(report->read); failure != 0) {
    await(pid);
    return std::unexpected(failure);
  }
  return pid;
}

std::chrono::seconds granted_cpu_limit(std::chrono::seconds wanted) {
  return std::chrono::seconds(cpu_limits_for(wanted).rlim_cur);
}

bool Exit::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string Failure::system_text() const { return std::generic_category().message(errno_value); }

std::expected<Exit, Failure> run(const Spec& spec) {
  SigpipeHold hold;
  auto prepared = prepare(spec);
  if (!prepared) return std::unexpected(Failure{Failure::Start, prepared.error()});
  const std::array<int, 3> stdio{prepared->child[0].get(), prepared->child[1].get(), prepared->child[2].get()};
  auto pid = start(spec, stdio);
  for (auto& fd : prepared->child) fd.reset();
  if (!pid) return std::unexpected(Failure{Failure::Start, pid.error()});

  const Deadline deadline = spec.time_limit ? Deadline(Clock::now() + *spec.time_limit) : std::nullopt;
  Exit exit;
  // A failed exchange closes our ends first, so a child still writing gets EPIPE and the wait ends.
  std::optional<Failure> failure =
      exchange(prepared->parent, spec.input.value_or(std::span<const std::uint8_t>{}), deadline, exit);
  prepared->parent = Ends{};
  std::expected<std::optional<Ended>, int> ended = std::optional<Ended>();
  if (!failure || failure->stage != Failure::TimedOut) ended = await_until(*pid, deadline);
  if (ended && !*ended) {
    kill_group(*pid);
    await(*pid);
    return std::unexpected(Failure{Failure::TimedOut, ETIMEDOUT});
  }
  if (ended && spec.cpu_limit && past_cpu_limit(**ended, granted_cpu_limit(*spec.cpu_limit)))
    return std::unexpected(Failure{Failure::CpuLimit, 0});
  if (failure && failure->stage == Failure::Write && ended) {
    exit.wait_status = (*ended)->status;
    failure->exit = std::move(exit);
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (!ended) return std::unexpected(Failure{Failure::Collect, ended.error()});
  exit.wait_status = (*ended)->status;
  return exit;
}

}  // namespace process
