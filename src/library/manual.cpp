// Numbers typed by the photographer: they replace whatever the readers, the burst routines and
// the face links put on the photo, and lock it against every automatic change until the lock is
// lifted. Every action is logged in manual_corrections.

#include "library/manual.h"

#include <set>
#include <utility>

#include "ids.h"
#include "library.h"
#include "routines.h"

namespace library {
namespace {

// Typing 07 and then 7 where leading zeros collapse keeps 07 only.
std::vector<AcceptedNumber> first_of_each_key(std::vector<AcceptedNumber> numbers) {
  std::set<std::string> seen;
  std::vector<AcceptedNumber> kept;
  for (auto& number : numbers) {
    if (seen.insert(number.key).second) kept.push_back(std::move(number));
  }
  return kept;
}

// The photo's event, or none for an unknown photo.
Result<std::optional<std::string>> event_of_photo(db::Connection& conn, std::string_view asset_id) {
  return db::first_text(conn, "SELECT event_id FROM assets WHERE id = ?1", asset_id);
}

Status log_action(db::Connection& conn, std::string_view asset_id, std::string_view action, const std::string& now) {
  auto logged =
      conn.execute("INSERT INTO manual_corrections (id, asset_id, action, created_at) VALUES (?1, ?2, ?3, ?4)",
                   ids::new_id(), asset_id, action, now);
  if (!logged) return fail(logged.error());
  return {};
}

// Only a row typed earlier can still hold the key, so it keeps its id and takes the new display text.
Status put_typed_number(db::Connection& conn, std::string_view event_id, std::string_view asset_id,
                        const AcceptedNumber& number, const std::string& now) {
  auto existing = db::first_text(conn, "SELECT id FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = ?2",
                                 asset_id, number.key);
  if (!existing) return fail(existing.error());
  auto written =
      *existing ? conn.execute(
                      "UPDATE asset_numbers SET display_number = ?1, origin = 'manual', state = 'confirmed', "
                      "locked_manual = 1, updated_at = ?2 WHERE id = ?3",
                      number.display, now, **existing)
                : conn.execute(
                      "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, "
                      "state, locked_manual, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', 'confirmed', 1, ?6)",
                      ids::new_id(), asset_id, event_id, number.display, number.key, now);
  if (!written) return fail(written.error());
  auto logged = conn.execute(
      "INSERT INTO manual_corrections (id, asset_id, action, display_number, grouping_key, created_at) VALUES (?1, "
      "?2, 'assign', ?3, ?4, ?5)",
      ids::new_id(), asset_id, number.display, number.key, now);
  if (!logged) return fail(logged.error());
  return {};
}

// Numbers typed on an earlier occasion that were not typed again.
Status drop_untyped_numbers(db::Connection& conn, std::string_view asset_id, const std::set<std::string>& kept_keys) {
  std::vector<std::string> dropped;
  auto read = db::for_each_checked_row(
      conn, "SELECT id, grouping_key FROM asset_numbers WHERE asset_id = ?1",
      [&](const db::Row& row) -> Status {
        auto id = row.checked_text(0);
        if (!id) return fail(id.error());
        auto key = row.checked_text(1);
        if (!key) return fail(key.error());
        if (!kept_keys.contains(*key)) dropped.push_back(std::move(*id));
        return {};
      },
      asset_id);
  if (!read) return fail(read.error());
  for (const auto& id : dropped) {
    if (auto deleted = conn.execute("DELETE FROM asset_numbers WHERE id = ?1", id); !deleted)
      return fail(deleted.error());
  }
  return {};
}

// The lock, the numbers and the log change together or not at all.
Status write_typed_numbers(db::Connection& conn, std::string_view event_id, std::string_view asset_id,
                           const std::vector<AcceptedNumber>& numbers) {
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  auto owner = event_of_photo(conn, asset_id);
  if (!owner) return fail(owner.error());
  if (!*owner || **owner != event_id) return fail(error::Error::asset_not_found());
  const std::string now = utc_now();
  if (auto locked = conn.execute("UPDATE assets SET manual_lock = 1 WHERE id = ?1", asset_id); !locked)
    return fail(locked.error());
  if (auto cleared = conn.execute("DELETE FROM asset_numbers WHERE asset_id = ?1 AND locked_manual = 0", asset_id);
      !cleared)
    return fail(cleared.error());
  if (numbers.empty()) {
    if (auto logged = log_action(conn, asset_id, "verify_unknown", now); !logged) return fail(logged.error());
  }
  std::set<std::string> kept_keys;
  for (const auto& number : numbers) {
    if (auto put = put_typed_number(conn, event_id, asset_id, number, now); !put) return fail(put.error());
    kept_keys.insert(number.key);
  }
  if (auto dropped = drop_untyped_numbers(conn, asset_id, kept_keys); !dropped) return fail(dropped.error());
  return txn->commit();
}

}  // namespace

Status store_typed_numbers(Library& lib, std::string_view event_id, std::string_view asset_id,
                           std::vector<AcceptedNumber> numbers) {
  auto written = write_typed_numbers(lib.conn(), event_id, asset_id, first_of_each_key(std::move(numbers)));
  if (!written) return fail(written.error());
  // The typed numbers stand even when the burst numbers cannot be rebuilt.
  return routines::apply(lib, std::string(event_id));
}

Status Library::set_manual_numbers(std::string_view event_id, std::string_view asset_id,
                                   std::span<const std::string> typed) {
  auto rules = event_rules(event_id);
  if (!rules) return fail(rules.error());
  std::vector<AcceptedNumber> numbers;
  for (const auto& text : typed) {
    auto number = rules->manual_number(text);
    if (!number) return fail(number.error());
    numbers.push_back({.display = std::move(number->first), .key = std::move(number->second)});
  }
  return store_typed_numbers(*this, event_id, asset_id, std::move(numbers));
}

Status Library::clear_manual_lock(std::string_view asset_id) {
  std::string event_id;
  {
    auto txn = conn_.begin_write();
    if (!txn) return fail(txn.error());
    auto owner = event_of_photo(conn_, asset_id);
    if (!owner) return fail(owner.error());
    if (!*owner) return fail(error::Error::asset_not_found());
    event_id = std::move(**owner);
    const std::string now = utc_now();
    if (auto opened = conn_.execute("UPDATE assets SET manual_lock = 0 WHERE id = ?1", asset_id); !opened)
      return fail(opened.error());
    // The typed numbers stay as ordinary confirmed numbers until the next reading replaces them.
    auto unlocked =
        conn_.execute("UPDATE asset_numbers SET locked_manual = 0, updated_at = ?1 WHERE asset_id = ?2", now, asset_id);
    if (!unlocked) return fail(unlocked.error());
    if (auto logged = log_action(conn_, asset_id, "allow_reanalysis", now); !logged) return fail(logged.error());
    if (auto committed = txn->commit(); !committed) return fail(committed.error());
  }
  return routines::apply(*this, event_id);
}

}  // namespace library
