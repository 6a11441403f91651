#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "library.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The version-1 schema as the first release wrote it, plus migration 2, typed out here so the
// migrations are checked against a library they did not make.
constexpr const char* kVersion2Library = R"sql(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
CREATE TABLE events (id TEXT PRIMARY KEY, name TEXT NOT NULL, event_date TEXT, location TEXT,
  sport TEXT NOT NULL DEFAULT 'motorcycle', config_json TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE assets (id TEXT PRIMARY KEY, event_id TEXT NOT NULL REFERENCES events(id), content_hash TEXT,
  captured_at TEXT, orientation INTEGER, width INTEGER, height INTEGER, logical_group_id TEXT,
  import_status TEXT NOT NULL, manual_lock INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  UNIQUE (event_id, content_hash));
CREATE TABLE files (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id), role TEXT NOT NULL,
  path TEXT NOT NULL, path_status TEXT NOT NULL, filename TEXT NOT NULL, extension TEXT NOT NULL,
  byte_size INTEGER, mtime_ns INTEGER);
CREATE TABLE previews (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id), kind TEXT NOT NULL,
  path TEXT NOT NULL, width INTEGER, height INTEGER, source TEXT NOT NULL, content_hash TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE analysis_jobs (id TEXT PRIMARY KEY, event_id TEXT NOT NULL REFERENCES events(id),
  asset_id TEXT NOT NULL REFERENCES assets(id), stage TEXT NOT NULL, state TEXT NOT NULL,
  priority INTEGER NOT NULL, attempt INTEGER NOT NULL DEFAULT 0, available_at TEXT NOT NULL, locked_at TEXT,
  last_error TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE recognition_results (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id),
  engine TEXT NOT NULL, engine_version TEXT NOT NULL, policy_version TEXT NOT NULL, model_id TEXT,
  status TEXT NOT NULL, applied INTEGER NOT NULL DEFAULT 1, superseded_by TEXT REFERENCES recognition_results(id),
  created_at TEXT NOT NULL);
CREATE TABLE number_observations (id TEXT PRIMARY KEY, result_id TEXT NOT NULL REFERENCES recognition_results(id),
  raw_text TEXT NOT NULL, normalized_text TEXT, grouping_key TEXT, bbox_json TEXT, evidence_json TEXT NOT NULL,
  uncalibrated_score REAL, accepted INTEGER NOT NULL);
CREATE TABLE asset_numbers (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id),
  event_id TEXT NOT NULL REFERENCES events(id), display_number TEXT NOT NULL, grouping_key TEXT NOT NULL,
  origin TEXT NOT NULL, state TEXT NOT NULL, locked_manual INTEGER NOT NULL DEFAULT 0,
  result_id TEXT REFERENCES recognition_results(id), updated_at TEXT NOT NULL, UNIQUE (asset_id, grouping_key));
CREATE TABLE manual_corrections (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id),
  action TEXT NOT NULL, display_number TEXT, grouping_key TEXT, note TEXT, created_at TEXT NOT NULL);
CREATE TABLE cloud_tasks (id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id), state TEXT NOT NULL,
  crop_hash TEXT, crop_path TEXT, request_bytes INTEGER, remote_job_id TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE export_jobs (id TEXT PRIMARY KEY, event_id TEXT NOT NULL REFERENCES events(id),
  destination TEXT NOT NULL, options_json TEXT NOT NULL, state TEXT NOT NULL, progress_json TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX idx_asset_numbers_event_key ON asset_numbers(event_id, grouping_key, state);
CREATE INDEX idx_jobs_state ON analysis_jobs(state, priority, available_at);
CREATE INDEX idx_assets_event ON assets(event_id);
CREATE INDEX idx_files_path ON files(path);
CREATE TRIGGER asset_numbers_protect_manual BEFORE UPDATE ON asset_numbers
FOR EACH ROW WHEN OLD.locked_manual = 1 AND NEW.origin != 'manual'
BEGIN SELECT RAISE(ABORT, 'manual lock'); END;
INSERT INTO schema_migrations VALUES (1, '2024-05-01T10:00:00Z');
ALTER TABLE assets ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN hidden_reason TEXT;
ALTER TABLE assets ADD COLUMN sort_order INTEGER;
ALTER TABLE assets ADD COLUMN display_name TEXT;
ALTER TABLE assets ADD COLUMN edit_preset TEXT;
ALTER TABLE assets ADD COLUMN quality_json TEXT;
CREATE TABLE riders (event_id TEXT NOT NULL REFERENCES events(id), grouping_key TEXT NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY (event_id, grouping_key));
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO schema_migrations VALUES (2, '2024-05-01T10:00:00Z');
)sql";

// Column names per table, in cid order, once all seven migrations have run. The new-library test
// also checks that the number of tables equals the size of this map, so a table added to the
// schema has to be added here too.
const std::map<std::string, std::vector<std::string>> kVersion7Columns = {
    {"schema_migrations", {"version", "applied_at"}},
    {"events", {"id", "name", "event_date", "location", "sport", "config_json", "created_at", "updated_at"}},
    {"assets",
     {"id", "event_id", "content_hash", "captured_at", "orientation", "width", "height", "logical_group_id",
      "import_status", "manual_lock", "created_at", "hidden", "hidden_reason", "sort_order", "display_name",
      "edit_preset", "quality_json", "scene", "faces_scanned"}},
    {"files", {"id", "asset_id", "role", "path", "path_status", "filename", "extension", "byte_size", "mtime_ns"}},
    {"previews", {"id", "asset_id", "kind", "path", "width", "height", "source", "content_hash", "created_at"}},
    {"analysis_jobs",
     {"id", "event_id", "asset_id", "stage", "state", "priority", "attempt", "available_at", "locked_at", "last_error",
      "created_at", "updated_at"}},
    {"recognition_results",
     {"id", "asset_id", "engine", "engine_version", "policy_version", "model_id", "status", "applied", "superseded_by",
      "created_at"}},
    {"number_observations",
     {"id", "result_id", "raw_text", "normalized_text", "grouping_key", "bbox_json", "evidence_json",
      "uncalibrated_score", "accepted"}},
    {"asset_numbers",
     {"id", "asset_id", "event_id", "display_number", "grouping_key", "origin", "state", "locked_manual", "result_id",
      "updated_at"}},
    {"manual_corrections", {"id", "asset_id", "action", "display_number", "grouping_key", "note", "created_at"}},
    {"cloud_tasks",
     {"id", "asset_id", "state", "crop_hash", "crop_path", "request_bytes", "remote_job_id", "created_at",
      "updated_at"}},
    {"export_jobs",
     {"id", "event_id", "destination", "options_json", "state", "progress_json", "created_at", "updated_at"}},
    {"riders", {"event_id", "grouping_key", "name", "team", "class"}},
    {"settings", {"key", "value"}},
    {"people", {"id", "event_id", "name", "grouping_key", "rejected_keys", "created_at"}},
    {"faces", {"id", "asset_id", "person_id", "box_json", "score", "embedding"}},
    {"covers", {"event_id", "grouping_key", "asset_id"}},
};

// Index name -> table and columns; the first six are the schema's own, the rest the lookup
// indexes every open makes sure of.
const std::map<std::string, std::pair<std::string, std::vector<std::string>>> kIndexes = {
    {"idx_asset_numbers_event_key", {"asset_numbers", {"event_id", "grouping_key", "state"}}},
    {"idx_jobs_state", {"analysis_jobs", {"state", "priority", "available_at"}}},
    {"idx_assets_event", {"assets", {"event_id"}}},
    {"idx_files_path", {"files", {"path"}}},
    {"faces_asset", {"faces", {"asset_id"}}},
    {"faces_person", {"faces", {"person_id"}}},
    {"idx_files_asset", {"files", {"asset_id"}}},
    {"idx_previews_asset", {"previews", {"asset_id"}}},
    {"idx_analysis_jobs_asset", {"analysis_jobs", {"asset_id"}}},
    {"idx_analysis_jobs_event", {"analysis_jobs", {"event_id"}}},
    {"idx_recognition_results_asset", {"recognition_results", {"asset_id"}}},
    {"idx_recognition_results_superseded", {"recognition_results", {"superseded_by"}}},
    {"idx_number_observations_result", {"number_observations", {"result_id"}}},
    {"idx_asset_numbers_result", {"asset_numbers", {"result_id"}}},
    {"idx_manual_corrections_asset", {"manual_corrections", {"asset_id"}}},
    {"idx_cloud_tasks_asset", {"cloud_tasks", {"asset_id"}}},
    {"idx_export_jobs_event", {"export_jobs", {"event_id"}}},
    {"idx_people_event", {"people", {"event_id"}}},
    {"idx_covers_asset", {"covers", {"asset_id"}}},
};

// Collects column 0 of every row as text. A prepare or step failure is recorded without stopping
// the test, and the rows read up to that point are returned.
std::vector<std::string> texts(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt) return out;
  for (;;) {
    auto more = stmt->next();
    EXPECT_TRUE(more) << more.error().display();
    // Stop both on a step error and on the end of the rows.
    if (!more || !*more) return out;
    out.push_back(stmt->row().text(0));
  }
}

std::string scalar(db::Connection& conn, const std::string& sql) {
  auto values = texts(conn, sql);
  return values.empty() ? std::string("<no row>") : values.front();
}

// Versions come back as text, such as "7", because texts reads every value as text.
std::vector<std::string> versions(db::Connection& conn) {
  return texts(conn, "SELECT version FROM schema_migrations ORDER BY version");
}

// A bare connection that runs none of the library's setup or migrations. On failure it hands back
// a default-constructed Connection after recording the error.
db::Connection raw(const fs::path& path) {
  auto conn = db::Connection::open(path);
  EXPECT_TRUE(conn) << conn.error().display();
  return conn ? std::move(*conn) : db::Connection();
}

// Records the open error's display text as a non-fatal failure.
library::Library open_ok(const fs::path& path) {
  auto lib = library::Library::open(path);
  if (!lib) ADD_FAILURE() << lib.error().display();
  return std::move(*lib);
}

void exec_ok(db::Connection& conn, const std::string& sql) {
  auto done = conn.exec(sql);
  ASSERT_TRUE(done) << done.error().display();
}

// "%Y-%m-%dT%H:%M:%SZ": digits everywhere except the fixed separators.
bool is_utc_stamp(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Every migration the code knows, as text, in the order versions() returns them.
const std::vector<std::string> kAllVersions = {"1", "2", "3", "4", "5", "6", "7"};

TEST(LibraryOpen, NewLibraryInMissingFolderGetsWholeSchema) {
  testsupport::TempDir dir;
  // Two folder levels are missing, so open has to create them.
  auto path = dir / "data" / "deep" / "library.sqlite";
  auto lib = open_ok(path);

  EXPECT_TRUE(fs::is_regular_file(path));
  // The thumbnail folder sits beside the file and is named after it, with ".sqlite" replaced by
  // ".thumbs".
  EXPECT_TRUE(fs::is_directory(dir / "data" / "deep" / "library.thumbs"));
  EXPECT_EQ(lib.thumbs_dir(), dir / "data" / "deep" / "library.thumbs");
  auto& conn = lib.conn();
  EXPECT_EQ(versions(conn), kAllVersions);
  for (const auto& applied : texts(conn, "SELECT applied_at FROM schema_migrations"))
    EXPECT_TRUE(is_utc_stamp(applied)) << applied;
  EXPECT_EQ(scalar(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(conn, "PRAGMA busy_timeout"), "5000");

  for (const auto& [table, columns] : kVersion7Columns)
    EXPECT_EQ(texts(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"), columns) << table;
  // Compares the table count with the map's size, so an extra table anywhere in the schema fails
  // the test.
  EXPECT_EQ(texts(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{std::to_string(kVersion7Columns.size())});
  for (const auto& [index, target] : kIndexes) {
    EXPECT_EQ(scalar(conn, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + index + "'"),
              target.first)
        << index;
    EXPECT_EQ(texts(conn, "SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno"), target.second)
        << index;
  }
  EXPECT_EQ(scalar(conn,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
                   "'asset_numbers_protect_manual'"),
            "1");
}

TEST(LibraryOpen, ThumbnailFolderTakesTheWholeNameWithoutExtension) {
  testsupport::TempDir dir;
  // "vault" has no extension, so ".thumbs" is simply appended to the whole name.
  auto lib = open_ok(dir / "vault");
  EXPECT_EQ(lib.thumbs_dir(), dir / "vault.thumbs");
  EXPECT_TRUE(fs::is_directory(dir / "vault.thumbs"));
}

TEST(LibraryOpen, ReopeningChangesNothing) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  std::vector<std::string> rows, schema;
  {
    auto lib = open_ok(path);
    // applied_at is captured too, so a reopen that re-ran or re-stamped a migration would show up.
    rows = texts(lib.conn(), "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
    schema = texts(lib.conn(), "SELECT sql FROM sqlite_master ORDER BY name");
  }
  auto lib = open_ok(path);
  EXPECT_EQ(texts(lib.conn(), "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version"), rows);
  EXPECT_EQ(texts(lib.conn(), "SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

TEST(LibraryOpen, SecondOpenOnlyReads) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  { open_ok(path); }
  auto watcher = raw(path);
  // data_version is per connection. It changes only when some other connection commits to the file
  // between two reads.
  auto before = scalar(watcher, "PRAGMA data_version");
  { open_ok(path); }
  // data_version moves when another connection commits anything to the file.
  EXPECT_EQ(scalar(watcher, "PRAGMA data_version"), before);
}

TEST(LibraryOpen, EmptyFileIsCreatedAsNew) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  // A zero-byte file gets the full schema, just like a file that does not exist.
  std::ofstream(path).close();
  auto lib = open_ok(path);
  EXPECT_EQ(versions(lib.conn()), kAllVersions);
}

TEST(LibraryOpen, FailedFirstCreationLeavesNothingAndNextOpenCompletes) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  {
    // A table holding the name of a base-schema index makes the base schema fail part-way,
    // after several of its tables were made.
    auto conn = raw(path);
    // With this table in place, creating the base schema's index of the same name fails after
    // several tables have already been made.
    exec_ok(conn, "CREATE TABLE idx_files_path (x)");
  }
  auto failed = library::Library::open(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Kind::Sqlite);
  {
    auto conn = raw(path);
    // Only the planted table remains, so the partial base schema was rolled back as a whole.
    EXPECT_EQ(texts(conn, "SELECT name FROM sqlite_master"), std::vector<std::string>{"idx_files_path"});
    exec_ok(conn, "DROP TABLE idx_files_path");
  }
  auto lib = open_ok(path);
  EXPECT_EQ(versions(lib.conn()), kAllVersions);
}

std::vector<std::string> numbers_of(db::Connection& conn, const std::string& asset_id) {
  // Gives "display=key" strings in text order of display_number. The asset id is pasted into the
  // SQL, and callers pass only the fixed ids written below.
  return texts(conn, "SELECT display_number || '=' || grouping_key FROM asset_numbers WHERE asset_id = '" + asset_id +
                         "' ORDER BY display_number");
}

void write_version2_library(const fs::path& path) {
  auto conn = raw(path);
  exec_ok(conn, kVersion2Library);
  // Event ev-zero asks for leading zeros to be collapsed in its config_json, and ev-keep does not.
  // Both events hold numbers that differ only by leading zeros, and n3 is a locked manual number.
  exec_ok(conn, R"sql(
INSERT INTO events VALUES ('ev-zero', 'Collapse', NULL, NULL, 'motorcycle', '{"collapse_leading_zeros":true}', 't', 't');
INSERT INTO events VALUES ('ev-keep', 'Keep', NULL, NULL, 'motorcycle', '{"collapse_leading_zeros":false}', 't', 't');
INSERT INTO assets (id, event_id, content_hash, import_status, created_at) VALUES
  ('a1', 'ev-zero', 'h1', 'indexed', 't'), ('a2', 'ev-zero', 'h2', 'indexed', 't'),
  ('a3', 'ev-zero', 'h3', 'indexed', 't'), ('b1', 'ev-keep', 'h1', 'indexed', 't');
INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, locked_manual, updated_at) VALUES
  ('n1', 'a1', 'ev-zero', '07', '07', 'ocr', 'confirmed', 0, 't'),
  ('n2', 'a1', 'ev-zero', '7', '7', 'ocr', 'confirmed', 0, 't'),
  ('n3', 'a2', 'ev-zero', '7', '7', 'manual', 'confirmed', 1, 't'),
  ('n4', 'a2', 'ev-zero', '007', '007', 'ocr', 'review', 0, 't'),
  ('n5', 'a3', 'ev-zero', '0012', '0012', 'ocr', 'confirmed', 0, 't'),
  ('n6', 'a3', 'ev-zero', '012A', '012A', 'ocr', 'confirmed', 0, 't'),
  ('n7', 'b1', 'ev-keep', '07', '07', 'ocr', 'confirmed', 0, 't'),
  ('n8', 'b1', 'ev-keep', '7', '7', 'ocr', 'confirmed', 0, 't');
)sql");
}

TEST(LibraryMigrate, Version2LibraryReachesVersion7WithCollapsedKeys) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  write_version2_library(path);
  {
    auto lib = open_ok(path);
    auto& conn = lib.conn();
    EXPECT_EQ(versions(conn), kAllVersions);
    // The stamp written for version 2 survives, so migration does not rewrite rows of steps
    // already applied.
    EXPECT_EQ(scalar(conn, "SELECT applied_at FROM schema_migrations WHERE version = 2"), "2024-05-01T10:00:00Z");
    for (const auto& [table, columns] : kVersion7Columns)
      EXPECT_EQ(texts(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"), columns) << table;

    // In the collapsing event, '07' and '7' on a1 would share key '7', so only one row is left.
    EXPECT_THAT(numbers_of(conn, "a1"), ElementsAre("7=7"));
    // The locked number keeps its key and still counts: the unlocked copy goes.
    EXPECT_THAT(numbers_of(conn, "a2"), ElementsAre("7=7"));
    // '0012' gets key '12' but keeps its display text. The mixed key '012A' is left as it was.
    EXPECT_THAT(numbers_of(conn, "a3"), ElementsAre("0012=12", "012A=012A"));
    // ev-keep did not ask for collapsing, so both of its numbers stay untouched.
    EXPECT_THAT(numbers_of(conn, "b1"), ElementsAre("07=07", "7=7"));
  }
  auto watcher = raw(path);
  // After the migration, a second open must commit nothing, as the unchanged data_version shows.
  auto before = scalar(watcher, "PRAGMA data_version");
  auto lib = open_ok(path);
  EXPECT_EQ(scalar(watcher, "PRAGMA data_version"), before);
  EXPECT_EQ(versions(lib.conn()), kAllVersions);
}

TEST(LibraryMigrate, FailedStepKeepsEarlierStepsAndIsRetriedWhole) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  write_version2_library(path);
  {
    auto conn = raw(path);
    // A stray covers table with the wrong columns makes the step that creates covers fail.
    exec_ok(conn, "CREATE TABLE covers (stray TEXT)");
  }
  auto failed = library::Library::open(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Kind::Sqlite);
  {
    auto conn = raw(path);
    // Steps up to 5 stay recorded, and the key collapse they did is kept. The riders team column,
    // which belongs to the failed step or a later one, is absent, so nothing of the failed step
    // was kept.
    EXPECT_THAT(versions(conn), ElementsAreArray({"1", "2", "3", "4", "5"}));
    EXPECT_THAT(numbers_of(conn, "a1"), ElementsAre("7=7"));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('riders') WHERE name = 'team'"), "0");
    // Once the stray table is dropped, the next open runs steps 6 and 7 in full, and covers gets
    // its real columns.
    exec_ok(conn, "DROP TABLE covers");
  }
  auto lib = open_ok(path);
  EXPECT_EQ(versions(lib.conn()), kAllVersions);
  EXPECT_EQ(texts(lib.conn(), "SELECT name FROM pragma_table_info('covers') ORDER BY cid"),
            kVersion7Columns.at("covers"));
}

TEST(LibraryMigrate, NewerLibraryOpensUnchanged) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  {
    auto lib = open_ok(path);
    // A version beyond the known seven is recorded. Open must accept the file and leave that row
    // in place.
    exec_ok(lib.conn(), "INSERT INTO schema_migrations VALUES (8, '2030-01-01T00:00:00Z')");
  }
  auto lib = open_ok(path);
  EXPECT_THAT(versions(lib.conn()), ElementsAreArray({"1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST(LibraryOpen, UnusablePathsGiveErrors) {
  testsupport::TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  std::ofstream(dir / "garbage.sqlite") << std::string(4096, 'g');
  fs::create_directories(dir / "folder.sqlite");
  fs::create_directories(dir / "blocked");
  // A plain file named library.thumbs blocks the thumbnail folder for "blocked/library.sqlite".
  std::ofstream(dir / "blocked" / "library.thumbs") << "x";

  struct Case {
    fs::path path;
    error::Kind kind;
  };
  // A regular file used as a folder along the path, or a blocked thumbnail folder, gives an Io
  // error. A file of non-database bytes, or a folder standing where the file should be, gives an
  // Sqlite error.
  const std::vector<Case> cases = {
      {dir / "plain-file" / "sub" / "library.sqlite", error::Kind::Io},
      {dir / "blocked" / "library.sqlite", error::Kind::Io},
      {dir / "garbage.sqlite", error::Kind::Sqlite},
      {dir / "folder.sqlite", error::Kind::Sqlite},
  };
  for (const auto& c : cases) {
    auto lib = library::Library::open(c.path);
    ASSERT_FALSE(lib) << c.path;
    EXPECT_EQ(lib.error().kind(), c.kind) << c.path << ": " << lib.error().display();
  }
  // The blocked case must leave no database file behind.
  EXPECT_FALSE(fs::exists(dir / "blocked" / "library.sqlite"));
}

// Rows are written through one Library, then the trigger and the foreign keys are tested on a
// fresh Library opened on the same file.
TEST(LibrarySchema, ManualLockTriggerAndForeignKeysHoldOnEveryHandle) {
  testsupport::TempDir dir;
  auto path = dir / "library.sqlite";
  {
    auto lib = open_ok(path);
    exec_ok(lib.conn(), R"sql(
INSERT INTO events VALUES ('e', 'E', NULL, NULL, 'motorcycle', '{}', 't', 't');
INSERT INTO assets (id, event_id, content_hash, import_status, created_at) VALUES ('a', 'e', 'h', 'indexed', 't');
INSERT INTO files (id, asset_id, role, path, path_status, filename, extension) VALUES
  ('f', 'a', 'original', '/p/x.jpg', 'present', 'x.jpg', '.jpg');
INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, locked_manual, updated_at)
  VALUES ('n', 'a', 'e', '7', '7', 'manual', 'confirmed', 1, 't');
)sql");
  }
  auto lib = open_ok(path);
  auto& conn = lib.conn();
  // The row is locked_manual = 1, so the trigger aborts any update that sets origin to something
  // other than 'manual'.
  auto demoted = conn.execute("UPDATE asset_numbers SET origin = 'ocr' WHERE id = 'n'");
  ASSERT_FALSE(demoted);
  EXPECT_EQ(demoted.error().kind(), error::Kind::Sqlite);
  EXPECT_THAT(demoted.error().text(), ::testing::HasSubstr("manual lock"));
  EXPECT_EQ(scalar(conn, "SELECT origin FROM asset_numbers WHERE id = 'n'"), "manual");
  // Updates that keep origin 'manual' still pass, even on a locked row.
  EXPECT_TRUE(conn.execute("UPDATE asset_numbers SET display_number = '07' WHERE id = 'n'"));

  // The asset still has a file and a number that refer to it, so deleting it must fail with a
  // foreign key error.
  auto orphaning = conn.execute("DELETE FROM assets WHERE id = 'a'");
  ASSERT_FALSE(orphaning);
  EXPECT_THAT(orphaning.error().text(), ::testing::HasSubstr("FOREIGN KEY"));
}

TEST(LibraryConfig, CollapseIsATextualTest) {
  // The check reads the text, not the JSON. A "true" right after the first key's colon counts,
  // even when quoted or followed by more letters, as in "truely". Whitespace around the colon is
  // allowed. null is not true. With a duplicate key, the first one decides. The bare key with no
  // colon, and the empty string, both give false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"collapse_leading_zeros":true})", true},
      {R"({"collapse_leading_zeros":false})", false},
      {R"({"collapse_leading_zeros":"true"})", true},
      {R"({"collapse_leading_zeros":true,"discipline":"kart"})", true},
      {"{\"collapse_leading_zeros\" :\n\ttrue}", true},
      {R"({"collapse_leading_zeros":null,"x":true})", false},
      {R"({"collapse_leading_zeros":false,"collapse_leading_zeros":true})", false},
      {R"({"discipline":"moto"})", false},
      {"collapse_leading_zeros", false},
      {"", false},
      {"not json collapse_leading_zeros: truely", true},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(library::config_requests_collapse(config), expected) << config;
}

// utc_now must produce the same shape that is stored in applied_at.
TEST(LibraryTime, UtcNowHasTheStoredForm) { EXPECT_TRUE(is_utc_stamp(library::utc_now())) << library::utc_now(); }

}  // namespace
