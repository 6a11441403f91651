// Deciding a photo's review candidates. A decision is stored as typed numbers, so the decided
// photo is locked like one whose numbers were typed.

#include <utility>

#include "grammar.h"
#include "library.h"
#include "library/manual.h"

namespace library {
namespace {

// Kept as stored, not checked again: rules changed since they were accepted (another discipline)
// must not make a photo impossible to decide.
Result<std::vector<AcceptedNumber>> stored_confirmed(db::Connection& conn, std::string_view asset_id) {
  std::vector<AcceptedNumber> numbers;
  auto read = db::for_each_checked_row(
      conn,
      "SELECT display_number, grouping_key FROM asset_numbers WHERE asset_id = ?1 AND state = 'confirmed' ORDER BY "
      "display_number",
      [&](const db::Row& row) -> Status {
        auto display = row.checked_text(0);
        if (!display) return fail(display.error());
        auto key = row.checked_text(1);
        if (!key) return fail(key.error());
        numbers.push_back({.display = std::move(*display), .key = std::move(*key)});
        return {};
      },
      asset_id);
  if (!read) return fail(read.error());
  return numbers;
}

// The first candidate, as stored, whose key is the sent number's: #12 chooses 12, and 07 chooses
// 7 where leading zeros collapse.
std::optional<std::string> chosen_candidate(const std::vector<std::string>& candidates, std::string_view sent,
                                            bool collapse) {
  std::string key = grammar::grouping_key(grammar::normalize_token(sent), collapse);
  for (const auto& candidate : candidates) {
    if (grammar::grouping_key(candidate, collapse) == key) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Status Library::resolve_review(std::string_view event_id, std::string_view asset_id,
                               std::optional<std::string_view> number) {
  auto candidates = review_numbers(asset_id);
  if (!candidates) return fail(candidates.error());
  auto numbers = stored_confirmed(conn_, asset_id);
  if (!numbers) return fail(numbers.error());
  auto rules = event_rules(event_id);
  if (!rules) return fail(rules.error());
  if (!number) {
    if (candidates->empty()) return fail(error::Error::message("Questa foto non ha candidati da scartare."));
    return store_typed_numbers(*this, event_id, asset_id, std::move(*numbers));
  }
  auto chosen = chosen_candidate(*candidates, *number, rules->collapse_leading_zeros);
  if (!chosen) return fail(error::Error::message("Quel numero non è tra i candidati di questa foto."));
  // Only the chosen number meets today's rules.
  auto accepted = rules->manual_number(*chosen);
  if (!accepted) return fail(accepted.error());
  numbers->push_back({.display = std::move(accepted->first), .key = std::move(accepted->second)});
  return store_typed_numbers(*this, event_id, asset_id, std::move(*numbers));
}

}  // namespace library
