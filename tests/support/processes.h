#pragma once
// Waiting for a process the test does not own to end, and running test code in a process of its
// own under limits the test process keeps clear of.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace testsupport {

// True once the process is gone or a zombie (a killed grandchild is reaped by init, and may linger
// as a zombie for a moment); false when it still runs after about five seconds.
bool process_gone(pid_t pid);

// Runs `body` in a child process given `seconds` of processor time (soft and hard limit), as a
// program a user starts under such a limit: without the right to raise it, even as root. Answers
// what `body` answered, or -1 when the child did not end normally.
int exit_code_under_cpu_limit(unsigned seconds, const std::function<int()>& body);

// Runs `body` likewise in a child process that may map only `spare_bytes` more than the test
// process has mapped now, as on a computer short of memory.
int exit_code_with_memory_to_spare(std::size_t spare_bytes, const std::function<int()>& body);
// Whether a failed allocation reaches the code as it would in the product: the address sanitizer
// ends the program instead, so the suites run these tests in the normal build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_limits_work() { return false; }
#else
inline constexpr bool memory_limits_work() { return true; }
#endif
inline constexpr const char* memory_limits_unusable =
    "the address sanitizer ends the program where an allocation fails; the normal build runs this test";

// Runs `body` likewise in a child process that has none of root's privileges, as a user's program
// runs: a folder that its owner may not enter is refused to it too.
int exit_code_without_privileges(const std::function<int()>& body);

// Whether this test program may run code as other users, which needs root's privileges.
bool can_act_as_other_users();
inline constexpr const char* other_users_unavailable = "running as another user needs root's privileges";

// A user id that no other process uses: this process's own. The system counts each user's
// processes and threads against the user's limit, which root is not held to.
uid_t user_of_its_own();

// Makes the calling process that user, with root's access to every file and none of its other
// privileges, so that the system holds it to `tasks` processes and threads when given; a program
// it then starts keeps the access. False when the system refused. Makes only calls that are safe
// in a child forked from a process with threads.
bool become_user(uid_t user, std::optional<rlim_t> tasks);

// Runs `body` likewise in a child process, become a user of the child's own who may have at most
// `tasks` processes and threads at once, the child included: the system refuses the next one. A
// child still running after two minutes is ended, so a body that would wait for ever fails instead.
int exit_code_with_tasks(unsigned tasks, const std::function<int()>& body);

// The processes and threads a process has now: its threads.
unsigned tasks_of(pid_t pid);

}  // namespace testsupport
