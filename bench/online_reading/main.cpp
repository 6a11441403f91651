// Online reading against its floor: camera-sized photos (the 24-megapixel corpus of bench_import)
// read by the reading run with every photo answered online by the reading-service stub after a
// fixed latency, then all of them re-checked online. Four photos travel at a time, so neither can
// beat ceil(n / 4) x latency; what it takes beyond that is the photos' preparation and storing.
//
//   bench_online_reading [--photos N] [--latency-ms L] [--corpus FOLDER]
//
// The corpus is written by bench_import (beside this program) into FOLDER, or a temporary folder.
// Prints both runs against the floor and the most requests in flight, and "ratio R" last: the
// slower run's time over its floor.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../support/runs.h"
#include "cloud.h"
#include "library.h"
#include "support/reading_stub.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint32_t photos = 40;
  std::uint32_t latency_ms = 1000;
  fs::path corpus;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_online_reading [--photos N] [--latency-ms L] [--corpus FOLDER]\n");
  std::exit(2);
}

std::uint32_t number_arg(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) usage();
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  if (argc % 2 == 0) usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--photos")
      options.photos = number_arg(argv[i + 1]);
    else if (name == "--latency-ms")
      options.latency_ms = number_arg(argv[i + 1]);
    else if (name == "--corpus")
      options.corpus = argv[i + 1];
    else
      usage();
  }
  return options;
}

template <class T>
T or_exit(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "bench_online_reading: %s: %s\n", what, result.error().display().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

void or_exit(Status status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "bench_online_reading: %s: %s\n", what, status.error().display().c_str());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  char pattern[] = "/tmp/vireta-online-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path temp = pattern;
  const fs::path corpus = options.corpus.empty() ? temp / "photos" : options.corpus;
  auto files = bench::corpus_files(corpus);
  if (files.size() < options.photos) {
    if (!bench::write_camera_corpus(corpus, options.photos)) {
      std::fprintf(stderr, "bench_online_reading: the corpus could not be written by bench_import\n");
      return 1;
    }
    files = bench::corpus_files(corpus);
  }
  files.resize(std::min<std::size_t>(files.size(), options.photos));

  auto lib = or_exit(library::Library::open(temp / "library.sqlite"), "library");
  const auto event =
      or_exit(lib.create_event("Bench", std::nullopt, std::nullopt, false, recognize::Discipline::Moto), "event");
  or_exit(lib.import_paths_with_progress(event, files, [](std::size_t, std::size_t) {}), "import");
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(*or_exit(lib.asset_id_for_path(event, file), "photo id"));

  testsupport::ReadingStub stub("bench-key", "bench-device");
  stub.answer_others({.body = R"({"manual_review":false,"model":"stub","candidates":[{"number":"46"}]})",
                      .latency = std::chrono::milliseconds(options.latency_ms)});
  const cloud::Credentials credentials{stub.base(), cloud::AccountKey("bench-key"), "bench-device"};
  const auto none = [](std::uint64_t, std::uint64_t) {};
  const double floor = double((ids.size() + cloud::batch_size - 1) / cloud::batch_size) * options.latency_ms / 1000.0;

  auto start = Clock::now();
  const auto report = or_exit(cloud::read_photos(lib, event, ids, credentials, none), "reading");
  const double reading = seconds_since(start);
  if (report.online != ids.size())
    std::fprintf(stderr, "bench_online_reading: only %llu online\n", static_cast<unsigned long long>(report.online));

  for (const auto& id : ids) or_exit(lib.queue_cloud(id), "queue");
  start = Clock::now();
  const auto counts = or_exit(cloud::review_event(lib, event, credentials, none), "re-check");
  const double recheck = seconds_since(start);

  std::printf("photos %zu, latency %.3f s, floor %.3f s, most in flight %d\n", ids.size(), options.latency_ms / 1000.0,
              floor, stub.most_in_flight());
  std::printf("reading %.3f s, ratio %.3f\n", reading, reading / floor);
  std::printf("re-check %.3f s (%llu done), ratio %.3f\n", recheck, static_cast<unsigned long long>(counts.done),
              recheck / floor);
  std::printf("ratio %.3f\n", std::max(reading, recheck) / floor);
  std::error_code ec;
  fs::remove_all(temp, ec);
  return 0;
}
