// The reading job beside the OCR reader alone: the same imported photos read by the OCR reader one
// after another, then by the whole reading run (lock test, readable image, event rules, reader,
// one store transaction per photo, re-check queue, look-alike review) with one worker and with
// the default of one worker per core.
//
//   bench_reading_job [--photos N] [--per-category N] [--seed S] [--workers N] [--megapixels M]
//
// The photos: N (20) camera-sized 3000 x 2000 photographs (M megapixels in the camera's 3:2 shape
// with --megapixels) of the mate-backgrounds package with a painted plate each (real scenes give
// the plate finder many bright areas), and the plate fixtures (`--per-category` of each kind).
// The three lines before the last tell how busy the workers kept the OCR program and the cores,
// the most this machine gains from reading N photos at once, and the longest single OCR run of
// these photos, which no number of workers shortens; the last reads "sequential S s, job 1 worker
// J1 s, job N workers JN s, speed-up X".

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud.h"
#include "fixtures_plates.h"
#include "image.h"
#include "library.h"
#include "pool.h"
#include "recognize.h"
#include "thumbs.h"

namespace {

struct Options {
  std::uint32_t photos = 20;
  std::uint32_t per_category = 2;
  std::uint32_t seed = 2026;
  unsigned workers = 0;
  std::optional<double> megapixels;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_reading_job [--photos N] [--per-category N] [--seed S] [--workers N] [--megapixels M]\n");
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
    else if (name == "--megapixels")
      options.megapixels = std::max(1u, number_arg(argv[i + 1]));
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

// Camera-sized photographs, each with one painted plate or bib.
void write_real_photos(const std::filesystem::path& folder, std::uint32_t count, std::uint32_t seed,
                       std::optional<double> megapixels) {
  std::filesystem::create_directories(folder);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto spec = fixtures::random_plate_photo(
        i % 2 == 0 ? fixtures::PlateCategory::Moto : fixtures::PlateCategory::Running, seed + i);
    spec.width = 3000;
    spec.height = 2000;
    spec.crop_share = 1;
    spec.crop_x = 0;
    spec.crop_y = 0;
    if (megapixels) spec = fixtures::at_megapixels(std::move(spec), *megapixels);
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
    const auto path = or_exit(lib.readable_image(id, library::ImageUse::ReadNumbers), "readable image");
    (void)recognize::read_file(path, rules);
  }
  return seconds_since(start);
}

// A file of /proc read whole; empty when the process has gone meanwhile.
std::string proc_text(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  ::close(fd);
  return text;
}

// A field given in kB by a file of /proc, in MB; 0 when missing.
double field_mb(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr) / 1024.0;
}

double resident_mb() { return field_mb(proc_text("/proc/self/status"), "VmRSS:"); }

// What the job process and its OCR children hold, and how many children run, sampled from /proc
// while a run goes. A child's own rusage cannot tell: a spawned child starts in its parent's
// memory, so its peak includes the parent's.
class TreeWatch {
 public:
  TreeWatch() : sampler_([this](std::stop_token stop) { sample_until(stop); }) {}
  ~TreeWatch() { stop(); }

  void stop() {
    if (!sampler_.joinable()) return;
    sampler_.request_stop();
    sampler_.join();
  }

  double own_peak_mb = 0;       // the job process
  double children_peak_mb = 0;  // its OCR children together
  double total_peak_mb = 0;     // both at one moment
  double largest_child_mb = 0;  // one child's own peak, its shared pages included
  std::size_t most_children = 0;

  double mean_children() const { return samples_ == 0 ? 0 : double(children_sampled_) / double(samples_); }

 private:
  static std::string name_of(const std::string& status) {
    const auto at = status.find("Name:\t");
    return at == std::string::npos ? std::string() : status.substr(at + 6, status.find('\n', at) - at - 6);
  }

  static bool child_of(const std::filesystem::path& proc, pid_t parent) {
    const std::string stat = proc_text(proc / "stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    return std::sscanf(stat.c_str() + after_name + 1, " %c %d", &state, &ppid) == 2 && ppid == parent;
  }

  void sample_until(std::stop_token stop) {
    const pid_t self = ::getpid();
    const std::string own_name = name_of(proc_text("/proc/self/status"));
    while (!stop.stop_requested()) {
      const double own = resident_mb();
      double children = 0;
      double file_pages = 0;
      std::size_t count = 0;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!child_of(entry.path(), self)) continue;
        const std::string status = proc_text(entry.path() / "status");
        // Until it runs the program, a spawned child still shares the job process's memory.
        if (name_of(status) == own_name) continue;
        // A child's own pages add up; its file pages, the OCR program's code and libraries, are the
        // same in every child and count once, as the machine holds them.
        const double own_pages = field_mb(status, "RssAnon:") + field_mb(status, "RssShmem:");
        if (own_pages == 0) continue;  // gone meanwhile
        children += own_pages;
        file_pages = std::max(file_pages, field_mb(status, "RssFile:"));
        ++count;
        largest_child_mb = std::max(largest_child_mb, field_mb(status, "VmHWM:"));
      }
      children += file_pages;
      own_peak_mb = std::max(own_peak_mb, own);
      children_peak_mb = std::max(children_peak_mb, children);
      total_peak_mb = std::max(total_peak_mb, own + children);
      most_children = std::max(most_children, count);
      children_sampled_ += count;
      ++samples_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::size_t children_sampled_ = 0;
  std::size_t samples_ = 0;
  std::jthread sampler_;
};

// How much faster this machine reads when `copies` OCR reads of one camera-sized photo run at once
// than when they run one after another: the most any number of workers can gain here, since the
// cores share caches, memory and, on a virtual machine, the host's.
double machine_ceiling(library::Library& lib, const std::string& event_id, const std::vector<std::string>& ids,
                       unsigned copies) {
  const auto rules = or_exit(lib.event_rules(event_id), "event rules");
  std::filesystem::path photo;
  for (const auto& id : ids) {
    photo = or_exit(lib.readable_image(id, library::ImageUse::ReadNumbers), "readable image");
    if (photo.filename().string().starts_with("real-")) break;
  }
  auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < copies; ++i) (void)recognize::read_file(photo, rules);
  const double one_after_another = seconds_since(start);
  start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> readers;
    for (unsigned i = 0; i < copies; ++i) readers.emplace_back([&] { (void)recognize::read_file(photo, rules); });
  }
  return one_after_another / seconds_since(start);
}

struct LongestRun {
  double seconds = 0;
  std::string photo;
};

// The image a reading's whole-photo passes read: the photo upright, within the reading's side.
std::vector<std::uint8_t> pass_image(const std::filesystem::path& path) {
  const std::uint32_t side = recognize::ReadingLimits{}.photo_side;
  auto opened = or_exit(thumbs::open_oriented_reduced(path, side), "decode");
  return or_exit(image::encode_png(image::resize_to_fit(opened.image, std::min(side, opened.image.width),
                                                        std::min(side, opened.image.height)),
                                   image::PngWriting::Fast),
                 "encode");
}

// The longest run of the OCR program among the photos' block passes, each timed alone: on a busy
// scene that pass takes several times as long as any other run of its photo. One run is never
// split, so the job cannot end before its longest run has run.
LongestRun longest_block_pass(library::Library& lib, const std::vector<std::string>& ids) {
  constexpr unsigned block_pass_mode = 6;
  LongestRun longest;
  for (const auto& id : ids) {
    const auto path = or_exit(lib.readable_image(id, library::ImageUse::ReadNumbers), "readable image");
    const auto image = pass_image(path);
    const auto start = std::chrono::steady_clock::now();
    (void)recognize::tesseract_words(image, block_pass_mode);
    const double seconds = seconds_since(start);
    if (seconds > longest.seconds) longest = {seconds, path.filename().string()};
  }
  return longest;
}

// CPU seconds used so far by this process (all its threads) and by its ended children.
struct CpuUse {
  double own = 0;
  double children = 0;
};

CpuUse cpu_use() {
  const auto seconds = [](const rusage& use) {
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  };
  rusage own{}, children{};
  ::getrusage(RUSAGE_SELF, &own);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(own), seconds(children)};
}

double job(library::Library& lib, const std::string& event_id, const std::vector<std::string>& ids, unsigned workers,
           std::uint64_t& errors) {
  cloud::ReadOptions options;
  options.workers = workers;
  const auto start = std::chrono::steady_clock::now();
  const auto report = or_exit(cloud::read_photos(
                                  lib, event_id, ids, std::nullopt, [](std::uint64_t, std::uint64_t) {}, options),
                              "run");
  errors = report.errors;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const unsigned workers = options.workers == 0 ? pool::Pool::default_size() : options.workers;
  const auto folder = std::filesystem::temp_directory_path() / ("vireta-bench-job-" + std::to_string(::getpid()));
  write_real_photos(folder / "photos" / "real", options.photos, options.seed, options.megapixels);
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
  TreeWatch memory;
  const CpuUse cpu_before = cpu_use();
  const double many = job(lib, event_id, ids, workers, errors_many);
  const CpuUse cpu_after = cpu_use();
  memory.stop();
  const double ceiling = machine_ceiling(lib, event_id, ids, workers);
  const LongestRun longest = longest_block_pass(lib, ids);

  const double photos = double(ids.size());
  std::printf("photos %zu (%u camera-sized, %zu fixtures), errors %llu with 1 worker, %llu with %u\n", ids.size(),
              options.photos, ids.size() - options.photos, static_cast<unsigned long long>(errors_one),
              static_cast<unsigned long long>(errors_many), workers);
  std::printf("per photo: sequential %.3f s, job 1 worker %.3f s, job %u workers %.3f s\n", sequential / photos,
              one / photos, workers, many / photos);
  std::printf(
      "peak memory with %u workers: job process %.0f MB (%.0f MB above its start), OCR children %.0f MB "
      "(at most %zu at once, largest %.0f MB), together %.0f MB (%.0f MB above the start); per worker %.0f MB\n",
      workers, memory.own_peak_mb, memory.own_peak_mb - before_job, memory.children_peak_mb, memory.most_children,
      memory.largest_child_mb, memory.total_peak_mb, memory.total_peak_mb - before_job,
      (memory.total_peak_mb - before_job) / double(workers));
  std::printf(
      "OCR children running with %u workers: %.1f on average; %u reads of one photo at once: %.2f times as "
      "fast as one after another\n",
      workers, memory.mean_children(), workers, ceiling);
  std::printf(
      "longest single OCR run: the block pass of %s, %.1f s alone; no number of workers ends the job sooner "
      "(speed-up at most %.2f)\n",
      longest.photo.c_str(), longest.seconds, sequential / longest.seconds);
  std::printf("cores busy with %u workers: %.1f (job process %.1f, OCR children %.1f)\n", workers,
              (cpu_after.own - cpu_before.own + cpu_after.children - cpu_before.children) / many,
              (cpu_after.own - cpu_before.own) / many, (cpu_after.children - cpu_before.children) / many);
  std::printf("sequential %.1f s, job 1 worker %.1f s, job %u workers %.1f s, speed-up %.2f\n", sequential, one,
              workers, many, sequential / many);
  std::filesystem::remove_all(folder);
  return 0;
}
