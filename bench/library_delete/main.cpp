// Times the deletion of one event of 10,000 photos, each with a file, a thumbnail on disk, two
// readings (one superseding the other), an observation and a number. Prints the seconds last.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ids.h"
#include "library.h"

namespace {

namespace fs = std::filesystem;

// Each photo adds one asset, file, preview, observation and number row, two reading rows and one
// thumbnail file, so the event holds 10,000 thumbnails on disk.
constexpr int kPhotos = 10'000;

// mkdtemp fills in the XXXXXX; if it fails the path stays empty, which main checks, and the
// destructor then removes nothing.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vireta-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Binds, steps and resets one prepared statement, so the same statement can be run again for the
// next photo; the first failing stage's status is returned.
template <class... Args>
Status run(db::Stmt& stmt, const Args&... args) {
  if (auto bound = stmt.bind(args...); !bound) return bound;
  auto done = stmt.run();
  if (!done) return fail(done.error());
  return stmt.reset();
}

// Seven statements prepared once and reused for every photo within the single write transaction of
// build_event.
struct Inserts {
  db::Stmt asset, file, preview, reading, supersede, observation, number;
};

Result<Inserts> prepare_inserts(db::Connection& conn) {
  // The order of these statements must match the order of targets below, since both are walked by
  // the same index up to 7.
  const char* sql[] = {
      "INSERT INTO assets (id, event_id, content_hash, import_status, created_at) VALUES (?1, ?2, ?1, 'indexed', ?3)",
      "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) VALUES (?1, ?2, "
      "'original', ?3, 'present', ?4, '.jpg', 1000)",
      "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) VALUES (?1, ?2, 'thumb', "
      "?3, 400, 300, 'local_raster', ?4)",
      "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at) "
      "VALUES (?1, ?2, 'ocr', '5.3', 'motorcycle-v1', 'CONFIRMED', ?3)",
      "UPDATE recognition_results SET superseded_by = ?2 WHERE id = ?1",
      "INSERT INTO number_observations (id, result_id, raw_text, normalized_text, grouping_key, evidence_json, "
      "accepted) VALUES (?1, ?2, ?3, ?3, ?3, '{}', 1)",
      "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, result_id, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'ocr', 'confirmed', ?5, ?6)",
  };
  Inserts inserts;
  db::Stmt* targets[] = {&inserts.asset,     &inserts.file,        &inserts.preview, &inserts.reading,
                         &inserts.supersede, &inserts.observation, &inserts.number};
  for (int i = 0; i < 7; ++i) {
    auto stmt = conn.prepare(sql[i]);
    if (!stmt) return fail(stmt.error());
    *targets[i] = std::move(*stmt);
  }
  return inserts;
}

// The asset's content_hash is bound to its own id, so each asset gets a distinct hash.
Status add_photo(Inserts& in, const fs::path& thumbs, const std::string& event_id, int index) {
  auto now = library::utc_now();
  auto photo = ids::new_id();
  auto name = "IMG_" + std::to_string(index) + ".jpg";
  auto thumb = thumbs / (photo + ".jpg");
  std::ofstream(thumb) << "thumbnail";
  // Numbers repeat every 300 photos, so photos 5 and 305 both get "5".
  auto number = std::to_string(index % 300);
  auto first = ids::new_id();
  auto second = ids::new_id();
  // The array's braced initializers run in order, so the second reading exists before the first is
  // marked superseded by it; the observation and the number point at the second reading.
  Status steps[] = {
      run(in.asset, photo, event_id, now),
      run(in.file, ids::new_id(), photo, "/photos/" + name, name),
      run(in.preview, ids::new_id(), photo, thumb.string(), now),
      run(in.reading, first, photo, now),
      run(in.reading, second, photo, now),
      run(in.supersede, first, second),
      run(in.observation, ids::new_id(), second, number),
      run(in.number, ids::new_id(), photo, event_id, number, second, now),
  };
  // Every step has already run by now, and only the first failed status among them is returned.
  for (auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

// The event is created before the write transaction opens; the statements are prepared and all
// photos are inserted inside that transaction, which is committed once at the end.
Result<std::string> build_event(library::Library& lib) {
  auto event_id = lib.create_event("Benchmark", std::nullopt, std::nullopt, false);
  if (!event_id) return fail(event_id.error());
  auto txn = lib.conn().begin_write();
  if (!txn) return fail(txn.error());
  auto inserts = prepare_inserts(lib.conn());
  if (!inserts) return fail(inserts.error());
  for (int i = 0; i < kPhotos; ++i) {
    if (auto added = add_photo(*inserts, lib.thumbs_dir(), *event_id, i); !added) return fail(added.error());
  }
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  return event_id;
}

}  // namespace

int main() {
  TempFolder folder;
  if (folder.path.empty()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  auto lib = library::Library::open(folder.path / "library.sqlite");
  if (!lib) {
    std::fprintf(stderr, "open: %s\n", lib.error().display().c_str());
    return 1;
  }
  auto event_id = build_event(*lib);
  if (!event_id) {
    std::fprintf(stderr, "build: %s\n", event_id.error().display().c_str());
    return 1;
  }

  // Only delete_event is timed; building the event and writing the thumbnails are left out of the
  // seconds.
  auto start = std::chrono::steady_clock::now();
  auto deleted = lib->delete_event(*event_id);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!deleted) {
    std::fprintf(stderr, "delete_event: %s\n", deleted.error().display().c_str());
    return 1;
  }
  std::printf("delete_event of %d photos (rows and thumbnails), seconds:\n%.3f\n", kPhotos, elapsed.count());
  return 0;
}
