// Riders of an event: the entry list by grouping key, the number rules built from it, names typed
// on the riders' groups and the import of the organisers' CSV.

#include <glib.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "library.h"
#include "text.h"

namespace library {
namespace {

// The name, team and class columns from `first` on.
Result<studio::RiderInfo> rider_fields(const db::Row& row, int first) {
  // The name is read with checked_text and team and class with checked_opt_text. The first column
  // that fails to read ends the read with its error.
  auto name = row.checked_text(first);
  if (!name) return fail(name.error());
  auto team = row.checked_opt_text(first + 1);
  if (!team) return fail(team.error());
  auto rider_class = row.checked_opt_text(first + 2);
  if (!rider_class) return fail(rider_class.error());
  return studio::RiderInfo{.name = std::move(*name), .team = std::move(*team), .rider_class = std::move(*rider_class)};
}

// Reads a row laid out as grouping key, then name, team and class, as rider_info selects them.
Result<std::pair<std::string, studio::RiderInfo>> rider_from_row(const db::Row& row) {
  auto key = row.checked_text(0);
  if (!key) return fail(key.error());
  auto rider = rider_fields(row, 1);
  if (!rider) return fail(rider.error());
  return std::pair(std::move(*key), std::move(*rider));
}

// Every grouping key of the event, ordered. event_rules hands this set on as the riders of its
// EventRules.
Result<std::set<std::string>> rider_keys(db::Connection& conn, std::string_view event_id) {
  std::set<std::string> keys;
  auto read = db::for_each_checked_row(
      conn, "SELECT grouping_key FROM riders WHERE event_id = ?1",
      [&](const db::Row& row) -> Status {
        auto key = row.checked_text(0);
        if (!key) return fail(key.error());
        keys.insert(std::move(*key));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return keys;
}

// ---- entry list

constexpr std::array<std::string_view, 13> number_words = {
    "numero", "number", "no", "nr", "no.", "num", "n", "#", "pettorale", "bib", "dossard", "dorsal", "startnummer"};
// A header cell must equal one of these words whole after header_word, so "Nome pilota" matches no
// column.
constexpr std::array<std::string_view, 7> name_words = {"name",   "nome",   "rider",  "pilota",
                                                        "driver", "atleta", "athlete"};
constexpr std::array<std::string_view, 4> team_words = {"team", "club", "squadra", "società"};
constexpr std::array<std::string_view, 3> class_words = {"class", "classe", "categoria"};

// Header cells are matched trimmed and lower-cased by Unicode rules ("SOCIETÀ" is "società").
std::string header_word(std::string_view cell) {
  // Text that is not valid UTF-8 skips lowering, since g_utf8_strdown needs valid input. Such a
  // cell can match none of the words, which are all valid UTF-8.
  std::string_view trimmed = text::trim(cell);
  if (!text::is_valid_utf8(trimmed)) return std::string(trimmed);
  gchar* lower = g_utf8_strdown(trimmed.data(), static_cast<gssize>(trimmed.size()));
  // g_utf8_strdown returns a newly allocated string, copied here and then freed.
  std::string word(lower);
  g_free(lower);
  return word;
}

template <std::size_t N>
std::optional<std::size_t> column_of(const std::vector<std::string>& header_words,
                                     const std::array<std::string_view, N>& words) {
  // The leftmost matching header wins: with both "bib" and "numero" columns, whichever comes first
  // is the number.
  for (std::size_t i = 0; i < header_words.size(); ++i) {
    if (std::ranges::find(words, header_words[i]) != words.end()) return i;
  }
  return std::nullopt;
}

// Column indexes in the header row. The number is required; the others are none when no header
// word matched.
struct EntryColumns {
  std::size_t number = 0;
  std::optional<std::size_t> name, team, rider_class;
};

// The header is refused unless it has a number column and at least one of name, team or class.
// This happens before any row is written.
Result<EntryColumns> entry_columns(const std::vector<std::string>& header) {
  std::vector<std::string> words;
  for (const auto& cell : header) words.push_back(header_word(cell));
  auto number = column_of(words, number_words);
  if (!number) return fail(error::Error::message("Manca la colonna del numero (numero, pettorale, number, bib, #)."));
  EntryColumns columns{.number = *number,
                       .name = column_of(words, name_words),
                       .team = column_of(words, team_words),
                       .rider_class = column_of(words, class_words)};
  if (!columns.name && !columns.team && !columns.rider_class)
    return fail(error::Error::message("Servono nome, squadra o classe oltre al numero."));
  return columns;
}

// Spreadsheets may write more than one byte order mark at the start.
std::string_view without_byte_order_marks(std::string_view csv) {
  // Only the UTF-8 byte order mark is stripped, as many times as it repeats.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (csv.starts_with(bom)) csv.remove_prefix(bom.size());
  return csv;
}

std::string_view cell_at(const std::vector<std::string>& record, std::size_t column) {
  // A short row lacks trailing cells, so a column past its end reads as an empty cell.
  return column < record.size() ? std::string_view(record[column]) : std::string_view();
}

std::optional<std::string> cell_value(const std::vector<std::string>& record, std::optional<std::size_t> column) {
  // A column missing from the header gives none, which keeps the stored value. studio::clean_name
  // can also give none for the cell, and then the stored value is kept as well.
  if (!column) return std::nullopt;
  return studio::clean_name(cell_at(record, *column));
}

bool is_blank_record(const std::vector<std::string>& record) {
  // A row with no cells, or only whitespace cells, is skipped without being counted or reported.
  return std::ranges::all_of(record, [](const std::string& cell) { return text::trim(cell).empty(); });
}

// What one row of the file gives; none keeps the stored value.
struct EntryValues {
  std::optional<std::string> name, team, rider_class;
};

// Only values the row gives are compared. For example, a stored team "Red" with no team column in
// the file counts as unchanged unless the name or class differ. A given team against a stored none
// is a change.
bool changes_rider(const studio::RiderInfo& stored, const EntryValues& given) {
  return (given.name && *given.name != stored.name) || (given.team && given.team != stored.team) ||
         (given.rider_class && given.rider_class != stored.rider_class);
}

Result<std::optional<studio::RiderInfo>> stored_rider(db::Connection& conn, std::string_view event_id,
                                                      std::string_view key) {
  // The ON CONFLICT target of write_entry makes (event_id, grouping_key) unique, so at most one
  // row is read. It is none for a new key.
  std::optional<studio::RiderInfo> stored;
  auto read = db::for_each_checked_row(
      conn, "SELECT name, team, class FROM riders WHERE event_id = ?1 AND grouping_key = ?2",
      [&](const db::Row& row) -> Status {
        auto rider = rider_fields(row, 0);
        if (!rider) return fail(rider.error());
        stored = std::move(*rider);
        return {};
      },
      event_id, key);
  if (!read) return fail(read.error());
  return stored;
}

Status write_entry(db::Connection& conn, std::string_view event_id, std::string_view key, const EntryValues& given) {
  // A new rider gets an empty name when the row gives none. On conflict, each COALESCE keeps the
  // stored column when the row gives none, so a row can add or change a value but never clear one.
  auto written = conn.execute(
      "INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES (?1, ?2, COALESCE(?3, ''), ?4, ?5) "
      "ON CONFLICT (event_id, grouping_key) DO UPDATE SET name = COALESCE(?3, name), team = COALESCE(?4, team), "
      "class = COALESCE(?5, class)",
      event_id, key, given.name, given.team, given.rider_class);
  if (!written) return fail(written.error());
  return {};
}

std::string invalid_number_problem(std::size_t row_number, std::string_view cell) {
  // For example, row 5 with the cell " A1 " gives: riga 5: numero non valido «A1».
  return "riga " + std::to_string(row_number) + ": numero non valido «" + std::string(text::trim(cell)) + "»";
}

// Merges one usable row into the event's riders and counts it.
Status merge_entry(db::Connection& conn, std::string_view event_id, std::string_view key, const EntryValues& given,
                   studio::ImportEntryReport& report) {
  // The rider is read before the write so the count can tell a new key (added) from a changed one
  // (updated) or an unchanged one (skipped). A second row with the same key is compared with what
  // the first one wrote.
  auto stored = stored_rider(conn, event_id, key);
  if (!stored) return fail(stored.error());
  if (auto written = write_entry(conn, event_id, key, given); !written) return written;
  if (!*stored)
    ++report.added;
  else if (changes_rider(**stored, given))
    ++report.updated;
  else
    ++report.skipped;
  return {};
}

}  // namespace

// Keys are unique per event, so insert_or_assign sees each key once.
Result<std::map<std::string, studio::RiderInfo>> Library::rider_info(std::string_view event_id) {
  std::map<std::string, studio::RiderInfo> riders;
  auto read = db::for_each_checked_row(
      conn_, "SELECT grouping_key, name, team, class FROM riders WHERE event_id = ?1",
      [&](const db::Row& row) -> Status {
        auto rider = rider_from_row(row);
        if (!rider) return fail(rider.error());
        riders.insert_or_assign(std::move(rider->first), std::move(rider->second));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return riders;
}

// Any of the three reads that fails ends the call with its error. The result is what manual_number
// checks number cells and review choices against.
Result<recognize::EventRules> Library::event_rules(std::string_view event_id) {
  auto keys = rider_keys(conn_, event_id);
  if (!keys) return fail(keys.error());
  auto sport = discipline(event_id);
  if (!sport) return fail(sport.error());
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  return recognize::EventRules{.riders = std::move(*keys), .discipline = *sport, .collapse_leading_zeros = *collapse};
}

Status Library::set_rider_name(std::string_view event_id, std::string_view grouping_key, std::string_view name) {
  // A name that clean_name accepts is upserted and leaves team and class as they were.
  if (auto cleaned = studio::clean_name(name)) {
    auto stored = conn_.execute(
        "INSERT INTO riders (event_id, grouping_key, name) VALUES (?1, ?2, ?3) ON CONFLICT (event_id, grouping_key) "
        "DO UPDATE SET name = excluded.name",
        event_id, grouping_key, *cleaned);
    if (!stored) return fail(stored.error());
    return {};
  }
  // A rider known by team or class stays without a name; one known only by name goes.
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  auto cleared =
      conn_.execute("UPDATE riders SET name = '' WHERE event_id = ?1 AND grouping_key = ?2", event_id, grouping_key);
  if (!cleared) return fail(cleared.error());
  auto removed = conn_.execute(
      "DELETE FROM riders WHERE event_id = ?1 AND grouping_key = ?2 AND name = '' AND team IS NULL AND class IS NULL",
      event_id, grouping_key);
  if (!removed) return fail(removed.error());
  return txn->commit();
}

Result<studio::ImportEntryReport> Library::import_entry_list(std::string_view event_id, std::string_view csv) {
  // The rules are read first, so every number cell is checked against today's rider list,
  // discipline and leading-zero setting.
  auto rules = event_rules(event_id);
  if (!rules) return fail(rules.error());
  auto records = studio::parse_csv(without_byte_order_marks(csv));
  // A file that parses to no records is refused before any transaction begins.
  if (records.empty()) return fail(error::Error::message("Il file è vuoto."));
  auto columns = entry_columns(records.front());
  if (!columns) return fail(columns.error());

  // Every row is merged in one write transaction. A storage failure on any row returns before the
  // commit.
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  studio::ImportEntryReport report;
  // Row numbers count the header as 1 and blank lines too, as a spreadsheet shows them.
  for (std::size_t index = 1; index < records.size(); ++index) {
    const auto& record = records[index];
    if (is_blank_record(record)) continue;
    std::string_view number_cell = cell_at(record, columns->number);
    // A row whose number manual_number refuses is counted as skipped and reported, and the import
    // goes on. The record at index 2 is reported as row 3.
    auto number = rules->manual_number(number_cell);
    if (!number) {
      ++report.skipped;
      report.problems.push_back(invalid_number_problem(index + 1, number_cell));
      continue;
    }
    EntryValues given{.name = cell_value(record, columns->name),
                      .team = cell_value(record, columns->team),
                      .rider_class = cell_value(record, columns->rider_class)};
    // The rider's key is the grouping key that manual_number gives, not the cell text. So "07" and
    // "7" merge into one rider where leading zeros collapse.
    if (auto merged = merge_entry(conn_, event_id, number->second, given, report); !merged) return fail(merged.error());
  }
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  return report;
}

}  // namespace library
