// Quality check speed against plain decoding: the 24-megapixel event of bench_import (written by
// its corpus builder, imported once by its import run), then the quality job on that library and a
// full decode of the same files on one thread. Each side runs as a child process so its wall time
// and peak memory are its own.
//
//   bench_quality [--photos N] [--corpus FOLDER]
//
// With --corpus the photos are kept in FOLDER and reused by later runs (bench_import's too) that
// ask for as many. Prints one line per side and "ratio R" last: the job's time over the decoding's.

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "../support/runs.h"
#include "image.h"
#include "library.h"
#include "serve.h"

namespace {

namespace fs = std::filesystem;

// The child side of the job run: the one event of the imported library, every photo measured.
int quality_only(const fs::path& db_path, std::uint32_t photos) {
  auto lib = library::Library::open(db_path);
  if (!lib) return std::fprintf(stderr, "open: %s\n", lib.error().display().c_str()), 1;
  auto events = lib->event_overview();
  if (!events || events->size() != 1) return std::fprintf(stderr, "the library does not hold one event\n"), 1;
  auto job = serve::quality_work(events->front().id);
  auto report = job(*lib, [](std::uint64_t, std::uint64_t) {});
  if (!report) return std::fprintf(stderr, "quality: %s\n", report.error().display().c_str()), 1;
  if ((*report)["measured"] != photos) return std::fprintf(stderr, "quality: %s\n", report->dump().c_str()), 1;
  return 0;
}

// The child side of the decoding run: each file decoded whole, one after the other.
int decode_only(const fs::path& folder) {
  for (const auto& file : bench::corpus_files(folder)) {
    auto img = image::decode_file(file);
    if (!img) return std::fprintf(stderr, "decode: %s\n", img.error().display().c_str()), 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--quality-only")
    return quality_only(argv[2], bench::count_arg(argv[3]));
  if (argc == 3 && std::string_view(argv[1]) == "--decode-only") return decode_only(argv[2]);
  const bench::Options options = bench::parse_options(argc, argv, "bench_quality", 40);
  bench::TempFolder temp("vireta-bench-quality");
  if (temp.path().empty()) return std::fprintf(stderr, "bench_quality: no temporary folder\n"), 1;
  const fs::path photos = options.corpus.empty() ? temp.path() / "event" : options.corpus;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // bench_import is built beside this program; its corpus builder and import run are shared.
  const std::string importer = (self.parent_path() / "bench_import").string();
  const std::string count = std::to_string(options.photos);

  if (bench::corpus_files(photos).size() != options.photos) {
    std::fprintf(stderr, "writing %u photos...\n", options.photos);
    std::error_code ignored;
    fs::remove_all(photos, ignored);
    if (!bench::run_child({importer, "--write-corpus", photos.string(), count}).ok) return 1;
  }
  const fs::path db_path = temp.path() / "library" / "library.sqlite";
  if (!bench::run_child({importer, "--import-only", photos.string(), db_path.string(), count}).ok) {
    std::fprintf(stderr, "bench_quality: the import failed\n");
    return 1;
  }

  const bench::Run job = bench::run_child({self.string(), "--quality-only", db_path.string(), count});
  const bench::Run decode = bench::run_child({self.string(), "--decode-only", photos.string()});
  if (!job.ok || !decode.ok) {
    std::fprintf(stderr, "bench_quality: a run failed (quality job %s, decoding %s)\n", job.ok ? "ok" : "failed",
                 decode.ok ? "ok" : "failed");
    return 1;
  }
  bench::print_run("quality job", options.photos, job);
  bench::print_run("full decode, one thread", options.photos, decode);
  std::printf("ratio %.2f\n", job.seconds / decode.seconds);
  return 0;
}
