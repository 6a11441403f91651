// The event listings' answer times over HTTP against the server in this process, on a library of
// 20 events of 1,000 photos and one event of 10,000 photos, with files, thumbnails, readings,
// confirmed and review numbers, riders, hidden and hand-locked photos.
//
//   bench_listing
//
// Prints the median of 30 requests each (after 3 warm-ups), with its target and their ratio:
//   events N ms   GET /api/events (target 150 ms)
//   assets N ms   GET /api/assets of the 10,000-photo event (target 300 ms)
//   events after 30 re-reads N ms   the same list once every read photo of the big event has been
//                                   read 30 more times (300,000 readings; target: within 1.5x of events)
//   rider_assets X ms assets Y ms ratio Z   the big event's listing while the rider screen is locked
//                                   on it, beside its unlocked listing (target ratio 1.0 or less)

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "ids.h"
#include "library.h"
#include "serve/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSmallEvents = 20;
constexpr int kSmallPhotos = 1'000;
constexpr int kBigPhotos = 10'000;
constexpr int kRiders = 300;
constexpr int kWarmups = 3;
constexpr int kRequests = 30;
constexpr int kRereads = 30;

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "bench_listing: %s\n", text.c_str());
  std::exit(1);
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vireta-bench-listing-XXXXXX").string();
    if (!mkdtemp(pattern.data())) stop("cannot make a temporary folder");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

template <class... Args>
void run(db::Connection& conn, const char* sql, const Args&... args) {
  auto done = conn.execute(sql, args...);
  if (!done) stop(done.error().display());
}

// Photo i of an event: every tenth unread, most of the rest read with a number, some for review.
void add_photo(library::Library& lib, const std::string& event, int i) {
  auto id = ids::new_id();
  auto now = library::utc_now();
  auto& conn = lib.conn();
  run(conn,
      "INSERT INTO assets (id, event_id, content_hash, import_status, created_at, hidden, manual_lock) VALUES (?1, ?2, "
      "?1, 'indexed', ?3, ?4, ?5)",
      id, event, now, i % 50 == 7 ? 1 : 0, i % 40 == 3 ? 1 : 0);
  auto name = "IMG_" + std::to_string(i);
  run(conn,
      "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) VALUES (?1, ?2, "
      "'original', ?3, 'present', ?4, '.CR3', 25000000)",
      ids::new_id(), id, "/photos/" + event + "/" + name + ".CR3", name + ".CR3");
  run(conn,
      "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) VALUES (?1, ?2, "
      "'sibling', ?3, 'present', ?4, '.jpg', 9000000)",
      ids::new_id(), id, "/photos/" + event + "/" + name + ".jpg", name + ".jpg");
  run(conn,
      "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) VALUES (?1, ?2, 'thumb', "
      "?3, 512, 341, 'raw_embedded', ?4)",
      ids::new_id(), id, (lib.thumbs_dir() / (id + ".jpg")).string(), now);
  if (i % 10 == 0) return;
  auto result = ids::new_id();
  const char* status = i % 10 == 1 ? "REVIEW_REQUIRED" : i % 10 == 2 ? "UNKNOWN" : "CONFIRMED";
  run(conn,
      "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at) "
      "VALUES (?1, ?2, 'basic', '1', '1', ?3, ?4)",
      result, id, status, now);
  if (i % 10 == 2) return;
  auto number = std::to_string(1 + i * 7 % kRiders);
  run(conn,
      "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, result_id, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'auto_local', ?5, ?6, ?7)",
      ids::new_id(), id, event, number, i % 10 == 1 ? "review" : "confirmed", result, now);
  if (i % 10 == 1) {
    run(conn,
        "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, "
        "'pending_authorization', "
        "?3, ?3)",
        ids::new_id(), id, now);
  }
}

std::string add_event(library::Library& lib, const std::string& name, int photos) {
  auto event = lib.create_event(name, std::nullopt, std::nullopt, false);
  if (!event) stop(event.error().display());
  auto txn = lib.conn().begin_write();
  if (!txn) stop(txn.error().display());
  for (int i = 0; i < photos; ++i) add_photo(lib, *event, i);
  for (int r = 1; r <= kRiders; r += 2) {
    run(lib.conn(), "INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES (?1, ?2, ?3, 'Team', 'MX1')",
        *event, std::to_string(r), "Pilota " + std::to_string(r));
  }
  if (auto committed = txn->commit(); !committed) stop(committed.error().display());
  return *event;
}

// Every read photo of the event read again kRereads times with the same outcome, each new reading
// superseding the one before, as "Rileggi tutte" leaves them: the event list must not change.
void reread_event(library::Library& lib, const std::string& event) {
  auto txn = lib.conn().begin_write();
  if (!txn) stop(txn.error().display());
  std::vector<std::pair<std::string, std::string>> latest;  // photo, status
  auto listed = db::for_each_checked_row(
      lib.conn(),
      "SELECT r.asset_id, r.status FROM recognition_results r JOIN assets a ON a.id = r.asset_id WHERE a.event_id = ?1",
      [&](const db::Row& row) -> Status {
        latest.emplace_back(row.text(0), row.text(1));
        return {};
      },
      event);
  if (!listed) stop(listed.error().display());
  auto now = library::utc_now();
  for (int round = 0; round < kRereads; ++round) {
    for (const auto& [photo, status] : latest) {
      auto id = ids::new_id();
      run(lib.conn(),
          "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at) "
          "VALUES (?1, ?2, 'basic', '1', '1', ?3, ?4)",
          id, photo, status, now);
      run(lib.conn(),
          "UPDATE recognition_results SET superseded_by = ?1 WHERE asset_id = ?2 AND superseded_by IS NULL AND id != "
          "?1",
          id, photo);
    }
  }
  if (auto committed = txn->commit(); !committed) stop(committed.error().display());
}

std::string answer_of(httplib::Client& client, const httplib::Headers& headers, const std::string& target) {
  auto answer = client.Get(target, headers);
  if (!answer || answer->status != 200) stop("GET " + target + " failed" + (answer ? ": " + answer->body : ""));
  return answer->body;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median_ms(httplib::Client& client, const httplib::Headers& headers, const std::string& target) {
  std::vector<double> times;
  for (int i = 0; i < kWarmups + kRequests; ++i) {
    auto start = Clock::now();
    auto answer = client.Get(target, headers);
    auto elapsed = Clock::now() - start;
    if (!answer || answer->status != 200) stop("GET " + target + " failed");
    if (i >= kWarmups) times.push_back(ms(elapsed));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string page_token(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  std::smatch m;
  static const std::regex meta(R"re(<meta name="vireta-token" content="([0-9a-f]{32})">)re");
  if (!page || page->status != 200 || !std::regex_search(page->body, m, meta)) stop("no token in the page");
  return m[1].str();
}

// The event's listing while the rider screen is locked on it; the lock is set and lifted in this
// process, as a start and stop would between requests.
double locked_listing_ms(serve::Guard& guard, httplib::Client& client, const httplib::Headers& headers,
                         const std::string& event) {
  {
    std::lock_guard held(guard.rider_mutex);
    guard.rider = serve::RiderLock{event, ids::new_token(), {}, std::nullopt, 0};
  }
  auto target = "/api/assets?event=" + event;
  if (answer_of(client, headers, target).find(R"("rider":true)") == std::string::npos) stop("no rider listing");
  double ms = median_ms(client, headers, target);
  std::lock_guard held(guard.rider_mutex);
  guard.rider.reset();
  return ms;
}

}  // namespace

int main() {
  TempFolder work;
  auto library_path = work.path / "library.sqlite";
  std::string big;
  {
    auto lib = library::Library::open(library_path);
    if (!lib) stop(lib.error().display());
    for (int e = 0; e < kSmallEvents; ++e) add_event(*lib, "Gara " + std::to_string(e), kSmallPhotos);
    big = add_event(*lib, "Campionato", kBigPhotos);
  }
  auto state = serve::bind(library_path, "127.0.0.1:0");
  if (!state) stop(state.error().display());
  auto port = state->guard->port;
  auto guard = state->guard;
  if (auto page = serve::run_background(std::move(*state)); !page) stop(page.error().display());

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  // On a loaded machine one answer can take longer than the client's default wait.
  client.set_read_timeout(120, 0);
  const httplib::Headers headers{{"X-Vireta-Token", page_token(port)}};
  double events = median_ms(client, headers, "/api/events");
  double assets = median_ms(client, headers, "/api/assets?event=" + big);
  double rider_assets = locked_listing_ms(*guard, client, headers, big);
  std::printf("events %.1f ms target 150 ratio %.3f\n", events, events / 150.0);
  std::printf("assets %.1f ms target 300 ratio %.3f\n", assets, assets / 300.0);
  std::fflush(stdout);

  auto before = answer_of(client, headers, "/api/events");
  {
    auto lib = library::Library::open(library_path);
    if (!lib) stop(lib.error().display());
    reread_event(*lib, big);
  }
  if (answer_of(client, headers, "/api/events") != before) stop("the event list changed after the re-reads");
  double reread = median_ms(client, headers, "/api/events");
  std::printf("events after %d re-reads %.1f ms target %.1f ratio %.3f\n", kRereads, reread, events * 1.5,
              reread / events);
  std::printf("rider_assets %.1f ms assets %.1f ms ratio %.3f\n", rider_assets, assets, rider_assets / assets);
  std::fflush(stdout);
  // The server's threads run until the process ends, so nothing may be destroyed under them.
  std::error_code ignored;
  fs::remove_all(work.path, ignored);
  std::_Exit(0);
}
