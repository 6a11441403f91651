// The photographer's corrections to people (names, numbers, merges) and the face numbers that
// follow from the people's links.

#include "faces.h"
#include "ids.h"
#include "library.h"
#include "recognize.h"
#include "routines.h"
#include "text.h"

namespace faces {

// first_text fails on a query error and gives an empty value when no row matches, which becomes
// the not-found message.
Result<std::string> person_event(library::Library& library, std::string_view person_id) {
  auto event = db::first_text(library.conn(), "SELECT event_id FROM people WHERE id = ?1", person_id);
  if (!event) return fail(event.error());
  if (!*event) return fail(error::Error::message("Persona non trovata."));
  return **event;
}

Status rename(library::Library& library, std::string_view person_id, std::string_view name) {
  // Checked first because an UPDATE of a missing id changes nothing and would still succeed.
  if (auto event = person_event(library, person_id); !event) return fail(event.error());
  auto trimmed = text::trim(name);
  // A name blank after trimming is stored as NULL, clearing the person's name.
  auto stored =
      library.conn().execute("UPDATE people SET name = ?1 WHERE id = ?2",
                             trimmed.empty() ? std::nullopt : std::optional<std::string_view>(trimmed), person_id);
  if (!stored) return fail(stored.error());
  return {};
}

Status answer_link(library::Library& library, std::string_view person_id, std::string_view number, bool yes) {
  auto event = person_event(library, person_id);
  if (!event) return fail(event.error());
  if (!yes) {
    // Appends "number,", the form split_rejected reads back; the number is stored as given, not
    // through the event's rules, and rejecting it again appends it again.
    auto rejected = library.conn().execute("UPDATE people SET rejected_keys = rejected_keys || ?1 || ',' WHERE id = ?2",
                                           number, person_id);
    if (!rejected) return fail(rejected.error());
    return {};
  }
  auto rules = library.event_rules(*event);
  if (!rules) return fail(rules.error());
  // The event's rules turn the typed number into a pair whose second member is the grouping key
  // stored on the person; a number they refuse fails before anything is written.
  auto typed = rules->manual_number(number);
  if (!typed) return fail(typed.error());
  auto linked = library.conn().execute("UPDATE people SET grouping_key = ?1 WHERE id = ?2", typed->second, person_id);
  if (!linked) return fail(linked.error());
  return apply_links(library, *event);
}

Status merge(library::Library& library, std::string_view from, std::string_view into) {
  const auto refused = [] {
    return error::Error::message("Si possono unire solo due persone diverse dello stesso evento.");
  };
  auto from_event = person_event(library, from);
  if (!from_event) return fail(from_event.error());
  // from is looked up before the equality test, so an unknown id reports the not-found message
  // rather than the refusal.
  if (from == into) return fail(refused());
  auto into_event = person_event(library, into);
  if (!into_event) return fail(into_event.error());
  if (*from_event != *into_event) return fail(refused());
  auto& conn = library.conn();
  {
    auto txn = conn.begin_write();
    if (!txn) return fail(txn.error());
    // In one transaction faces move first, then into takes from's name and key only where its own
    // are NULL; the subqueries read from's row, so the DELETE must come after them.
    for (auto sql : {"UPDATE faces SET person_id = ?1 WHERE person_id = ?2",
                     "UPDATE people SET name = COALESCE(name, (SELECT name FROM people WHERE id = ?2)), "
                     "grouping_key = COALESCE(grouping_key, (SELECT grouping_key FROM people WHERE id = ?2)) "
                     "WHERE id = ?1"}) {
      if (auto done = conn.execute(sql, into, from); !done) return fail(done.error());
    }
    if (auto gone = conn.execute("DELETE FROM people WHERE id = ?1", from); !gone) return fail(gone.error());
    if (auto done = txn->commit(); !done) return fail(done.error());
  }
  // Both events are equal here; numbers are recomputed after the commit, so a failure there leaves
  // the merge in place.
  return apply_links(library, *from_event);
}

namespace {

struct FaceNumber {
  std::string photo_id;
  std::string grouping_key;
  std::string display;
};

Result<std::vector<FaceNumber>> face_numbers(db::Connection& conn, std::string_view event_id) {
  // One row per photo and linked key, for photos not manually locked that do not yet carry that
  // key under any origin.
  std::vector<FaceNumber> rows;
  auto read = db::for_each_checked_row(
      conn,
      "SELECT DISTINCT f.asset_id, p.grouping_key, (SELECT display_number FROM asset_numbers n "
      "WHERE n.event_id = p.event_id AND n.grouping_key = p.grouping_key LIMIT 1) "
      "FROM people p JOIN faces f ON f.person_id = p.id JOIN assets a ON a.id = f.asset_id "
      "WHERE p.event_id = ?1 AND p.grouping_key IS NOT NULL AND a.manual_lock = 0 "
      "AND NOT EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = f.asset_id AND n.grouping_key = "
      "p.grouping_key)",
      [&](const db::Row& row) -> Status {
        auto photo = row.checked_text(0);
        if (!photo) return fail(photo.error());
        auto key = row.checked_text(1);
        if (!key) return fail(key.error());
        // The display is the text some row of the event stores for that key (LIMIT 1 without
        // order); with none, or an empty one, the key itself is shown.
        auto display = row.opt_text(2).value_or("");
        rows.push_back({std::move(*photo), *key, display.empty() ? *key : display});
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return rows;
}

}  // namespace

Status apply_links(library::Library& library, std::string_view event_id) {
  auto& conn = library.conn();
  {
    auto txn = conn.begin_write();
    if (!txn) return fail(txn.error());
    // Unlocked confirmed face and burst numbers are deleted first, so people unlinked or merged
    // lose theirs, and face_numbers, which skips photos already carrying a key, rebuilds the rest.
    auto cleared = conn.execute(
        "DELETE FROM asset_numbers WHERE event_id = ?1 AND origin IN ('face', 'routine') AND state = 'confirmed' "
        "AND locked_manual = 0",
        event_id);
    if (!cleared) return fail(cleared.error());
    auto rows = face_numbers(conn, event_id);
    if (!rows) return fail(rows.error());
    // Every row of one run shares one timestamp.
    const auto now = library::utc_now();
    for (const auto& row : *rows) {
      auto written = conn.execute(
          "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
          "locked_manual, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'face', 'confirmed', 0, ?6)",
          ids::new_id(), row.photo_id, event_id, row.display, row.grouping_key, now);
      if (!written) return fail(written.error());
    }
    if (auto done = txn->commit(); !done) return fail(done.error());
  }
  // Burst numbers are rebuilt after the commit, outside the transaction.
  return routines::apply(library, std::string(event_id));
}

}  // namespace faces
