#include "routines.h"

#include <optional>

#include "ids.h"
#include "library.h"

namespace routines {
namespace {

// The event's visible photos that have a capture time SQLite understands, with what their
// number rows say. Instants are whole milliseconds (SQLite keeps dates to the millisecond), so
// gaps are compared exactly.
constexpr const char* burst_query = R"(
SELECT a.id,
       CAST(ROUND(julianday(a.captured_at) * 86400000.0) AS INTEGER) AS captured_ms,
       a.manual_lock,
       COUNT(CASE WHEN n.state = 'confirmed' THEN 1 END),
       MIN(CASE WHEN n.state = 'confirmed' THEN n.grouping_key END),
       COUNT(n.id)
FROM assets a
LEFT JOIN asset_numbers n ON n.asset_id = a.id
WHERE a.event_id = ?1 AND a.hidden = 0 AND julianday(a.captured_at) IS NOT NULL
GROUP BY a.id
ORDER BY captured_ms, a.rowid)";

// The copied row gives the display form: any row of the event with that key will do.
constexpr const char* insert_routine_number = R"(
INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, locked_manual,
                           updated_at)
SELECT ?1, ?2, event_id, display_number, grouping_key, 'routine', 'confirmed', 0, ?5
FROM asset_numbers WHERE event_id = ?3 AND grouping_key = ?4 LIMIT 1)";

struct BurstRow {
  std::string asset_id;
  Entry entry;
};

Mark mark_of(bool manual_lock, std::int64_t confirmed, std::optional<std::string> smallest_key, std::int64_t all) {
  if (confirmed == 0) {
    if (manual_lock || all != 0) return Blocked{};
    return Empty{};
  }
  if (confirmed == 1 && smallest_key) return Number{std::move(*smallest_key)};
  return Several{};
}

Result<BurstRow> burst_row(const db::Row& row) {
  auto id = row.checked_text(0);
  if (!id) return fail(id.error());
  auto captured_ms = row.checked_i64(1);
  if (!captured_ms) return fail(captured_ms.error());
  auto manual_lock = row.checked_i64(2);
  if (!manual_lock) return fail(manual_lock.error());
  auto confirmed = row.checked_i64(3);
  if (!confirmed) return fail(confirmed.error());
  auto smallest_key = row.checked_opt_text(4);
  if (!smallest_key) return fail(smallest_key.error());
  auto all = row.checked_i64(5);
  if (!all) return fail(all.error());
  return BurstRow{std::move(*id),
                  Entry{*captured_ms, mark_of(*manual_lock != 0, *confirmed, std::move(*smallest_key), *all)}};
}

// The whole list or the first row error: a partial burst would pair the wrong photos.
Result<std::vector<BurstRow>> burst_rows(db::Connection& conn, const std::string& event_id) {
  std::vector<BurstRow> rows;
  auto read = db::for_each_checked_row(
      conn, burst_query,
      [&](const db::Row& row) -> Status {
        auto burst = burst_row(row);
        if (!burst) return fail(burst.error());
        rows.push_back(std::move(*burst));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return rows;
}

Status insert_routine_numbers(db::Connection& conn, const std::string& event_id, const std::vector<BurstRow>& rows,
                              const std::vector<Pair>& pairs) {
  auto stmt = conn.prepare(insert_routine_number);
  if (!stmt) return fail(stmt.error());
  const std::string now = library::utc_now();  // one time for every row of the run
  for (const auto& pair : pairs) {
    if (auto reset = stmt->reset(); !reset) return reset;
    if (auto bound = stmt->bind(ids::new_id(), rows[pair.position].asset_id, event_id, pair.key, now); !bound)
      return bound;
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
  }
  return {};
}

// The run so far: the key of its last Number photo and the Empty photos seen since.
struct Run {
  std::optional<std::string> key;
  std::vector<std::size_t> pending;

  void restart(const Mark& mark) {
    pending.clear();
    const auto* number = std::get_if<Number>(&mark);
    key = number ? std::optional<std::string>(number->key) : std::nullopt;
  }
};

// A run closed by a photo of the run's own number: every pending photo receives that number.
void pair_pending(std::vector<std::size_t>& pending, const std::string& closing_key, std::vector<Pair>& pairs) {
  for (auto position : pending) pairs.push_back(Pair{position, closing_key});
  pending.clear();
}

}  // namespace

std::vector<Pair> fill(std::span<const Entry> entries) {
  std::vector<Pair> pairs;
  Run run;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Mark& mark = entries[i].mark;
    if (i == 0 || entries[i].captured_ms - entries[i - 1].captured_ms > max_gap_ms) {
      run.restart(mark);
    } else if (std::holds_alternative<Empty>(mark)) {
      if (run.key) run.pending.push_back(i);
    } else if (std::holds_alternative<Several>(mark)) {
      run.restart(mark);
    } else if (const auto* number = std::get_if<Number>(&mark)) {
      if (run.key == number->key) pair_pending(run.pending, number->key, pairs);
      run.restart(mark);
    }
    // A Blocked photo neither receives a number nor ends the run.
  }
  return pairs;
}

Status apply(library::Library& lib, const std::string& event_id) {
  auto discipline = lib.discipline(event_id);
  if (!discipline) return fail(discipline.error());
  if (*discipline != recognize::Discipline::Gymnastics) return {};

  auto& conn = lib.conn();
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  auto cleared = conn.execute("DELETE FROM asset_numbers WHERE event_id = ?1 AND origin = 'routine'", event_id);
  if (!cleared) return fail(cleared.error());
  auto rows = burst_rows(conn, event_id);
  if (!rows) return fail(rows.error());

  std::vector<Entry> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(row.entry);
  if (auto written = insert_routine_numbers(conn, event_id, *rows, fill(entries)); !written) return written;
  return txn->commit();
}

}  // namespace routines
