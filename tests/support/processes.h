#pragma once
// Waiting for a process the test does not own to end.

#include <sys/types.h>

namespace testsupport {

// True once the process is gone or a zombie (a killed grandchild is reaped by init, and may linger
// as a zombie for a moment); false when it still runs after about five seconds.
bool process_gone(pid_t pid);

}  // namespace testsupport
