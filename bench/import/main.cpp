// Import speed against a thumbnailer: an event of camera-sized JPEGs (6000 x 4000) made from the
// real photographs of the mate-backgrounds package, each scaled and cropped differently and given
// its own EXIF time, imported into a fresh library, and the same files thumbnailed by
// `vipsthumbnail --size 512`. Each side runs as a child process so its wall time and peak memory
// are its own.
//
//   bench_import [--photos N] [--corpus FOLDER]
//
// With --corpus the photos are kept in FOLDER and reused by later runs that ask for as many.
// Prints one line per side (photos, seconds, photos per second, peak resident memory) and
// "ratio R" last: the import's photos per second over the thumbnailer's.

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../support/runs.h"
#include "fixtures.h"
#include "fixtures_plates.h"
#include "image.h"
#include "library.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

// ---- corpus

// A 3:2 window of the picture, smaller (so more enlarged) for each later variant, and moved across
// the picture by the index, so no two photos of the event are alike.
image::Image camera_photo(const image::Image& src, std::uint32_t index, std::uint32_t variant) {
  const double zoom = 1.0 + 0.09 * variant;
  std::uint32_t cw = src.width, ch = src.width * 2 / 3;
  if (ch > src.height) {
    ch = src.height;
    cw = src.height * 3 / 2;
  }
  cw = std::max<std::uint32_t>(std::uint32_t(cw / zoom), 3);
  ch = std::max<std::uint32_t>(std::uint32_t(ch / zoom), 2);
  const double fx = std::fmod(0.37 * index + 0.11 * variant, 1.0);
  const double fy = std::fmod(0.61 * index + 0.23 * variant, 1.0);
  const std::uint32_t x0 = std::uint32_t((src.width - cw) * fx);
  const std::uint32_t y0 = std::uint32_t((src.height - ch) * fy);
  image::Image crop{cw, ch, 3, std::vector<std::uint8_t>(std::size_t(cw) * ch * 3)};
  for (std::uint32_t y = 0; y < ch; ++y)
    std::memcpy(&crop.pixels[std::size_t(y) * cw * 3], &src.pixels[(std::size_t(y0 + y) * src.width + x0) * 3],
                std::size_t(cw) * 3);
  return image::resize_exact(crop, kWidth, kHeight);
}

bool write_corpus(const fs::path& folder, std::uint32_t photos) {
  const auto sources = fixtures::background_photos();
  if (sources.empty()) {
    std::fprintf(stderr, "bench_import: no photographs under %s (package mate-backgrounds)\n", std::string(fixtures::kBackgroundRoot).c_str());
    return false;
  }
  fs::create_directories(folder);
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> ok{true};
  const auto work = [&] {
    for (std::uint32_t i = next++; i < photos && ok; i = next++) {
      const std::uint32_t count = std::uint32_t(sources.size());
      fixtures::JpegSpec spec;
      spec.upright = camera_photo(sources[i % count], i, i / count);
      spec.quality = 92;
      char when[32], name[32];
      std::snprintf(when, sizeof when, "2024:06:01 10:%02u:%02u", i / 60 % 60, i % 60);
      std::snprintf(name, sizeof name, "IMG_%04u.JPG", i);
      spec.exif = fixtures::Exif{1, std::string(when), std::to_string(i % 1000)};
      if (!fixtures::write_jpeg(folder / name, spec)) ok = false;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return ok;
}

// ---- runs

using bench::corpus_files;
using bench::Run;
using bench::run_child;

// The child side of the import run: a fresh library, one event, the whole folder.
int import_only(const fs::path& folder, const fs::path& db_path, std::uint32_t photos) {
  auto lib = library::Library::open(db_path);
  if (!lib) return std::fprintf(stderr, "open: %s\n", lib.error().display().c_str()), 1;
  auto event = lib->create_event("Bench", std::nullopt, std::nullopt, false);
  if (!event) return std::fprintf(stderr, "event: %s\n", event.error().display().c_str()), 1;
  const std::vector<std::string> paths{folder.string()};
  auto report = lib->import_paths_with_progress(*event, paths, nullptr);
  if (!report) return std::fprintf(stderr, "import: %s\n", report.error().display().c_str()), 1;
  if (report->assets_created != photos || report->thumbnails != photos) {
    std::fprintf(stderr, "import: %zu photos and %zu thumbnails for %u files\n", report->assets_created,
                 report->thumbnails, photos);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--import-only")
    return import_only(argv[2], argv[3], bench::count_arg(argv[4]));
  if (argc == 4 && std::string_view(argv[1]) == "--write-corpus")
    return write_corpus(argv[2], bench::count_arg(argv[3])) ? 0 : 1;
  const bench::Options options = bench::parse_options(argc, argv, "bench_import", 100);
  bench::TempFolder temp("vireta-bench-import");
  if (temp.path().empty()) return std::fprintf(stderr, "bench_import: no temporary folder\n"), 1;
  const fs::path photos = options.corpus.empty() ? temp.path() / "event" : options.corpus;
  const fs::path thumbnails = temp.path() / "vips";
  fs::create_directories(thumbnails);

  // Written by a child of its own: a process's peak memory is handed on to the children it starts,
  // so this one must stay small for the two runs to be measured alone.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> files = corpus_files(photos);
  if (files.size() != options.photos) {
    std::fprintf(stderr, "writing %u photos of %ux%u...\n", options.photos, kWidth, kHeight);
    std::error_code ignored;
    fs::remove_all(photos, ignored);
    if (!run_child({self, "--write-corpus", photos.string(), std::to_string(options.photos)}).ok) return 1;
    files = corpus_files(photos);
  }

  const Run import = run_child({self, "--import-only", photos.string(),
                                (temp.path() / "library" / "library.sqlite").string(), std::to_string(options.photos)});
  std::vector<std::string> vips{"vipsthumbnail", "--size", "512", "-o", (thumbnails / "%s.jpg").string()};
  vips.insert(vips.end(), files.begin(), files.end());
  const Run thumbnailer = run_child(vips);
  if (!import.ok || !thumbnailer.ok) {
    std::fprintf(stderr, "bench_import: a run failed (import %s, vipsthumbnail %s)\n", import.ok ? "ok" : "failed",
                 thumbnailer.ok ? "ok" : "failed");
    return 1;
  }
  bench::print_run("import", options.photos, import);
  bench::print_run("vipsthumbnail --size 512", options.photos, thumbnailer);
  std::printf("ratio %.2f\n", thumbnailer.seconds / import.seconds);
  return 0;
}
