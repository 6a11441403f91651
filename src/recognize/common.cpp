#include "recognize/common.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <system_error>

namespace recognize::internal {

bool near_edge(float cx, float cy, std::uint32_t width, std::uint32_t height) {
  const float w = float(width), h = float(height);
  return cx < 0.08f * w || cy < 0.12f * h || cx > 0.92f * w || cy > 0.88f * h;
}

namespace {

// "120", or "0.5" for a limit shortened below a second.
std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", double(limit.count()) / 1000.0);
  return text;
}

}  // namespace

process::Spec spec_for(const OcrOptions& options, std::vector<std::string> args) {
  const OcrCommand command = tesseract(options.places);
  process::Spec spec;
  spec.program = command.program;
  spec.args = std::move(args);
  if (command.tessdata_prefix) spec.env.emplace_back("TESSDATA_PREFIX", command.tessdata_prefix->string());
  // One thread a run: the program's own threads spin while they wait, gain no time on a photo,
  // and that spinning would count against the run's processor-time limit on a busy computer.
  spec.env.emplace_back("OMP_THREAD_LIMIT", "1");
  spec.time_limit = options.backstop;
  spec.cpu_limit = options.cpu_limit;
  return spec;
}

Result<process::Exit> run(const process::Spec& spec, const OcrOptions& options) {
  auto exit = process::run(spec);
  if (exit) {
    // The statuses a shell or wrapper gives when the program itself cannot be found or executed.
    if (WIFEXITED(exit->wait_status) &&
        (WEXITSTATUS(exit->wait_status) == 126 || WEXITSTATUS(exit->wait_status) == 127))
      return fail(error::Error::program_failed(
          "Tesseract non è partito: " +
          std::generic_category().message(WEXITSTATUS(exit->wait_status) == 127 ? ENOENT : EACCES)));
    return std::move(*exit);
  }
  switch (exit.error().stage) {
    case process::Failure::Start:
      return fail(error::Error::program_failed("Tesseract non è partito: " + exit.error().system_text()));
    case process::Failure::TimedOut:
      return fail(error::Error::timed_out("Tesseract non ha finito entro " + seconds_text(options.backstop) + " s."));
    case process::Failure::CpuLimit:
      return fail(error::Error::timed_out("Tesseract ha superato " +
                                          std::to_string(process::granted_cpu_limit(options.cpu_limit).count()) +
                                          " s di calcolo."));
    case process::Failure::Write:
    case process::Failure::Collect: break;
  }
  return fail(error::Error::io_errno(exit.error().errno_value));
}

}  // namespace recognize::internal
