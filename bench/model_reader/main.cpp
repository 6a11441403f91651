// The model reader against a plain decode: camera-sized photos (the 6000 x 4000 corpus of
// bench_import) read by the reading run with the model reader, its model server being the stub of
// the tests, beside a full-size decode of the same files in the same run (once before the reading,
// once after; their mean is the decode time). Two readings:
//   instant: the stub answers at once, so the reading is the photos' preparation and storing;
//   slow: the stub answers after twice the decode time of a photo, so the preparation of the next
//   photo should hide behind the answer and the whole take about the answers' sum.
//
//   bench_model_reader [--photos N] [--corpus FOLDER]
//
// Last line: "model reader: instant R1 x decode, slow R2 x answer" (targets: R1 <= 1.2, R2 <= 1.1).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/runs.h"
#include "cloud.h"
#include "image.h"
#include "library.h"
#include "support/stub_model_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "bench_model_reader: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T or_stop(Result<T> result, const char* what) {
  if (!result) stop(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Every file decoded at full size, one after the other.
double decode_all(const std::vector<std::string>& files) {
  const auto start = Clock::now();
  for (const auto& file : files) {
    auto bytes = or_stop(image::read_bytes(file), "read");
    auto decoded = or_stop(image::decode(bytes), "decode");
    if (decoded.width != 6000 || decoded.height != 4000) stop(file + ": not 6000 x 4000");
  }
  return seconds_since(start);
}

// One reading of the photos as the reading job does it, the stub answering each after `answer`.
double read_all(library::Library& lib, const std::string& event, const std::vector<std::string>& ids,
                const cloud::ReadOptions& options, std::chrono::milliseconds answer) {
  json reply = testsupport::stub_answer({{"46", 0.999}});
  reply["pause_ms"] = answer.count();
  testsupport::StubModelServer stub(json{{"answers", {reply}}});
  const auto start = Clock::now();
  const auto report = or_stop(cloud::read_photos(
                                  lib, event, ids, std::nullopt, [](std::uint64_t, std::uint64_t) {}, options),
                              "reading");
  const double seconds = seconds_since(start);
  if (report.reader != "vision" || report.errors != 0 || stub.requests().size() != ids.size())
    stop("the model reader did not read every photo once (" + std::to_string(stub.requests().size()) + " requests)");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::parse_options(argc, argv, "bench_model_reader", 20);
  bench::TempFolder temp("vireta-bench-model-reader");
  if (temp.path().empty()) stop("no temporary folder");
  const fs::path corpus = options.corpus.empty() ? temp.path() / "photos" : options.corpus;
  auto files = bench::corpus_files(corpus);
  if (files.size() < options.photos) {
    std::fprintf(stderr, "writing %u photos of 6000x4000...\n", options.photos);
    if (!bench::write_camera_corpus(corpus, options.photos)) stop("the corpus could not be written");
    files = bench::corpus_files(corpus);
  }
  files.resize(std::min<std::size_t>(files.size(), options.photos));

  const fs::path library_path = temp.path() / "library" / "library.sqlite";
  auto lib = or_stop(library::Library::open(library_path), "library");
  const auto event =
      or_stop(lib.create_event("Bench", std::nullopt, std::nullopt, false, recognize::Discipline::Moto), "event");
  or_stop(lib.import_paths_with_progress(event, files, [](std::size_t, std::size_t) {}), "import");
  std::vector<std::string> ids;
  for (const auto& file : files) ids.push_back(*or_stop(lib.asset_id_for_path(event, file), "photo id"));
  cloud::ReadOptions reading;
  reading.library_path = library_path;
  reading.vision = testsupport::small_models();
  testsupport::make_ready(vision::model_dir(library_path), reading.vision);

  const double before = decode_all(files);
  const auto answer = std::chrono::milliseconds(std::lround(2000 * before / double(files.size())));
  const double instant = read_all(lib, event, ids, reading, std::chrono::milliseconds(0));
  const double slow = read_all(lib, event, ids, reading, answer);
  const double after = decode_all(files);
  const double decode = (before + after) / 2;
  const double answers = double(answer.count()) * double(ids.size()) / 1000;

  std::printf("photos %zu of 6000x4000\n", ids.size());
  std::printf("full-size decode: %.3f s before, %.3f s after, mean %.3f s\n", before, after, decode);
  std::printf("reader, stub answering at once: %.3f s\n", instant);
  std::printf("reader, stub answering after %lld ms a photo: %.3f s against %.3f s of answers\n",
              static_cast<long long>(answer.count()), slow, answers);
  std::printf("model reader: instant %.2f x decode, slow %.2f x answer\n", instant / decode, slow / answers);
  return 0;
}
