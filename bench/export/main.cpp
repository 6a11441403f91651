// Export speed against plain tools: bench_import's event of camera-sized photos (6000 x 4000, made
// from real photographs), each beside a fake RAW file padded to camera size, one or two race
// numbers per shot, imported into a fresh library.
//   - "both" (the originals) against `cp --reflink=never` of the same files into the same folders
//     (one cp per folder), warm cache, alternating, median of 5;
//   - "looks" (the six looks spread over the photos) against a plain decode and quality-75 encode
//     of the same files by our image code on as many threads as the export renders with.
//
//   bench_export [--photos N] [--corpus FOLDER]
//
// With --corpus the photos are kept in FOLDER and reused by later runs (bench_import's too).
// Prints one line per measurement and "ratio both R1 looks R2" last (export time over peer time).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/corpus.h"
#include "fixtures.h"
#include "image.h"
#include "library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLooks[] = {"auto", "vivid", "sport", "warm", "cool", "bw"};
constexpr std::size_t kRawSize = 25 << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_export: %s\n", why.c_str());
  std::exit(2);
}

// The shoot the export reads: each photo of the corpus beside a fake RAW file of the same stem,
// both with the lower-case extensions that the export gives its files, so that the peer's files
// have the export's names.
void write_shoot(const fs::path& corpus, const fs::path& shoot) {
  fs::create_directories(shoot);
  std::uint8_t fill = 0;
  for (const fs::path jpeg : bench::corpus_files(corpus)) {
    fs::copy_file(jpeg, shoot / jpeg.filename().replace_extension(".jpg"));
    fixtures::FakeRawSpec raw{{{1600, 1067}}, {}};
    auto bytes = fixtures::fake_raw_bytes(raw);
    if (!bytes) die("cannot make a RAW file");
    bytes->resize(std::max(bytes->size(), kRawSize), fill++);
    if (!fixtures::write_bytes(shoot / jpeg.filename().replace_extension(".cr2"), *bytes))
      die("cannot write the shoot");
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One cp per folder of the export's layout, the same files into the same folders.
double copy_layout(const std::map<fs::path, std::vector<fs::path>>& layout) {
  const auto start = Clock::now();
  for (const auto& [folder, sources] : layout) {
    fs::create_directories(folder);
    std::string command = "cp --reflink=never";
    for (const auto& source : sources) command += " " + quoted(source);
    if (run(command + " " + quoted(folder)) != 0) die("cp failed");
  }
  return seconds_since(start);
}

double decode_encode(const std::vector<fs::path>& files, unsigned threads) {
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        auto img = image::decode_file(files[i]);
        if (!img || !image::encode_jpeg(image::to_rgb8(*img), 75)) die("decode or encode failed");
      }
    });
  }
  workers.clear();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::parse_options(argc, argv, "bench_export", 12);
  bench::TempFolder temp("vireta-bench-export");
  if (temp.path().empty()) die("no temporary folder");
  const fs::path root = temp.path();
  const fs::path corpus = options.corpus.empty() ? root / "event" : options.corpus;
  const fs::path shoot = root / "shoot", out = root / "out", peer = root / "peer";
  if (!bench::ensure_import_corpus(corpus, options.photos)) die("no corpus");
  write_shoot(corpus, shoot);

  auto lib = library::Library::open(root / "library.sqlite");
  if (!lib) die(lib.error().display());
  auto event = lib->create_event("Bench", std::nullopt, std::nullopt, false);
  if (!event) die(event.error().display());
  const std::vector<std::string> paths{shoot.string()};
  if (!lib->import_paths_with_progress(*event, paths, [](std::size_t, std::size_t) {})) die("import failed");
  auto assets = lib->assets(*event);
  if (!assets) die(assets.error().display());
  for (std::size_t i = 0; i < assets->size(); ++i) {
    std::vector<std::string> numbers{std::to_string(i % 7 + 1)};
    if (i % 3 == 0) numbers.push_back(std::to_string(i % 5 + 20));
    if (!lib->set_manual_numbers(*event, (*assets)[i].id, numbers)) die("numbers not stored");
  }
  const auto none = [](std::uint64_t, std::uint64_t) {};

  // The export's own layout, for cp to reproduce.
  auto first = lib->export_event(*event, out, std::nullopt, export_::ExportKind::Both, none);
  if (!first || !first->errors.empty()) die("export failed");
  std::map<fs::path, std::vector<fs::path>> layout;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file())
      layout[peer / entry.path().parent_path().filename()].push_back(shoot / entry.path().filename());
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(out);
    const auto start = Clock::now();
    auto report = lib->export_event(*event, out, std::nullopt, export_::ExportKind::Both, none);
    ours.push_back(seconds_since(start));
    if (!report || report->copied != first->copied) die("export failed");
    fs::remove_all(peer);
    theirs.push_back(copy_layout(layout));
  }
  const double both = median(ours), cp = median(theirs);
  std::printf("both: %llu files, export %.3f s, cp %.3f s\n", (unsigned long long)first->copied, both, cp);

  for (std::size_t i = 0; i < assets->size(); ++i) {
    if (!lib->conn().execute("UPDATE assets SET edit_preset = ?1 WHERE id = ?2", kLooks[i % 6], (*assets)[i].id))
      die("look not stored");
  }
  // The peer decodes and encodes one source per rendered write, as the export does.
  fs::remove_all(out);
  if (!lib->export_event(*event, out, std::nullopt, export_::ExportKind::Looks, none)) die("looks export failed");
  std::vector<fs::path> jpegs;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) jpegs.push_back(shoot / entry.path().filename());
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  ours.clear();
  theirs.clear();
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(out);
    const auto start = Clock::now();
    auto report = lib->export_event(*event, out, std::nullopt, export_::ExportKind::Looks, none);
    ours.push_back(seconds_since(start));
    if (!report || !report->errors.empty()) die("looks export failed");
    theirs.push_back(decode_encode(jpegs, threads));
  }
  const double looks = median(ours), plain = median(theirs);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("looks: %zu writes, export %.3f s, decode+encode on %u threads %.3f s, peak memory %ld MiB\n",
              jpegs.size(), looks, threads, plain, usage.ru_maxrss / 1024);
  std::printf("ratio both %.2f looks %.2f\n", both / cp, looks / plain);
  return 0;
}
