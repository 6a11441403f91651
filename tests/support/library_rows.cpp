/*
 * Writes rows straight into a library's tables through its connection, each helper one INSERT with
 * numbered placeholders. Row ids not passed in come from ids::new_id and times from ids::utc_now,
 * and the other columns are fixed to values that make the row a present original file, an indexed
 * photo, a thumbnail, a number or a recognition result.
 */
#include "support/library_rows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ids.h"

namespace testsupport {
namespace {

template <class... Args>
void run(library::Library& lib, const char* sql, const Args&... args) {
  // The arguments bind to ?1, ?2 and on in order; a placeholder used twice, such as ?1 in the
  // event insert, takes the same value both times.
  auto changed = lib.conn().execute(sql, args...);
  // ASSERT_TRUE returns only from this helper, so the test function that called it keeps running
  // after a failed insert.
  ASSERT_TRUE(changed) << sql << ": " << changed.error().display();
}

}  // namespace

void insert_event(library::Library& lib, const std::string& event_id) {
  // The event's id doubles as its name, and created_at equals updated_at.
  run(lib,
      "INSERT INTO events (id, name, sport, config_json, created_at, updated_at) "
      "VALUES (?1, ?1, 'motorcycle', '{\"collapse_leading_zeros\":false}', ?2, ?2)",
      event_id, ids::utc_now());
}

void insert_asset(library::Library& lib, const std::string& event_id, const std::string& asset_id) {
  // Using the id as content hash gives each asset a hash of its own.
  run(lib,
      "INSERT INTO assets (id, event_id, content_hash, import_status, created_at) VALUES (?1, ?2, ?1, 'indexed', ?3)",
      asset_id, event_id, ids::utc_now());
}

void insert_file(library::Library& lib, const std::string& asset_id, const std::string& path,
                 std::optional<std::int64_t> byte_size) {
  // Filename and extension come from the path: /cards/a.JPG gives a.JPG and .JPG, the dot kept.
  std::filesystem::path p(path);
  run(lib,
      "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) "
      "VALUES (?1, ?2, 'original', ?3, 'present', ?4, ?5, ?6)",
      ids::new_id(), asset_id, path, p.filename().string(), p.extension().string(), byte_size);
}

// Every thumbnail is recorded as 512 by 341 from a local raster, whatever the file at path holds.
void insert_thumb(library::Library& lib, const std::string& asset_id, const std::string& path) {
  run(lib,
      "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) "
      "VALUES (?1, ?2, 'thumb', ?3, 512, 341, 'local_raster', ?4)",
      ids::new_id(), asset_id, path, ids::utc_now());
}

void insert_number(library::Library& lib, const std::string& event_id, const std::string& asset_id,
                   const std::string& display_number, const std::string& state) {
  // The grouping key is the display number itself and the origin is ocr; insert_keyed_number sets
  // both apart.
  run(lib,
      "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?4, 'ocr', ?5, ?6)",
      ids::new_id(), asset_id, event_id, display_number, state, ids::utc_now());
}

void insert_reading(library::Library& lib, const std::string& asset_id, const std::string& status,
                    const std::string& engine) {
  // Engine and policy versions are fixed at '1'.
  run(lib,
      "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at) "
      "VALUES (?1, ?2, ?3, '1', '1', ?4, ?5)",
      ids::new_id(), asset_id, engine, status, ids::utc_now());
}

void insert_keyed_number(library::Library& lib, const std::string& event_id, const std::string& asset_id,
                         const std::string& display_number, const std::string& grouping_key, const std::string& state,
                         const std::string& origin) {
  run(lib,
      "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      ids::new_id(), asset_id, event_id, display_number, grouping_key, origin, state, ids::utc_now());
}

}  // namespace testsupport
