#include "recognize/common.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "text.h"

namespace recognize::internal {

bool near_edge(float cx, float cy, std::uint32_t width, std::uint32_t height) {
  const float w = float(width), h = float(height);
  return cx < 0.08f * w || cy < 0.12f * h || cx > 0.92f * w || cy > 0.88f * h;
}

namespace {

// The signals by which the program ends itself when it breaks.
bool crash_signal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGILL: return true;
    default: return false;
  }
}

// "SIGKILL", or the number of a signal without a name.
std::string signal_name(int signal_number) {
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(signal_number);
}

// The signal a shell or wrapper says ended its program by exiting with 128 and its number.
std::optional<int> wrapped_signal(int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) <= 128 || WEXITSTATUS(status) - 128 >= NSIG) return std::nullopt;
  return WEXITSTATUS(status) - 128;
}

// The signal that ended the run or, through its wrapper, its program.
std::optional<int> ending_signal(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return wrapped_signal(status);
}

// The signal that ended a run from outside: any but those the program raises itself when it
// breaks, and but its processor-time limit, which is the run's time-out.
std::optional<int> outside_signal(int status) {
  const auto signal_number = ending_signal(status);
  if (!signal_number || crash_signal(*signal_number) || *signal_number == SIGXCPU) return std::nullopt;
  return signal_number;
}

// "120", or "0.5" for a limit shortened below a second.
std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", double(limit.count()) / 1000.0);
  return text;
}

error::Error past_cpu_limit(const OcrOptions& options) {
  return error::Error::timed_out("Tesseract ha superato " +
                                 std::to_string(process::granted_cpu_limit(options.cpu_limit).count()) +
                                 " s di calcolo.");
}

// A run ended by the computer, whatever it was reading: by its processor-time limit, or from
// outside (the system short of memory, another program), also when its wrapper tells so.
std::optional<error::Error> ended_by_the_computer(const process::Exit& exit, const OcrOptions& options) {
  if (ending_signal(exit.wait_status) == SIGXCPU) return past_cpu_limit(options);
  const auto signal_number = outside_signal(exit.wait_status);
  if (!signal_number) return std::nullopt;
  return error::Error::stopped("Tesseract è stato fermato dal segnale " + signal_name(*signal_number) + ".");
}

error::Error not_started(int errno_value) {
  return error::Error::program_failed("Tesseract non è partito: " + std::generic_category().message(errno_value),
                                      errno_value);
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
    if (auto ended = ended_by_the_computer(*exit, options)) return fail(std::move(*ended));
    // The statuses a shell or wrapper gives when the program itself cannot be found or executed.
    if (WIFEXITED(exit->wait_status) &&
        (WEXITSTATUS(exit->wait_status) == 126 || WEXITSTATUS(exit->wait_status) == 127))
      return fail(not_started(WEXITSTATUS(exit->wait_status) == 127 ? ENOENT : EACCES));
    return std::move(*exit);
  }
  switch (exit.error().stage) {
    case process::Failure::Start: return fail(not_started(exit.error().errno_value));
    case process::Failure::TimedOut:
      return fail(error::Error::timed_out("Tesseract non ha finito entro " + seconds_text(options.backstop) + " s."));
    case process::Failure::CpuLimit: return fail(past_cpu_limit(options));
    case process::Failure::Write:
      // It ended before taking all of its image: whatever the image, it could not read it.
      if (const auto& ended = exit.error().exit) {
        if (auto by_computer = ended_by_the_computer(*ended, options)) return fail(std::move(*by_computer));
        return fail(error::Error::program_failed(std::string(not_read) + program_said(*ended)));
      }
      break;
    case process::Failure::Collect: break;
  }
  return fail(error::Error::io_errno(exit.error().errno_value));
}

namespace {

// The program's standard error at most this long: enough for its message, not for a page of its
// diagnostics.
constexpr std::size_t said_chars = 600;

}  // namespace

std::string program_said(const process::Exit& exit) {
  std::string said;
  for (char c : text::lossy_utf8(exit.err)) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space && (said.empty() || said.back() == ' ')) continue;
    said += space ? ' ' : c;
  }
  said = text::clean(said, said_chars);
  const int status = exit.wait_status;
  const std::string end = WIFSIGNALED(status) ? "segnale " + signal_name(WTERMSIG(status))
                                              : "stato di uscita " + std::to_string(WEXITSTATUS(status));
  return said.empty() ? "(" + end + ")" : said + " (" + end + ")";
}

namespace {

template <class Int>
std::optional<Int> parse_number(std::string_view field) {
  Int value{};
  if (field.starts_with('+')) field.remove_prefix(1);
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

std::optional<PageWord> word_of_row(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 12) return std::nullopt;
  Word w;
  w.text = std::string(text::trim(fields[11]));
  if (w.text.empty()) return std::nullopt;
  w.confidence = parse_number<float>(fields[10]).value_or(-1.0f);
  if (w.confidence < 0) return std::nullopt;
  w.left = parse_number<std::int32_t>(fields[6]).value_or(0);
  w.top = parse_number<std::int32_t>(fields[7]).value_or(0);
  w.width = std::max(parse_number<std::int32_t>(fields[8]).value_or(1), 1);
  w.height = std::max(parse_number<std::int32_t>(fields[9]).value_or(1), 1);
  return PageWord{parse_number<std::int64_t>(fields[1]).value_or(0), std::move(w)};
}

}  // namespace

std::vector<PageWord> words_of_tsv(std::string_view tsv) {
  std::vector<PageWord> words;
  bool header = true;
  for (std::size_t start = 0; start < tsv.size();) {
    std::size_t end = tsv.find('\n', start);
    if (end == std::string_view::npos) end = tsv.size();
    std::string_view line = tsv.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(header, false) || line.empty()) continue;
    if (auto w = word_of_row(line)) words.push_back(std::move(*w));
  }
  return words;
}

}  // namespace recognize::internal
