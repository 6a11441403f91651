// Race-number reading with the OCR reader on a seeded set of composed photos, scored against the
// ground truth written beside each photo.
//
//   bench_reading [--per-category N] [--seed S] [--jobs J] [--megapixels M] [--keep FOLDER]
//                 [--set standard|wide] [--only CATEGORY] [--list] [--photo-side PX] [--number-height PX]
//
// Prints one line per category and one for the whole set: precision of the confirmed numbers,
// recall of the confirmed numbers and of the numbers confirmed or offered for review, numbers
// confirmed on photos that have none, the share of photos whose reading failed, the mean seconds,
// child processes and processor seconds of the OCR program per photo, and the largest resident
// size of any run of the OCR program.
// Each worker runs the OCR program through this program started as a wrapper, which notes every
// start and the run's peak memory from its own resource usage; photos are read one at a time per
// worker. With --megapixels the photos are the same scenes at that size in the camera's 3:2
// shape (6, 24, 45); without it they are 1000-1600 pixels wide. Every photo whose reading failed
// is printed on standard error with its error. With --list, each photo whose confirmed numbers
// are not all its own, or whose own numbers are not all offered, is printed there too. With
// --only, the photos of one category are read and the others only written, so the set stays the
// same. --photo-side and --number-height try other reading limits than the product's. With
// --set wide the set is the wide shots instead: each scene of small plates and bibs once as it is
// ("wide"), once with blank bright areas beside the competitors ("bright") and once with twenty or
// more sponsors' boards showing words ("boards"), so the rows tell what those areas cost the
// reading.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fixtures_plates.h"
#include "recognize.h"

extern char** environ;

namespace {

struct Options {
  std::uint32_t per_category = 40;
  std::uint32_t seed = 2026;
  unsigned jobs = 1;
  std::optional<double> megapixels;
  recognize::ReadingLimits limits;
  std::filesystem::path keep;
  bool list = false;  // print each photo read wrong or missed
  std::optional<fixtures::PlateCategory> only;
  std::span<const fixtures::PlateCategory> categories = fixtures::kPlateCategories;
};

std::uint32_t number_arg(const char* text) {
  std::uint32_t v = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    std::fprintf(stderr, "bench_reading: not a number: %s\n", text);
    std::exit(2);
  }
  return v;
}

[[noreturn]] void name_error() {
  std::fprintf(stderr,
               "usage: bench_reading [--per-category N] [--seed S] [--jobs J] [--megapixels M] [--keep FOLDER] "
               "[--set standard|wide] [--only CATEGORY] [--list] [--photo-side PX] [--number-height PX]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--list") {
      o.list = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) name_error();
    if (name == "--per-category")
      o.per_category = number_arg(argv[i + 1]);
    else if (name == "--seed")
      o.seed = number_arg(argv[i + 1]);
    else if (name == "--jobs")
      o.jobs = std::max(1u, number_arg(argv[i + 1]));
    else if (name == "--megapixels")
      o.megapixels = std::max(1u, number_arg(argv[i + 1]));
    else if (name == "--photo-side")
      o.limits.photo_side = number_arg(argv[i + 1]);
    else if (name == "--number-height")
      o.limits.number_height = number_arg(argv[i + 1]);
    else if (name == "--keep")
      o.keep = argv[i + 1];
    else if (name == "--set") {
      const std::string_view set = argv[i + 1];
      if (set != "standard" && set != "wide") name_error();
      if (set == "wide") o.categories = fixtures::kWideCategories;
    } else if (name == "--only") {
      o.only = fixtures::parse_category(argv[i + 1]);
      if (!o.only) name_error();
    } else
      name_error();
  }
  if (o.only && std::ranges::find(o.categories, *o.only) == o.categories.end()) name_error();
  return o;
}

recognize::EventRules rules_for(fixtures::PlateCategory category) {
  recognize::EventRules rules;
  switch (category) {
    case fixtures::PlateCategory::Running:
    case fixtures::PlateCategory::Wide:  // plates and bibs, up to five digits
    case fixtures::PlateCategory::Bright:
    case fixtures::PlateCategory::Boards: rules.discipline = recognize::Discipline::Running; break;
    case fixtures::PlateCategory::Kart: rules.discipline = recognize::Discipline::Kart; break;
    case fixtures::PlateCategory::Aviation: rules.discipline = recognize::Discipline::Aviation; break;
    default: rules.discipline = recognize::Discipline::Moto; break;  // photos without number: the default event
  }
  return rules;
}

constexpr std::string_view wrapper_flag = "--run-ocr";

// As the wrapper: "--run-ocr LOG ARGS...". Runs the real OCR program with ARGS, appends its peak
// resident size in kilobytes and its processor time in microseconds to LOG as one line, and ends
// as it ended, by the same signal when one ended it, so the reader sees the program's own end.
int run_ocr(char** argv) {
  const std::string log_path = argv[1];
  argv[1] = const_cast<char*>("tesseract");  // the program's own argument vector follows
  // Spawned without a copy of this process, whose pages would count in the run's peak.
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto micros = [](const timeval& t) { return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_usec; };
  const std::string line = std::to_string(usage.ru_maxrss) + " " +
                           std::to_string(micros(usage.ru_utime) + micros(usage.ru_stime)) + "\n";
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log >= 0) {
    (void)!::write(log, line.data(), line.size());
    ::close(log);
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A script that runs this program as the wrapper of one worker, with an empty log.
std::filesystem::path write_wrapper(const std::filesystem::path& folder, unsigned worker) {
  const auto script = folder / ("tesseract-" + std::to_string(worker));
  const auto log = folder / ("runs-" + std::to_string(worker));
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream(script) << "#!/bin/sh\nexec '" << self.string() << "' " << wrapper_flag << " '" << log.string()
                        << "' \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream{log};
  return script;
}

// One run of the OCR program as the wrapper noted it.
struct OcrRun {
  long peak_kb = 0;
  std::int64_t cpu_us = 0;
};

// Each run noted in the log so far.
std::vector<OcrRun> runs_in(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<OcrRun> runs;
  for (OcrRun run; in >> run.peak_kb >> run.cpu_us;) runs.push_back(run);
  return runs;
}

struct Tally {
  std::size_t photos = 0, failed = 0;
  std::size_t truth = 0;              // numbers on the photos
  std::size_t confirmed = 0;          // numbers confirmed
  std::size_t confirmed_right = 0;    // confirmed and true
  std::size_t offered_right = 0;      // true numbers confirmed or offered for review
  std::size_t review = 0;             // numbers offered for review
  std::size_t confirmed_on_none = 0;  // numbers confirmed on photos without any
  std::size_t starts = 0;
  long largest_run_kb = 0;  // the largest peak resident size of one run of the OCR program
  double seconds = 0;
  double ocr_cpu_seconds = 0;  // the OCR program's processor time

  void add(const Tally& t) {
    photos += t.photos, failed += t.failed, truth += t.truth, confirmed += t.confirmed;
    confirmed_right += t.confirmed_right, offered_right += t.offered_right, review += t.review;
    confirmed_on_none += t.confirmed_on_none, starts += t.starts, seconds += t.seconds;
    ocr_cpu_seconds += t.ocr_cpu_seconds;
    largest_run_kb = std::max(largest_run_kb, t.largest_run_kb);
  }
};

Tally score(const fixtures::PlateSample& sample, const Result<recognize::Decision>& decision, double seconds,
            std::span<const OcrRun> runs) {
  Tally t;
  t.photos = 1;
  t.seconds = seconds;
  t.starts = runs.size();
  for (const OcrRun& run : runs) {
    t.largest_run_kb = std::max(t.largest_run_kb, run.peak_kb);
    t.ocr_cpu_seconds += double(run.cpu_us) / 1e6;
  }
  t.truth = sample.numbers.size();
  if (!decision) {
    t.failed = 1;
    return t;
  }
  const auto has = [](const std::vector<library::AutoLink>& links, const std::string& n) {
    return std::ranges::any_of(links, [&](const library::AutoLink& l) { return l.display_number == n; });
  };
  t.confirmed = decision->confirmed.size();
  t.review = decision->review.size();
  for (const auto& link : decision->confirmed)
    if (std::ranges::find(sample.numbers, link.display_number) != sample.numbers.end()) ++t.confirmed_right;
  for (const auto& n : sample.numbers)
    if (has(decision->confirmed, n) || has(decision->review, n)) ++t.offered_right;
  if (sample.numbers.empty()) t.confirmed_on_none = t.confirmed;
  return t;
}

std::string joined(const std::vector<std::string>& numbers) {
  std::string out;
  for (const auto& n : numbers) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::string joined(const std::vector<library::AutoLink>& links) {
  std::vector<std::string> numbers;
  for (const auto& l : links) numbers.push_back(l.display_number);
  return joined(numbers);
}

double ratio(std::size_t a, std::size_t b) { return b ? double(a) / double(b) : 0.0; }

double per_photo(double total, const Tally& t) { return t.photos ? total / double(t.photos) : 0.0; }

void print_row(const std::string& name, const Tally& t) {
  std::printf("%-9s %6zu %9.3f %9.3f %9.3f %9zu %7.3f %9.2f %9.2f %9.2f %7.0f\n", name.c_str(), t.photos,
              ratio(t.confirmed_right, t.confirmed), ratio(t.confirmed_right, t.truth), ratio(t.offered_right, t.truth),
              t.confirmed_on_none, ratio(t.failed, t.photos), per_photo(t.seconds, t), ratio(t.starts, t.photos),
              per_photo(t.ocr_cpu_seconds, t), double(t.largest_run_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argv[1] == wrapper_flag) return run_ocr(argv + 1);
  const Options options = parse(argc, argv);
  char pattern[] = "/tmp/bench-reading-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("bench_reading: mkdtemp");
    return 1;
  }
  const std::filesystem::path work = pattern;
  const std::filesystem::path photos = options.keep.empty() ? work / "photos" : options.keep;
  std::filesystem::create_directories(photos);

  const auto made_start = std::chrono::steady_clock::now();
  auto set =
      fixtures::write_plate_set(photos, options.per_category, options.seed, options.megapixels, options.categories);
  if (!set) {
    std::fprintf(stderr, "bench_reading: %s\n", set.error().display().c_str());
    return 1;
  }
  const double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_start).count();
  std::fprintf(stderr, "bench_reading: %zu photos written in %.1f s to %s\n", set->size(), made, photos.c_str());

  const std::string size_name =
      options.megapixels ? std::to_string(int(*options.megapixels)) + " MP" : std::string("1000-1600 px");
  std::map<fixtures::PlateCategory, Tally> tallies;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  const auto wall_start = std::chrono::steady_clock::now();
  // Written before any worker starts: a script still open for writing when another thread
  // spawns a child cannot be executed (ETXTBSY).
  std::vector<std::filesystem::path> wrappers;
  for (unsigned w = 0; w < options.jobs; ++w) wrappers.push_back(write_wrapper(work, w));
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < options.jobs; ++w) {
    workers.emplace_back([&, w] {
      recognize::OcrOptions ocr;
      ocr.places.fixed_programs = {wrappers[w]};
      ocr.limits = options.limits;
      const auto log = work / ("runs-" + std::to_string(w));
      for (std::size_t i = next++; i < set->size(); i = next++) {
        const auto& sample = (*set)[i];
        if (options.only && sample.category != *options.only) continue;
        const std::size_t before = runs_in(log).size();
        const auto start = std::chrono::steady_clock::now();
        auto decision = recognize::read_file(sample.photo, rules_for(sample.category), ocr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::vector<OcrRun> runs = runs_in(log);
        const Tally t = score(sample, decision, seconds, std::span(runs).subspan(before));
        std::lock_guard lock(mutex);
        tallies[sample.category].add(t);
        if (!decision)
          std::fprintf(stderr, "%s: %s\n", sample.photo.filename().c_str(), decision.error().display().c_str());
        else if (options.list && (t.confirmed_right != t.confirmed || t.offered_right != t.truth))
          std::fprintf(stderr, "%s: truth [%s] confirmed [%s] review [%s]\n", sample.photo.filename().c_str(),
                       joined(sample.numbers).c_str(), joined(decision->confirmed).c_str(),
                       joined(decision->review).c_str());
      }
    });
  }
  for (auto& t : workers) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  std::printf("%-9s %6s %9s %9s %9s %9s %7s %9s %9s %9s %7s\n", "category", "photos", "precision", "recall_c",
              "recall_cr", "conf_none", "errors", "s/photo", "runs/photo", "ocr_cpu_s", "ocr_MB");
  Tally all;
  for (auto category : options.categories) {
    if (options.only && category != *options.only) continue;
    print_row(std::string(fixtures::category_name(category)), tallies[category]);
    all.add(tallies[category]);
  }
  print_row("all", all);
  std::printf(
      "reading: %zu photos of %s, read within %u px, numbers within %u px, %u jobs, %.1f s "
      "wall, %.2f s/photo, %.2f runs/photo, %.2f OCR processor s/photo, precision %.3f, %zu failed, largest OCR "
      "run %.0f MB\n",
      all.photos, size_name.c_str(), options.limits.photo_side, options.limits.number_height, options.jobs, wall,
      per_photo(all.seconds, all), ratio(all.starts, all.photos), per_photo(all.ocr_cpu_seconds, all),
      ratio(all.confirmed_right, all.confirmed), all.failed, double(all.largest_run_kb) / 1024.0);

  std::error_code ec;
  std::filesystem::remove_all(work, ec);  // a kept set lives elsewhere
  return 0;
}
