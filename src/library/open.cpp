// Opening a library: its folders, the connection, the base schema of a new file, the
// migrations and the lookup indexes.

#include <array>
#include <string_view>
#include <system_error>

#include "ids.h"
#include "library.h"

namespace library {
namespace {

namespace fs = std::filesystem;

// Version 1 of the schema. UNIQUE (asset_id, grouping_key) lets a photo hold each key only once.
// The trigger aborts any update of a manually locked number row unless the new origin is 'manual',
// so automatic readings cannot overwrite a typed number. Later columns and tables come from
// migrate.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE events (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  event_date TEXT,
  location TEXT,
  sport TEXT NOT NULL DEFAULT 'motorcycle',
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events (id),
  content_hash TEXT,
  captured_at TEXT,
  orientation INTEGER,
  width INTEGER,
  height INTEGER,
  logical_group_id TEXT,
  import_status TEXT NOT NULL,
  manual_lock INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (event_id, content_hash)
);
CREATE TABLE files (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  role TEXT NOT NULL,
  path TEXT NOT NULL,
  path_status TEXT NOT NULL,
  filename TEXT NOT NULL,
  extension TEXT NOT NULL,
  byte_size INTEGER,
  mtime_ns INTEGER
);
CREATE TABLE previews (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  source TEXT NOT NULL,
  content_hash TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE analysis_jobs (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events (id),
  asset_id TEXT NOT NULL REFERENCES assets (id),
  stage TEXT NOT NULL,
  state TEXT NOT NULL,
  priority INTEGER NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  available_at TEXT NOT NULL,
  locked_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE recognition_results (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  engine TEXT NOT NULL,
  engine_version TEXT NOT NULL,
  policy_version TEXT NOT NULL,
  model_id TEXT,
  status TEXT NOT NULL,
  applied INTEGER NOT NULL DEFAULT 1,
  superseded_by TEXT REFERENCES recognition_results (id),
  created_at TEXT NOT NULL
);
CREATE TABLE number_observations (
  id TEXT PRIMARY KEY,
  result_id TEXT NOT NULL REFERENCES recognition_results (id),
  raw_text TEXT NOT NULL,
  normalized_text TEXT,
  grouping_key TEXT,
  bbox_json TEXT,
  evidence_json TEXT NOT NULL,
  uncalibrated_score REAL,
  accepted INTEGER NOT NULL
);
CREATE TABLE asset_numbers (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  event_id TEXT NOT NULL REFERENCES events (id),
  display_number TEXT NOT NULL,
  grouping_key TEXT NOT NULL,
  origin TEXT NOT NULL,
  state TEXT NOT NULL,
  locked_manual INTEGER NOT NULL DEFAULT 0,
  result_id TEXT REFERENCES recognition_results (id),
  updated_at TEXT NOT NULL,
  UNIQUE (asset_id, grouping_key)
);
CREATE TABLE manual_corrections (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  action TEXT NOT NULL,
  display_number TEXT,
  grouping_key TEXT,
  note TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE cloud_tasks (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  state TEXT NOT NULL,
  crop_hash TEXT,
  crop_path TEXT,
  request_bytes INTEGER,
  remote_job_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE export_jobs (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events (id),
  destination TEXT NOT NULL,
  options_json TEXT NOT NULL,
  state TEXT NOT NULL,
  progress_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_asset_numbers_event_key ON asset_numbers (event_id, grouping_key, state);
CREATE INDEX idx_jobs_state ON analysis_jobs (state, priority, available_at);
CREATE INDEX idx_assets_event ON assets (event_id);
CREATE INDEX idx_files_path ON files (path);
CREATE TRIGGER asset_numbers_protect_manual BEFORE UPDATE ON asset_numbers
FOR EACH ROW WHEN OLD.locked_manual = 1 AND NEW.origin != 'manual'
BEGIN
  SELECT RAISE(ABORT, 'manual lock');
END;
)sql";

// The name is used to check whether the index exists; the SQL creates it.
struct LookupIndex {
  std::string_view name;
  std::string_view sql;
};

// Foreign-key and lookup columns the queries filter on. Without them every child-table check of
// an event's deletion scans the whole table once per deleted row.
constexpr std::array<LookupIndex, 13> kLookupIndexes{{
    {"idx_files_asset", "CREATE INDEX IF NOT EXISTS idx_files_asset ON files (asset_id);"},
    {"idx_previews_asset", "CREATE INDEX IF NOT EXISTS idx_previews_asset ON previews (asset_id);"},
    {"idx_analysis_jobs_asset", "CREATE INDEX IF NOT EXISTS idx_analysis_jobs_asset ON analysis_jobs (asset_id);"},
    {"idx_analysis_jobs_event", "CREATE INDEX IF NOT EXISTS idx_analysis_jobs_event ON analysis_jobs (event_id);"},
    {"idx_recognition_results_asset",
     "CREATE INDEX IF NOT EXISTS idx_recognition_results_asset ON recognition_results (asset_id);"},
    {"idx_recognition_results_superseded",
     "CREATE INDEX IF NOT EXISTS idx_recognition_results_superseded ON recognition_results (superseded_by);"},
    {"idx_number_observations_result",
     "CREATE INDEX IF NOT EXISTS idx_number_observations_result ON number_observations (result_id);"},
    {"idx_asset_numbers_result", "CREATE INDEX IF NOT EXISTS idx_asset_numbers_result ON asset_numbers (result_id);"},
    {"idx_manual_corrections_asset",
     "CREATE INDEX IF NOT EXISTS idx_manual_corrections_asset ON manual_corrections (asset_id);"},
    {"idx_cloud_tasks_asset", "CREATE INDEX IF NOT EXISTS idx_cloud_tasks_asset ON cloud_tasks (asset_id);"},
    {"idx_export_jobs_event", "CREATE INDEX IF NOT EXISTS idx_export_jobs_event ON export_jobs (event_id);"},
    {"idx_people_event", "CREATE INDEX IF NOT EXISTS idx_people_event ON people (event_id);"},
    {"idx_covers_asset", "CREATE INDEX IF NOT EXISTS idx_covers_asset ON covers (asset_id);"},
}};

// create_directories also succeeds when the folder already exists. A failure comes back as an io
// error instead of an exception.
Status make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::Error::io(ec));
  return {};
}

// The thumbnails folder sits beside the database file and is named after its stem. For example,
// /data/race.db gives /data/race.thumbs, and a bare race.db gives race.thumbs relative to the
// working directory.
fs::path thumbs_dir_for(const fs::path& db_path) {
  return db_path.parent_path() / (db_path.stem().string() + ".thumbs");
}

// Its presence marks a file that has already received the base schema, because the table and its
// version row are created in one transaction.
Result<bool> has_migrations_table(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->next();
  if (!row) return fail(row.error());
  return *row && stmt->row().i64(0) > 0;
}

// A new file gets the base schema and its version row in one transaction, so a creation cut
// short leaves a file that the next open still sees as new.
Status create_base_schema_if_new(db::Connection& conn) {
  // A first check made without the write lock, so an existing library never opens a write
  // transaction here.
  auto exists = has_migrations_table(conn);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  // Another handle may have created it while this one waited for the write lock.
  exists = has_migrations_table(conn);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  if (auto made = conn.exec(kBaseSchema); !made) return made;
  // Version 1 records the base schema, so migrate starts at step 2.
  auto recorded = conn.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (1, ?1)", utc_now());
  if (!recorded) return fail(recorded.error());
  return txn->commit();
}

// True exactly when the catalogue holds an index of this name; the step result is returned as is.
Result<bool> has_index(db::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(name); !bound) return fail(bound.error());
  return stmt->next();
}

// Checked first so that an open of an up-to-date library only reads.
Status ensure_lookup_indexes(db::Connection& conn) {
  // All missing CREATE statements are concatenated and run in one exec. IF NOT EXISTS keeps this
  // harmless if another handle creates one of them in the meantime.
  std::string missing;
  for (const auto& index : kLookupIndexes) {
    auto found = has_index(conn, index.name);
    if (!found) return fail(found.error());
    if (!*found) missing += index.sql;
  }
  // Nothing is missing, so no write transaction is started.
  if (missing.empty()) return {};
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  if (auto made = conn.exec(missing); !made) return made;
  return txn->commit();
}

}  // namespace

// All stored timestamps here come from ids::utc_now.
std::string utc_now() { return ids::utc_now(); }

// The order is required. migrate reads schema_migrations, which the base schema creates, and the
// lookup indexes on people and covers need tables that exist only after versions 5 and 6. Any
// failure returns before a Library is built.
Result<Library> Library::open(const fs::path& db_path) {
  // A bare filename has an empty parent, so no folder is created for it.
  if (auto parent = db_path.parent_path(); !parent.empty()) {
    if (auto made = make_folder(parent); !made) return fail(made.error());
  }
  auto thumbs_dir = thumbs_dir_for(db_path);
  if (auto made = make_folder(thumbs_dir); !made) return fail(made.error());

  auto conn = db::Connection::open(db_path);
  if (!conn) return fail(conn.error());
  if (auto created = create_base_schema_if_new(*conn); !created) return fail(created.error());
  if (auto migrated = migrate(*conn); !migrated) return fail(migrated.error());
  if (auto indexed = ensure_lookup_indexes(*conn); !indexed) return fail(indexed.error());
  return Library(std::move(*conn), db_path, std::move(thumbs_dir));
}

}  // namespace library
