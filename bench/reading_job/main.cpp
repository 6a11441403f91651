// The reading job beside the OCR reader alone: the same imported photos read by the OCR reader one
// after another, then by the whole reading run (lock test, readable image, event rules, reader,
// one store transaction per photo, re-check queue, look-alike review) with one worker and with
// the default of one worker per core.
//
//   bench_reading_job [--photos N] [--per-category N] [--seed S] [--workers N]
//
// The photos: N (20) camera-sized 3000 x 2000 photographs of the mate-backgrounds package with a
// painted plate each (real scenes give the plate finder many bright areas), and the plate
// fixtures (`--per-category` of each kind). The last line reads
// "sequential S s, job 1 worker J1 s, job N workers JN s, speed-up X".

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cloud.h"
#include "fixtures_plates.h"
#include "library.h"
#include "pool.h"
#include "recognize.h"

namespace {

struct Options {
  std::uint32_t photos = 20;
  std::uint32_t per_category = 2;
  std::uint32_t seed = 2026;
  unsigned workers = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_reading_job [--photos N] [--per-category N] [--seed S] [--workers N]\n");
  std::exit(2);
}

std::uint32_t number_arg(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage();
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--photos")
      options.photos = number_arg(argv[i + 1]);
    else if (name == "--per-category")
      options.per_category = number_arg(argv[i + 1]);
    else if (name == "--seed")
      options.seed = number_arg(argv[i + 1]);
    else if (name == "--workers")
      options.workers = number_arg(argv[i + 1]);
    else
      usage();
  }
  if (argc % 2 == 0) usage();
  return options;
}

template <class T>
T or_exit(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "bench_reading_job: %s: %s\n", what, result.error().display().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

void or_exit(Status status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "bench_reading_job: %s: %s\n", what, status.error().display().c_str());
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Camera-sized photographs, each with one painted plate or bib.
void write_real_photos(const std::filesystem::path& folder, std::uint32_t count, std::uint32_t seed) {
  std::filesystem::create_directories(folder);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto spec = fixtures::random_plate_photo(
        i % 2 == 0 ? fixtures::PlateCategory::Moto : fixtures::PlateCategory::Running, seed + i);
    spec.width = 3000;
    spec.height = 2000;
    spec.crop_share = 1;
    spec.crop_x = 0;
    spec.crop_y = 0;
    auto jpeg = or_exit(fixtures::plate_photo_jpeg(spec), "photo");
    char name[32];
    std::snprintf(name, sizeof name, "real-%03u.jpg", i);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  }
}

// Every photo read by the OCR reader alone, one after another, with the event's rules built once.
double ocr_alone(library::Library& lib, const std::string& event_id, const std::vector<std::string>& ids) {
  const auto rules = or_exit(lib.event_rules(event_id), "event rules");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& id : ids) {
    const auto path = or_exit(lib.readable_image(id), "readable image");
    (void)recognize::read_file(path, rules);
  }
  return seconds_since(start);
}

// The process's resident peak in MB since the last reset; the reset is Linux's "5" to clear_refs.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}
double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

double job(library::Library& lib, const std::string& event_id, const std::vector<std::string>& ids, unsigned workers,
           std::uint64_t& errors) {
  cloud::ReadOptions options;
  options.workers = workers;
  const auto start = std::chrono::steady_clock::now();
  const auto report = or_exit(cloud::read_photos(
                                  lib, event_id, ids, [](std::uint64_t, std::uint64_t) {}, options),
                              "run");
  errors = report.errors;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const unsigned workers = options.workers == 0 ? pool::Pool::default_size() : options.workers;
  const auto folder = std::filesystem::temp_directory_path() / ("vireta-bench-job-" + std::to_string(::getpid()));
  write_real_photos(folder / "photos" / "real", options.photos, options.seed);
  std::filesystem::create_directories(folder / "photos" / "plates");
  or_exit(fixtures::write_plate_set(folder / "photos" / "plates", options.per_category, options.seed), "fixtures");

  auto lib = or_exit(library::Library::open(folder / "library.sqlite"), "open");
  const auto event_id = or_exit(lib.create_event("bench", std::nullopt, std::nullopt, false), "event");
  const std::vector<std::string> paths{(folder / "photos").string()};
  or_exit(lib.import_paths_with_progress(event_id, paths, [](std::size_t, std::size_t) {}), "import");
  std::vector<std::string> ids;
  for (const auto& asset : or_exit(lib.assets(event_id), "assets")) ids.push_back(asset.id);

  const double sequential = ocr_alone(lib, event_id, ids);
  std::uint64_t errors_one = 0, errors_many = 0;
  const double one = job(lib, event_id, ids, 1, errors_one);
  const double before_job = resident_mb();
  reset_peak();
  const double many = job(lib, event_id, ids, workers, errors_many);
  const double job_peak = peak_mb();
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const double largest_child = double(children.ru_maxrss) / 1024.0;

  const double photos = double(ids.size());
  std::printf("photos %zu (%u camera-sized, %zu fixtures), errors %llu with 1 worker, %llu with %u\n", ids.size(),
              options.photos, ids.size() - options.photos, static_cast<unsigned long long>(errors_one),
              static_cast<unsigned long long>(errors_many), workers);
  std::printf("per photo: sequential %.3f s, job 1 worker %.3f s, job %u workers %.3f s\n", sequential / photos,
              one / photos, workers, many / photos);
  std::printf(
      "peak memory with %u workers: job process %.0f MB (%.0f MB above its start), largest OCR process "
      "%.0f MB; per worker about %.0f MB\n",
      workers, job_peak, job_peak - before_job, largest_child,
      (job_peak - before_job) / double(workers) + largest_child);
  std::printf("sequential %.1f s, job 1 worker %.1f s, job %u workers %.1f s, speed-up %.2f\n", sequential, one,
              workers, many, sequential / many);
  std::filesystem::remove_all(folder);
  return 0;
}
