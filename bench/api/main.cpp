// The local API's answer times, measured from a second process against the devserver program
// on a library of 5,000 photos whose 512-pixel thumbnails were made from the photographs of the
// mate-backgrounds package.
//
//   bench_api [--devserver PATH]
//
// Prints one line per figure: the measured value, the target, and their ratio.
//   GET /api/job while idle: median and p99 over 2,000 requests (target p99 under 5 ms).
//   GET /thumbs/{id} of cached thumbnails: 500 requests, answers per second (target 2,000), on
//   one connection, then on six at once as the page's grid loads them.
//   The same thumbnails on one connection while the rider screen is locked, where each request
//   also checks the photo's number and event, beside the unlocked figure (target ratio 0.8 or more).

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ids.h"
#include "library.h"
#include "thumbs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 5'000;
constexpr int kJobRequests = 2'000;
constexpr int kThumbRequests = 500;
constexpr int kSourceThumbnails = 8;
const fs::path kPhotoRoot = "/usr/share/backgrounds/mate";

// std::exit does not unwind the stack, so a TempFolder or Devserver living in main is not
// destroyed when a failure stops the run here.
[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "bench_api: %s\n", text.c_str());
  std::exit(1);
}

// mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
// passed by data(). The destructor removes the whole tree and ignores any error.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vireta-bench-api-XXXXXX").string();
    if (!mkdtemp(pattern.data())) stop("cannot make a temporary folder");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A few real thumbnails, made the way the import makes them.
std::vector<fs::path> source_thumbnails(const fs::path& folder) {
  std::vector<fs::path> photos;
  std::error_code ec;
  // Using the error_code form, a missing kPhotoRoot ends the loop without throwing, and the
  // empty-list stop below reports it instead.
  for (fs::recursive_directory_iterator it(kPhotoRoot, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jpg") photos.push_back(it->path());
  }
  // Sorting makes the chosen photos the same on every run, whatever order the directory walk
  // returns.
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) stop("no photographs under " + kPhotoRoot.string() + " (install mate-backgrounds)");
  fs::create_directories(folder);
  std::vector<fs::path> made;
  for (const auto& photo : photos) {
    // Only successes count toward kSourceThumbnails. A photo that write_thumbnail rejects is
    // skipped, so the outputs stay numbered source-0, source-1 and so on without gaps.
    if (made.size() == kSourceThumbnails) break;
    auto out = folder / ("source-" + std::to_string(made.size()) + ".jpg");
    if (thumbs::write_thumbnail(photo, out)) made.push_back(out);
  }
  if (made.empty()) stop("no thumbnail could be made");
  return made;
}

// Executes one statement with its bound arguments and ends the program on any database error.
template <class... Args>
void run(db::Connection& conn, const char* sql, const Args&... args) {
  auto done = conn.execute(sql, args...);
  if (!done) stop(done.error().display());
}

struct BenchLibrary {
  std::string event;
  std::vector<std::string> photo_ids;
};

// One event of 5,000 photos, each with a file row, a confirmed number and a thumbnail file of its own.
BenchLibrary build_library(const fs::path& library_path, const fs::path& work) {
  // The sources go under work/sources, beside the data folder rather than inside it.
  auto sources = source_thumbnails(work / "sources");
  auto lib = library::Library::open(library_path);
  if (!lib) stop(lib.error().display());
  auto event = lib->create_event("Benchmark", std::nullopt, std::nullopt, false);
  if (!event) stop(event.error().display());
  // All 20,000 inserts share this one write transaction, which is committed after the loop.
  auto txn = lib->conn().begin_write();
  if (!txn) stop(txn.error().display());
  std::vector<std::string> photo_ids;
  for (int i = 0; i < kPhotos; ++i) {
    auto id = ids::new_id();
    auto now = library::utc_now();
    auto thumb = lib->thumbs_dir() / (id + ".jpg");
    // Every photo gets its own copy of a source thumbnail, so the devserver reads 5,000 distinct
    // files. With 8 sources, photo 9 copies source-1.
    fs::copy_file(sources[i % sources.size()], thumb);
    auto name = "IMG_" + std::to_string(i) + ".jpg";
    // content_hash binds ?1, the asset id, so no two assets share a hash.
    run(lib->conn(),
        "INSERT INTO assets (id, event_id, content_hash, import_status, created_at) VALUES (?1, ?2, ?1, 'indexed', "
        "?3)",
        id, *event, now);
    run(lib->conn(),
        "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) VALUES (?1, ?2, "
        "'original', ?3, 'present', ?4, '.jpg', 1000)",
        ids::new_id(), id, "/photos/" + name, name);
    // Width and height are written as 512 x 341 for every preview, whatever the copied source's
    // real size.
    run(lib->conn(),
        "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) VALUES (?1, ?2, 'thumb', "
        "?3, 512, 341, 'local_raster', ?4)",
        ids::new_id(), id, thumb.string(), now);
    // Numbers cycle from 1 to 300: photo 0 gets "1", photo 299 gets "300" and photo 300 gets "1"
    // again. Each number therefore belongs to 16 or 17 photos.
    auto number = std::to_string(1 + i % 300);
    run(lib->conn(),
        "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
        "locked_manual, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'manual', 'confirmed', 1, ?5)",
        ids::new_id(), id, *event, number, now);
    photo_ids.push_back(id);
  }
  if (auto committed = txn->commit(); !committed) stop(committed.error().display());
  return {*event, std::move(photo_ids)};
}

// A pid of 0 means nothing was spawned. Otherwise the destructor kills the child with SIGKILL and
// waits for it so that no zombie remains.
struct Devserver {
  pid_t pid = 0;
  std::uint16_t port = 0;
  ~Devserver() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// The child's stdout is the pipe's write end. The parent closes its own copy, so the read loop
// sees end of file if the child exits before printing a newline.
void start_devserver(Devserver& server, const fs::path& program, const fs::path& data) {
  int out[2];
  if (::pipe(out) != 0) stop("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child must not keep the read end open, so it is closed in the child only.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program_text = program.string();
  std::string data_text = data.string();
  // The devserver gets one argument, the data folder that holds library.sqlite.
  char* argv[] = {program_text.data(), data_text.data(), nullptr};
  int spawned = ::posix_spawn(&server.pid, program_text.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) stop(program_text + ": cannot start");
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) stop("no address line: " + line);
  server.port = static_cast<std::uint16_t>(std::stoul(m[1]));
}

// The token comes from a meta tag in the page at "/", fetched without a token. Later requests send
// it as X-Vireta-Token.
std::string page_token(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  std::smatch m;
  static const std::regex meta(R"re(<meta name="vireta-token" content="([0-9a-f]{32})">)re");
  if (!page || page->status != 200 || !std::regex_search(page->body, m, meta)) stop("no token in the page");
  return m[1].str();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the values by copy, so the caller's order is kept, and rounds to the nearest rank. For
// 2,000 values, p 0.99 gives 0.99 x 1999 + 0.5 = 1979.51, which is index 1979. p 0.5 gives index
// 1000.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void time_job_status(std::uint16_t port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  const httplib::Headers headers{{"X-Vireta-Token", token}};
  std::vector<double> times;
  times.reserve(kJobRequests);
  // The first 50 answers are discarded, so exactly kJobRequests timings remain.
  for (int i = 0; i < kJobRequests + 50; ++i) {
    auto start = Clock::now();
    auto answer = client.Get("/api/job", headers);
    auto elapsed = Clock::now() - start;
    if (!answer || answer->status != 200) stop("GET /api/job failed");
    if (i >= 50) times.push_back(ms(elapsed));  // the first requests warm the connection and caches
  }
  double median = percentile(times, 0.5);
  double p99 = percentile(times, 0.99);
  std::printf("api_job_idle_median_ms %.3f\n", median);
  // The ratio is p99 over the 5 ms target, so a value below 1 meets it.
  std::printf("api_job_idle_p99_ms %.3f target 5.000 ratio %.3f\n", p99, p99 / 5.0);
}

// Thumbnails answered per second on one connection.
double thumbnails_per_second(std::uint16_t port, const std::vector<std::string>& photo_ids, const std::string& token,
                             std::size_t& mean_bytes) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  const httplib::Headers headers{{"X-Vireta-Token", token}};
  std::size_t bytes = 0;
  auto fetch = [&](int i) {
    // The stride of 7 keeps all 500 requests on different photos: i x 7 stays below 3,500, which
    // never reaches 5,000.
    auto answer = client.Get("/thumbs/" + photo_ids[static_cast<std::size_t>(i) * 7 % photo_ids.size()], headers);
    if (!answer || answer->status != 200 || answer->get_header_value("Content-Type") != "image/jpeg") {
      stop("GET /thumbs/ failed");
    }
    bytes += answer->body.size();
  };
  // This first pass is not timed. bytes is reset afterwards, so the mean covers only the timed
  // pass.
  for (int i = 0; i < kThumbRequests; ++i) fetch(i);  // every file read once: the page cache holds them
  bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < kThumbRequests; ++i) fetch(i);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Integer division, so the mean is truncated to whole bytes.
  mean_bytes = bytes / kThumbRequests;
  return kThumbRequests / seconds;
}

void time_thumbnails(std::uint16_t port, const std::vector<std::string>& photo_ids, const std::string& token) {
  std::size_t mean_bytes = 0;
  double per_second = thumbnails_per_second(port, photo_ids, token, mean_bytes);
  std::printf("thumbs_cached_per_second %.0f target 2000 ratio %.2f (mean %.1f KiB per thumbnail)\n", per_second,
              per_second / 2000.0, static_cast<double>(mean_bytes) / 1024.0);
}

// The same thumbnails with the rider screen locked on the event and without, in turns, through the
// lock's own routes; the best round of each, so a passing load on the machine favours neither.
void time_locked_thumbnails(std::uint16_t port, const BenchLibrary& library, const std::string& token) {
  constexpr int kRounds = 3;
  httplib::Client client("127.0.0.1", port);
  const httplib::Headers headers{{"X-Vireta-Token", token}};
  // Posts a JSON body with the token, and any answer other than 200 ends the run.
  auto lock = [&](const char* route, const std::string& body) {
    auto answer = client.Post(route, headers, body, "application/json");
    if (!answer || answer->status != 200) stop(std::string("POST ") + route + " failed");
  };
  double unlocked = 0;
  double locked = 0;
  std::size_t mean_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    // mean_bytes is overwritten by each call and not printed by this figure.
    unlocked = std::max(unlocked, thumbnails_per_second(port, library.photo_ids, token, mean_bytes));
    // Each round measures unlocked first, then locked, and unlocks again with the same pin. Every
    // round therefore starts unlocked, and the server is left unlocked.
    lock("/api/rider/start", R"({"event_id":")" + library.event + R"(","pin":"1234"})");
    locked = std::max(locked, thumbnails_per_second(port, library.photo_ids, token, mean_bytes));
    lock("/api/rider/stop", R"({"pin":"1234"})");
  }
  std::printf("thumbs_locked_per_second %.0f unlocked %.0f ratio %.2f (target 0.80 or more)\n", locked, unlocked,
              locked / unlocked);
}

// As the page loads a grid: six connections at once, the requests shared between them.
void time_thumbnails_in_parallel(std::uint16_t port, const std::vector<std::string>& photo_ids) {
  constexpr int kConnections = 6;
  // The shared counter hands out each request index once. The six workers split the 500 requests
  // unevenly, in whatever order they win them.
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  // The clock starts before the threads exist, so thread start-up and connecting are part of the
  // figure.
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kConnections; ++w) {
    workers.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      for (int i = next++; i < kThumbRequests; i = next++) {
        // No X-Vireta-Token header is sent, so the 200 check expects thumbnails without it.
        // Because 11 and 5,000 share no factor, i x 11 mod 5,000 differs for every i: i = 455
        // gives 5, not a repeat.
        auto answer = client.Get("/thumbs/" + photo_ids[static_cast<std::size_t>(i) * 11 % photo_ids.size()]);
        // A failure is only recorded here. Workers keep going, and the run stops after all have
        // joined.
        if (!answer || answer->status != 200) failed = true;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (failed) stop("GET /thumbs/ failed");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double per_second = kThumbRequests / seconds;
  std::printf("thumbs_cached_6_connections_per_second %.0f target 2000 ratio %.2f\n", per_second, per_second / 2000.0);
}

// Resolves this program through /proc/self/exe and falls back to argv0 made absolute. It then
// looks two levels up: /build/bench/bench_api gives /build/vireta-devserver.
fs::path default_devserver(const char* argv0) {
  std::error_code ec;
  auto self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0);
  return self.parent_path().parent_path() / "vireta-devserver";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path devserver = default_devserver(argv[0]);
  // Only two forms are accepted: no arguments, or exactly --devserver PATH.
  if (argc == 3 && std::string_view(argv[1]) == "--devserver") {
    devserver = argv[2];
  } else if (argc != 1) {
    stop("usage: bench_api [--devserver PATH]");
  }
  TempFolder work;
  auto data = work.path / "data";
  fs::create_directories(data);
  // The library is fully built and committed before the devserver starts.
  auto library = build_library(data / "library.sqlite", work.path);
  const auto& photo_ids = library.photo_ids;

  // Declared after work, so on a normal return the devserver is killed and reaped before the
  // temporary folder is removed.
  Devserver server;
  start_devserver(server, devserver, data);
  auto token = page_token(server.port);
  std::printf("library of %d photos, devserver on 127.0.0.1:%u\n", kPhotos, server.port);
  // The locked figure runs last, so the earlier figures are taken with the rider screen unlocked.
  // Their requests also leave the thumbnails already read.
  time_job_status(server.port, token);
  time_thumbnails(server.port, photo_ids, token);
  time_thumbnails_in_parallel(server.port, photo_ids);
  time_locked_thumbnails(server.port, library, token);
  return 0;
}
