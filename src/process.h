#pragma once
// Child processes run to their end: an argument vector (never a shell string), bytes fed to standard
// input, standard output and error collected, the exit awaited.
//
// Every child is started by vfork/exec: it inherits only descriptors 0-2, starts with every signal
// at its default and none blocked, whatever the calling thread has set, writes no core file, and
// dies with the thread that started it.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace process {

// Where a child's standard output or error goes.
enum class Sink { Capture, Discard };

struct Spec {
  // A name without "/" is looked up in the folders of PATH.
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to standard input, which is then closed; none gives an empty standard input.
  std::optional<std::span<const std::uint8_t>> input;
  Sink out = Sink::Capture;
  Sink err = Sink::Capture;
  // Past it the child and everything it started are killed and reaped; none waits for ever.
  std::optional<std::chrono::milliseconds> time_limit;
  // The child's own processor time: past it the system ends the child (SIGXCPU, then SIGKILL a
  // second later for one that ignores it). It gets less when this program was given less
  // (granted_cpu_limit).
  std::optional<std::chrono::seconds> cpu_limit;
};

struct Exit {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // empty unless captured
  std::string err;

  // Exited normally with status 0.
  bool success() const;
};

// Which step failed, with the errno value.
struct Failure {
  enum Stage { Start, Write, Collect, TimedOut, CpuLimit } stage;
  int errno_value = 0;
  // For a Write failure, how the child ended: it stopped reading its input, and its status and
  // what it said tell why.
  std::optional<Exit> exit{};

  // The system's text for the errno value ("No such file or directory").
  std::string system_text() const;
};

// Runs the program to its end. A child that stops reading its input early is no failure of the
// writer's process (SIGPIPE is held back on the calling thread) but a Write failure with EPIPE
// that carries the child's exit; the child is still awaited, so no zombie is left behind. A run
// past its time limit is a TimedOut failure (errno ETIMEDOUT) once the child is killed and
// reaped; one ended for passing its processor time is a CpuLimit failure.
std::expected<Exit, Failure> run(const Spec& spec);

// The processor time a child asking for `wanted` is given: `wanted` (at least a second), or, when
// this program's own hard limit is no higher, a second less than that limit (the limit itself
// when it is a second or less).
std::chrono::seconds granted_cpu_limit(std::chrono::seconds wanted);

// Starts `spec.program` (the input and sinks of `spec` aside) with `stdio` as its descriptors 0-2,
// in a process group of its own when it has a time limit. Answers its process id, or the errno of
// the failed start; the caller reaps it.
std::expected<pid_t, int> start(const Spec& spec, const std::array<int, 3>& stdio);

}  // namespace process
