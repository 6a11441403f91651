// The migration chain from a library's recorded schema version to version 7. Each step is one
// transaction with its version row, so a failed step is retried whole by the next open.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "grammar.h"
#include "library.h"

namespace library {
namespace {

// Adds the hidden, ordering, naming, preset and quality columns plus the riders and settings
// tables. The version 2 row is part of the same batch, so run_batch commits it together with the
// changes. If any statement fails, nothing is committed and the whole batch runs again on the next
// open.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE assets ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN hidden_reason TEXT;
ALTER TABLE assets ADD COLUMN sort_order INTEGER;
ALTER TABLE assets ADD COLUMN display_name TEXT;
ALTER TABLE assets ADD COLUMN edit_preset TEXT;
ALTER TABLE assets ADD COLUMN quality_json TEXT;
CREATE TABLE riders (
  event_id TEXT NOT NULL REFERENCES events (id),
  grouping_key TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (event_id, grouping_key)
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO schema_migrations (version, applied_at) VALUES (2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
)sql";

// Version 4 only adds the scene column, and its version row commits with it.
constexpr std::string_view kVersion4 = R"sql(
ALTER TABLE assets ADD COLUMN scene TEXT;
INSERT INTO schema_migrations (version, applied_at) VALUES (4, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
)sql";

// Version 5 adds face scanning: a per-photo scanned flag, people per event, and faces tied to a
// photo and optionally to a person. Both face indexes serve lookups by photo and by person.
constexpr std::string_view kVersion5 = R"sql(
ALTER TABLE assets ADD COLUMN faces_scanned INTEGER NOT NULL DEFAULT 0;
CREATE TABLE people (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events (id),
  name TEXT,
  grouping_key TEXT,
  rejected_keys TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE faces (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  person_id TEXT REFERENCES people (id),
  box_json TEXT NOT NULL,
  score REAL NOT NULL,
  embedding BLOB NOT NULL
);
CREATE INDEX faces_asset ON faces (asset_id);
CREATE INDEX faces_person ON faces (person_id);
INSERT INTO schema_migrations (version, applied_at) VALUES (5, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
)sql";

// Version 6 keeps at most one cover photo for each grouping key of an event, enforced by the
// primary key.
constexpr std::string_view kVersion6 = R"sql(
CREATE TABLE covers (
  event_id TEXT NOT NULL REFERENCES events (id),
  grouping_key TEXT NOT NULL,
  asset_id TEXT NOT NULL REFERENCES assets (id),
  PRIMARY KEY (event_id, grouping_key)
);
INSERT INTO schema_migrations (version, applied_at) VALUES (6, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
)sql";

// Version 7 adds a team and a class to each rider row.
constexpr std::string_view kVersion7 = R"sql(
ALTER TABLE riders ADD COLUMN team TEXT;
ALTER TABLE riders ADD COLUMN class TEXT;
INSERT INTO schema_migrations (version, applied_at) VALUES (7, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
)sql";

// Runs a whole SQL batch inside one write transaction. Any error from beginning the transaction or
// from a statement is returned before commit, so the batch and its version row are applied
// together or not at all.
Status run_batch(db::Connection& conn, std::string_view batch) {
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  if (auto done = conn.exec(batch); !done) return done;
  return txn->commit();
}

// One unlocked asset_numbers row, together with the raw config_json text of its event.
struct StoredNumber {
  std::string id;
  std::string asset_id;
  std::string display_number;
  std::string config;
};

// Reads every unlocked row into memory before any of them is changed, so the updates and deletes
// in rekey never run against a statement still being stepped. Ordering by rowid makes the order of
// processing, and so which of two clashing rows survives, repeatable.
Result<std::vector<StoredNumber>> unlocked_numbers(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT n.id, n.asset_id, n.display_number, e.config_json FROM asset_numbers n JOIN events e ON e.id = "
      "n.event_id WHERE n.locked_manual = 0 ORDER BY n.rowid");
  if (!stmt) return fail(stmt.error());
  std::vector<StoredNumber> numbers;
  for (;;) {
    auto more = stmt->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto row = stmt->row();
    numbers.push_back({row.text(0), row.text(1), row.text(2), row.text(3)});
  }
  return numbers;
}

// Checks for another row of the same photo holding this key, locked or not. The rekey UPDATE would
// otherwise break the UNIQUE (asset_id, grouping_key) constraint. EXISTS always yields one row;
// the no-row case still counts as free.
Result<bool> photo_has_key_elsewhere(db::Connection& conn, const StoredNumber& number, const std::string& key) {
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = ?2 AND id != ?3)");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(number.asset_id, key, number.id); !bound) return fail(bound.error());
  auto row = stmt->next();
  if (!row) return fail(row.error());
  return *row && stmt->row().i64(0) != 0;
}

// Re-keys the numbers of events that collapse leading zeros; a number whose new key its photo
// already carries is dropped, so each photo keeps each key once.
Status rekey(db::Connection& conn, const StoredNumber& number) {
  // The new key is computed from the display text with collapsing on, not from the key stored now.
  auto key = grammar::grouping_key(number.display_number, true);
  auto taken = photo_has_key_elsewhere(conn, number, key);
  if (!taken) return fail(taken.error());
  // A row whose new key is already held is deleted rather than updated. The check is by id, so
  // when two unlocked rows of a photo map to the same key, the one processed first is deleted if
  // the other already holds it. The protect trigger only fires for locked rows, and these rows are
  // all unlocked.
  auto changed = *taken ? conn.execute("DELETE FROM asset_numbers WHERE id = ?1", number.id)
                        : conn.execute("UPDATE asset_numbers SET grouping_key = ?2 WHERE id = ?1", number.id, key);
  if (!changed) return fail(changed.error());
  return {};
}

// The whole re-keying and the version 3 row form one transaction, so a failure part way through
// leaves every key as it was. Version 3 is retried whole.
Status collapse_existing_keys(db::Connection& conn) {
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  auto numbers = unlocked_numbers(conn);
  if (!numbers) return fail(numbers.error());
  for (const auto& number : *numbers) {
    // The event config is parsed again for each number row. Rows of events that do not ask for
    // collapsing are left untouched.
    if (!config_requests_collapse(number.config)) continue;
    if (auto done = rekey(conn, number); !done) return done;
  }
  // Version 3 is recorded even when no event asked for collapsing, so the scan never runs again.
  auto recorded = conn.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (3, ?1)", utc_now());
  if (!recorded) return fail(recorded.error());
  return txn->commit();
}

// One migration: the version it records and the function that applies it in its own transaction.
struct Step {
  std::int64_t version;
  Status (*run)(db::Connection&);
};

// Steps must stay in ascending version order, because migrate runs them in array order. Version 1
// is the base schema that open.cpp creates.
constexpr std::array<Step, 6> kSteps{{
    {2, [](db::Connection& conn) { return run_batch(conn, kVersion2); }},
    {3, collapse_existing_keys},
    {4, [](db::Connection& conn) { return run_batch(conn, kVersion4); }},
    {5, [](db::Connection& conn) { return run_batch(conn, kVersion5); }},
    {6, [](db::Connection& conn) { return run_batch(conn, kVersion6); }},
    {7, [](db::Connection& conn) { return run_batch(conn, kVersion7); }},
}};

// MAX over an empty schema_migrations table is NULL, and COALESCE turns that into 1. The table
// must already exist, which the base-schema step ensures.
Result<std::int64_t> recorded_version(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT COALESCE(MAX(version), 1) FROM schema_migrations");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->next();
  if (!row) return fail(row.error());
  return *row ? stmt->row().i64(0) : 1;
}

}  // namespace

// A text scan, not a JSON parse. Only the first occurrence of the key is examined, and the value
// is cut at any later occurrence. For example, {"collapse_leading_zeros": true} leaves ": true}",
// skipping quotes, colons and spaces gives "true}", so the result is true. "…_zeros_x": true stops
// at '_' and gives false, as does a nested object, which stops at '{'.
bool config_requests_collapse(std::string_view config) {
  constexpr std::string_view key = "collapse_leading_zeros";
  auto found = config.find(key);
  if (found == std::string_view::npos) return false;
  auto value = config.substr(found + key.size());
  value = value.substr(0, value.find(key));
  auto start = value.find_first_not_of(" \"\t\n:");
  return start != std::string_view::npos && value.substr(start).starts_with("true");
}

// Reads the recorded version once, then runs each later step in order. It stops at the first
// failure; steps already committed stay applied, so the next open resumes from there.
Status migrate(db::Connection& conn) {
  auto recorded = recorded_version(conn);
  if (!recorded) return fail(recorded.error());
  for (const auto& step : kSteps) {
    if (step.version <= *recorded) continue;
    if (auto done = step.run(conn); !done) return done;
  }
  return {};
}

}  // namespace library
