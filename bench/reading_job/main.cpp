// The reading job's own cost beside the OCR program: the same imported photos read once by the
// OCR reader alone and once by the whole reading run (lock test, readable image, event rules,
// reader, one store transaction per photo, re-check queue, look-alike review).
//
//   bench_reading_job [--per-category N] [--seed S]
//
// Prints the seconds per photo of both and their ratio. The OCR-alone pass runs before and after
// the run, and its mean is used, so a machine whose load changes favours neither side.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cloud.h"
#include "fixtures_plates.h"
#include "library.h"
#include "recognize.h"

namespace {

struct Options {
  std::uint32_t per_category = 4;
  std::uint32_t seed = 2026;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_reading_job [--per-category N] [--seed S]\n");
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
    if (name == "--per-category")
      options.per_category = number_arg(argv[i + 1]);
    else if (name == "--seed")
      options.seed = number_arg(argv[i + 1]);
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every photo read by the OCR reader alone, with the event's rules built once.
double ocr_alone(library::Library& lib, const std::string& event_id, const std::vector<std::string>& ids) {
  const auto rules = or_exit(lib.event_rules(event_id), "event rules");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& id : ids) {
    const auto path = or_exit(lib.readable_image(id), "readable image");
    (void)recognize::read_file(path, rules);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto folder = std::filesystem::temp_directory_path() / ("vireta-bench-job-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "photos");
  or_exit(fixtures::write_plate_set(folder / "photos", options.per_category, options.seed), "fixtures");

  auto lib = or_exit(library::Library::open(folder / "library.sqlite"), "open");
  const auto event_id = or_exit(lib.create_event("bench", std::nullopt, std::nullopt, false), "event");
  const std::vector<std::string> paths{(folder / "photos").string()};
  or_exit(lib.import_paths_with_progress(event_id, paths, [](std::size_t, std::size_t) {}), "import");
  std::vector<std::string> ids;
  for (const auto& asset : or_exit(lib.assets(event_id), "assets")) ids.push_back(asset.id);

  const double before = ocr_alone(lib, event_id, ids);
  const auto start = std::chrono::steady_clock::now();
  const auto report = or_exit(cloud::read_photos(lib, event_id, ids, std::nullopt, [](std::uint64_t, std::uint64_t) {}), "run");
  const double run = seconds_since(start);
  const double after = ocr_alone(lib, event_id, ids);

  const double photos = double(ids.size());
  const double ocr = (before + after) / 2;
  std::printf("photos %zu, errors %llu\n", ids.size(), static_cast<unsigned long long>(report.errors));
  std::printf("OCR reader alone: %.3f s per photo (%.3f before, %.3f after)\n", ocr / photos, before / photos,
              after / photos);
  std::printf("reading run:      %.3f s per photo\n", run / photos);
  std::printf("ratio run / OCR:  %.3f\n", run / ocr);
  std::filesystem::remove_all(folder);
  return 0;
}
