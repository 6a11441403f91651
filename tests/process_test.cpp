#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/tempdir.h"

namespace {

process::Spec shell(std::string script, std::vector<std::string> args = {}) {
  process::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, ArgumentsArriveUnchangedAndUninterpreted) {
  testsupport::TempDir dir;
  const std::string marker = (dir / "made").string();
  process::Spec spec;
  spec.program = "printf";  // found through PATH
  spec.args = {"[%s]", "two words", "$(touch " + marker + ")", "'quoted' \"and\" ;|&"};
  auto exit = process::run(spec);
  ASSERT_TRUE(exit) << exit.error().system_text();
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(exit->out, "[two words][$(touch " + marker + ")]['quoted' \"and\" ;|&]");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(no_child_left());
}

TEST(Process, FeedsInputWhileDrainingBothOutputs) {
  // Larger than any pipe buffer in every direction: a writer that did not drain would block forever.
  std::vector<std::uint8_t> input(3 << 20);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::uint8_t(i * 131 + (i >> 9));
  process::Spec spec = shell("tee /dev/stderr");
  spec.input = input;
  auto exit = process::run(spec);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(exit->out, std::string(input.begin(), input.end()));
  EXPECT_EQ(exit->err, exit->out);
}

TEST(Process, DiscardedOutputsAndEmptyInput) {
  process::Spec spec = shell("cat; echo out; echo err >&2");
  spec.err = process::Sink::Discard;
  auto exit = process::run(spec);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "out\n");
  EXPECT_EQ(exit->err, "");
  spec.err = process::Sink::Capture;
  spec.out = process::Sink::Discard;
  exit = process::run(spec);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "err\n");
}

TEST(Process, ExitStatuses) {
  auto failed = process::run(shell("echo partial; exit 3"));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(WEXITSTATUS(failed->wait_status), 3);
  EXPECT_EQ(failed->out, "partial\n");
  auto killed = process::run(shell("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success());
  EXPECT_TRUE(WIFSIGNALED(killed->wait_status));
}

TEST(Process, MissingProgramFailsToStart) {
  process::Spec spec;
  spec.program = "/nonexistent/program";
  auto exit = process::run(spec);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().stage, process::Failure::Start);
  EXPECT_EQ(exit.error().errno_value, ENOENT);
  EXPECT_EQ(exit.error().system_text(), "No such file or directory");

  spec.program = "vireta-no-such-program";
  exit = process::run(spec);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().stage, process::Failure::Start);
  EXPECT_TRUE(no_child_left());
}

TEST(Process, EnvironmentIsInheritedWithOverrides) {
  ::setenv("VIRETA_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("VIRETA_PROCESS_TEST_SET", "old", 1);
  process::Spec spec = shell("printf '%s %s' \"$VIRETA_PROCESS_TEST_KEEP\" \"$VIRETA_PROCESS_TEST_SET\"");
  spec.env = {{"VIRETA_PROCESS_TEST_SET", "new value"}};
  auto exit = process::run(spec);
  ::unsetenv("VIRETA_PROCESS_TEST_KEEP");
  ::unsetenv("VIRETA_PROCESS_TEST_SET");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "kept new value");
}

TEST(Process, ChildInheritsOnlyStandardDescriptors) {
  // Opened without close-on-exec, as a socket accepted by a library may be.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto exit = process::run(shell("ls /proc/$$/fd; true"));
  ::close(leaky);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "0\n1\n2\n");
}

TEST(Process, ChildStartsWithSigpipeAtDefaultAndNothingBlocked) {
  // The test program ignores SIGPIPE; block it on this thread too.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  process::Spec spec;
  spec.program = "grep";  // not through a shell, which may reset what it inherits
  spec.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto exit = process::run(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(exit);
  // grep's own status: SIGPIPE is signal 13, bit 0x1000 of the masks.
  for (const std::string field : {"SigBlk:", "SigIgn:"}) {
    const auto at = exit->out.find(field);
    ASSERT_NE(at, std::string::npos) << exit->out;
    const unsigned long long mask = std::stoull(exit->out.substr(at + field.size()), nullptr, 16);
    EXPECT_EQ(mask & 0x1000, 0u) << field;
  }
}

TEST(Process, ChildThatStopsReadingIsAWriteFailureNotADeadCaller) {
  // With SIGPIPE at its default, a write to a closed pipe would end this test program.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  std::vector<std::uint8_t> input(1 << 20, 'x');
  process::Spec spec = shell("exec 0<&-; echo bye; echo 'cannot go on' >&2; exit 4");
  spec.input = input;
  auto exit = process::run(spec);
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().stage, process::Failure::Write);
  EXPECT_EQ(exit.error().errno_value, EPIPE);
  // How it ended tells why it stopped.
  ASSERT_TRUE(exit.error().exit);
  EXPECT_TRUE(WIFEXITED(exit.error().exit->wait_status) && WEXITSTATUS(exit.error().exit->wait_status) == 4);
  EXPECT_EQ(exit.error().exit->out, "bye\n");
  EXPECT_EQ(exit.error().exit->err, "cannot go on\n");
  EXPECT_TRUE(no_child_left());
  // Nothing of it is left pending for the thread.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace

namespace {

// A killed grandchild is reaped by init, so it may linger as a zombie for a moment.
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(Process, RunPastItsProcessorTimeIsEndedByTheSystem) {
  // One that ignores SIGXCPU is ended by the hard limit a second later.
  for (const std::string script : {"while :; do :; done", "trap '' XCPU; while :; do :; done"}) {
    auto spec = shell(script);
    spec.cpu_limit = std::chrono::seconds(1);
    spec.time_limit = std::chrono::seconds(120);
    auto exit = process::run(spec);
    ASSERT_FALSE(exit) << script;
    EXPECT_EQ(exit.error().stage, process::Failure::CpuLimit) << script;
    EXPECT_TRUE(no_child_left());
  }

  // Waiting uses no processor time; the child writes no core file.
  auto sleeper = shell("sleep 2; ulimit -t; ulimit -c");
  sleeper.cpu_limit = std::chrono::seconds(1);
  auto slept = process::run(sleeper);
  ASSERT_TRUE(slept) << slept.error().system_text();
  EXPECT_TRUE(slept->success());
  EXPECT_EQ(slept->out, "1\n0\n");
}

}  // namespace

// A program given less processor time than a run asks for passes on what it has: the run starts,
// SIGXCPU still comes a second before the hard end, and a run ended there is past its limit.
TEST(Process, RunUnderALowerInheritedLimitGetsThatLimit) {
  const int code = testsupport::exit_code_under_cpu_limit(3, [] {
    if (process::granted_cpu_limit(std::chrono::seconds(120)) != std::chrono::seconds(2)) return 1;
    auto limits = shell("ulimit -St; ulimit -Ht");
    limits.cpu_limit = std::chrono::seconds(120);
    auto shown = process::run(limits);
    if (!shown) return 2;
    if (shown->out != "2\n3\n") return 3;
    auto spin = shell("while :; do :; done");
    spin.cpu_limit = std::chrono::seconds(120);
    spin.time_limit = std::chrono::seconds(60);
    auto spun = process::run(spin);
    return !spun && spun.error().stage == process::Failure::CpuLimit ? 0 : 4;
  });
  EXPECT_EQ(code, 0) << "1: the limit granted is not 2 s; 2: the run did not start; 3: its limits were not 2 s and "
                        "3 s; 4: the spinning run was not ended for its processor time";
}

TEST(Process, RunPastItsTimeLimitIsKilledWithWhatItStarted) {
  testsupport::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  // The grandchild holds the output pipe open: only killing the whole group ends the wait.
  auto spec = shell("sleep 60 & echo $! > \"$1\"; wait", {pid_file});
  spec.time_limit = std::chrono::seconds(1);
  auto exit = process::run(spec);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().stage, process::Failure::TimedOut);
  EXPECT_EQ(exit.error().errno_value, ETIMEDOUT);
  EXPECT_TRUE(no_child_left());
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  if (in >> grandchild) {
    EXPECT_TRUE(gone(grandchild));  // a shell slower than the limit started none
  }

  auto quick = shell("echo done");
  quick.time_limit = std::chrono::seconds(60);
  auto finished = process::run(quick);
  ASSERT_TRUE(finished) << finished.error().system_text();
  EXPECT_EQ(finished->out, "done\n");
}
