// Number groups of an event in the number key order, the cover photo of each number, and the
// search by number.

#include <algorithm>
#include <limits>
#include <utility>

#include "grammar.h"
#include "library.h"

namespace library {
namespace {

// Computed once per group, not once per comparison.
struct NumberKey {
  // The defaults are those of a display with no digits: such a key sorts after every display that
  // starts with a digit and after every digit value.
  bool starts_without_digit = true;
  std::uint64_t digits_value = std::numeric_limits<std::uint64_t>::max();
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// All ASCII digits of the text read as one number; none, or too many for 64 bits, give the largest value.
std::uint64_t digits_value(std::string_view text) {
  // The largest value marks both "no digits" and "too many digits", so all such displays tie here
  // and fall back to byte order.
  constexpr auto kNone = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool any = false;
  for (char c : text) {
    if (!is_ascii_digit(c)) continue;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The value fits only while value * 10 + digit stays within the maximum, i.e. while value <=
    // (max - digit) / 10. With max 18446744073709551615, value 1844674407370955161 and digit 6,
    // the bound is 1844674407370955160, so the text gives the largest value.
    if (value > (kNone - digit) / 10) return kNone;
    value = value * 10 + digit;
    any = true;
  }
  return any ? value : kNone;
}

// An empty display counts as starting without a digit. Digits are read across the whole text, so
// "A12-3" gives a key that does not start with a digit and has value 123.
NumberKey number_key(std::string_view display) {
  return NumberKey{
      .starts_without_digit = display.empty() || !is_ascii_digit(display.front()),
      .digits_value = digits_value(display),
  };
}

// Columns 0 to 2 are the grouping key, the display number and the row count of the
// confirmed_groups query; the first column that fails to read ends the row with its error.
Result<NumberGroup> group_from_row(const db::Row& row) {
  auto key = row.checked_text(0);
  if (!key) return fail(key.error());
  auto display = row.checked_text(1);
  if (!display) return fail(display.error());
  auto count = row.checked_i64(2);
  if (!count) return fail(count.error());
  return NumberGroup{.grouping_key = std::move(*key), .display_number = std::move(*display), .count = *count};
}

// Columns are the photo id, its smallest file path and the display number, in the order of the
// search query.
Result<SearchHit> hit_from_row(const db::Row& row) {
  auto id = row.checked_text(0);
  if (!id) return fail(id.error());
  auto path = row.checked_text(1);
  if (!path) return fail(path.error());
  auto display = row.checked_text(2);
  if (!display) return fail(display.error());
  return SearchHit{.asset_id = std::move(*id), .path = std::move(*path), .display_number = std::move(*display)};
}

// True only when a confirmed row for this event, key and photo exists; EXISTS always yields one
// row holding 0 or 1, so the single step reads it.
Result<bool> carries_confirmed(db::Connection& conn, std::string_view event_id, std::string_view grouping_key,
                               std::string_view asset_id) {
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM asset_numbers WHERE event_id = ?1 AND grouping_key = ?2 AND asset_id = ?3 AND "
      "state = 'confirmed')");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(event_id, grouping_key, asset_id); !bound) return fail(bound.error());
  if (auto stepped = stmt->next(); !stepped) return fail(stepped.error());
  auto found = stmt->row().checked_i64(0);
  if (!found) return fail(found.error());
  return *found != 0;
}

}  // namespace

// Keys are computed once into pairs before sorting. Example: "12", "3", "A1", "" sort as "3", "12"
// (both start with a digit, 3 < 12), then "A1" (value 1), then "" (largest value). The sort is
// stable, so equal displays keep the query's order.
void sort_in_number_key_order(std::vector<NumberGroup>& groups) {
  std::vector<std::pair<NumberKey, NumberGroup>> keyed;
  keyed.reserve(groups.size());
  for (auto& group : groups) keyed.emplace_back(number_key(group.display_number), std::move(group));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // A display goes first here only when it starts with a digit and the other does not.
    if (a.first.starts_without_digit != b.first.starts_without_digit) return b.first.starts_without_digit;
    if (a.first.digits_value != b.first.digits_value) return a.first.digits_value < b.first.digits_value;
    // std::string compares as unsigned bytes.
    return a.second.display_number < b.second.display_number;
  });
  groups.clear();
  for (auto& entry : keyed) groups.push_back(std::move(entry.second));
}

// One group per distinct pair of grouping key and display number among the confirmed numbers of
// visible photos, so one key written two ways gives two groups; count is the number of such rows.
Result<std::vector<NumberGroup>> Library::confirmed_groups(std::string_view event_id) {
  std::vector<NumberGroup> groups;
  auto read = db::for_each_checked_row(
      conn_,
      "SELECT asset_numbers.grouping_key, asset_numbers.display_number, COUNT(*) FROM asset_numbers JOIN assets ON "
      "assets.id = asset_numbers.asset_id WHERE asset_numbers.event_id = ?1 AND asset_numbers.state = 'confirmed' "
      "AND assets.hidden = 0 GROUP BY asset_numbers.grouping_key, asset_numbers.display_number",
      [&](const db::Row& row) -> Status {
        auto group = group_from_row(row);
        if (!group) return fail(group.error());
        groups.push_back(std::move(*group));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  sort_in_number_key_order(groups);
  return groups;
}

// For each key, the photo ranked first wins: a chosen cover, then fewest confirmed numbers, then
// none under review, then scene (other, people, pack), then known and highest sharpness, then sort
// order with gaps last, then rowid. Only visible photos with a thumb preview qualify, so a chosen
// cover without one is passed over and a key with no candidate is absent from the map.
Result<std::map<std::string, std::string>> Library::group_covers(std::string_view event_id) {
  std::map<std::string, std::string> covers;
  auto read = db::for_each_checked_row(
      conn_,
      "SELECT grouping_key, asset_id FROM (SELECT n.grouping_key, n.asset_id, ROW_NUMBER() OVER (PARTITION BY "
      "n.grouping_key ORDER BY c.asset_id IS NULL, (SELECT COUNT(*) FROM asset_numbers m WHERE m.asset_id = "
      "n.asset_id AND m.state = 'confirmed'), EXISTS (SELECT 1 FROM asset_numbers r WHERE r.asset_id = n.asset_id "
      "AND r.state = 'review'), CASE a.scene WHEN 'pack' THEN 2 WHEN 'people' THEN 1 ELSE 0 END, "
      "json_extract(a.quality_json, '$.sharpness') IS NULL, json_extract(a.quality_json, '$.sharpness') DESC, "
      "a.sort_order IS NULL, a.sort_order, a.rowid) AS rank FROM asset_numbers n JOIN assets a ON a.id = n.asset_id "
      "LEFT JOIN covers c ON c.event_id = n.event_id AND c.grouping_key = n.grouping_key AND c.asset_id = "
      "n.asset_id WHERE n.event_id = ?1 AND n.state = 'confirmed' AND a.hidden = 0 AND EXISTS (SELECT 1 FROM "
      "previews p WHERE p.asset_id = a.id AND p.kind = 'thumb')) WHERE rank = 1",
      [&](const db::Row& row) -> Status {
        auto key = row.checked_text(0);
        if (!key) return fail(key.error());
        auto asset_id = row.checked_text(1);
        if (!asset_id) return fail(asset_id.error());
        covers.insert_or_assign(std::move(*key), std::move(*asset_id));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return covers;
}

// The check and the choice share one write transaction: the photo still carries the number when
// the choice is written, whatever a reading job does meanwhile.
Status Library::set_group_cover(std::string_view event_id, std::string_view grouping_key, std::string_view asset_id) {
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  auto carries = carries_confirmed(conn_, event_id, grouping_key, asset_id);
  if (!carries) return fail(carries.error());
  if (!*carries) return fail(error::Error::message("Questa foto non ha quel numero confermato."));
  // One cover per event and key: choosing again replaces the earlier photo.
  auto chosen = conn_.execute(
      "INSERT INTO covers (event_id, grouping_key, asset_id) VALUES (?1, ?2, ?3) ON CONFLICT (event_id, "
      "grouping_key) DO UPDATE SET asset_id = excluded.asset_id",
      event_id, grouping_key, asset_id);
  if (!chosen) return fail(chosen.error());
  return txn->commit();
}

// The event's leading-zero setting is read first; a failure to read it fails the search.
Result<std::vector<SearchHit>> Library::search(std::string_view event_id, std::string_view typed) {
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  return search_with_collapse(event_id, typed, *collapse);
}

Result<std::vector<SearchHit>> Library::search_with_collapse(std::string_view event_id, std::string_view typed,
                                                             bool collapse) {
  // The typed text becomes a grouping key and is matched only for equality with the stored key;
  // there is no partial match.
  std::string key = grammar::grouping_key(grammar::normalize_token(typed), collapse);
  std::vector<SearchHit> hits;
  // One hit per visible photo carrying the number as confirmed; photos with no file rows drop out
  // through the join. Hits follow sort order with gaps last, then rowid.
  auto read = db::for_each_checked_row(
      conn_,
      "SELECT assets.id, MIN(files.path), asset_numbers.display_number FROM asset_numbers JOIN assets ON assets.id = "
      "asset_numbers.asset_id JOIN files ON files.asset_id = assets.id WHERE asset_numbers.event_id = ?1 AND "
      "asset_numbers.grouping_key = ?2 AND asset_numbers.state = 'confirmed' AND assets.hidden = 0 GROUP BY "
      "assets.id ORDER BY CASE WHEN assets.sort_order IS NULL THEN 1 ELSE 0 END, assets.sort_order, assets.rowid",
      [&](const db::Row& row) -> Status {
        auto hit = hit_from_row(row);
        if (!hit) return fail(hit.error());
        hits.push_back(std::move(*hit));
        return {};
      },
      event_id, key);
  if (!read) return fail(read.error());
  return hits;
}

}  // namespace library
