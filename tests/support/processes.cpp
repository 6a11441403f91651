#include "support/processes.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testsupport {

bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    if (line.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// Gives up the right to raise resource limits, which root has.
void drop_raising_limits() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const unsigned bit = 1u << (CAP_SYS_RESOURCE % 32);
  data[CAP_SYS_RESOURCE / 32].effective &= ~bit;
  data[CAP_SYS_RESOURCE / 32].permitted &= ~bit;
  data[CAP_SYS_RESOURCE / 32].inheritable &= ~bit;
  (void)::syscall(SYS_capset, &header, data);
}

// Gives up every privilege of root for good; its files stay its own.
void drop_privileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  (void)::syscall(SYS_capset, &header, none);
}

// Runs `body` in a child process; answers what it answered, or -1 when the child did not end normally.
int exit_code_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process under one resource limit, given up for good (root may raise its
// limits: that right goes first); 100 when the limit could not be set.
int exit_code_under_limit(int resource, rlim_t value, const std::function<int()>& body) {
  return exit_code_in_child([&] {
    drop_raising_limits();
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0 ? body() : 100;
  });
}

// The address space the process has mapped now.
rlim_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * rlim_t(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int exit_code_under_cpu_limit(unsigned seconds, const std::function<int()>& body) {
  return exit_code_under_limit(RLIMIT_CPU, seconds, body);
}

int exit_code_with_memory_to_spare(std::size_t spare_bytes, const std::function<int()>& body) {
  return exit_code_under_limit(RLIMIT_AS, mapped_bytes() + spare_bytes, body);
}

int exit_code_without_privileges(const std::function<int()>& body) {
  return exit_code_in_child([&] {
    drop_privileges();
    return body();
  });
}

bool can_act_as_other_users() { return ::geteuid() == 0; }

uid_t user_of_its_own() {
  // Far above the ids of real users and of the ranges given to containers.
  return uid_t(2'000'000'000u + unsigned(::getpid()));
}

bool become_user(uid_t user, std::optional<rlim_t> tasks) {
  const rlim_t most = tasks.value_or(RLIM_INFINITY);
  const rlimit limit{most, most};
  if (tasks && ::setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  // Root's capabilities outlive the change of user only when asked to; those of files are kept, so
  // the test's folders need not be the user's, and the rest go.
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
      ::setresuid(user, user, user) != 0)
    return false;
  constexpr int file_access[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct kept[_LINUX_CAPABILITY_U32S_3]{};
  for (const int capability : file_access) {
    const unsigned bit = 1u << (capability % 32);
    auto& set = kept[capability / 32];
    set.effective |= bit;
    set.permitted |= bit;
    set.inheritable |= bit;
  }
  if (::syscall(SYS_capset, &header, kept) != 0) return false;
  // Ambient capabilities are what a program started without root's ids keeps.
  for (const int capability : file_access)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) return false;
  return true;
}

int exit_code_with_tasks(unsigned tasks, const std::function<int()>& body) {
  return exit_code_in_child([&] {
    if (!become_user(user_of_its_own(), tasks)) return 100;
    ::alarm(120);
    return body();
  });
}

unsigned tasks_of(pid_t pid) {
  std::error_code ec;
  const std::filesystem::directory_iterator threads("/proc/" + std::to_string(pid) + "/task", ec);
  return unsigned(std::distance(threads, std::filesystem::directory_iterator()));
}

}  // namespace testsupport
