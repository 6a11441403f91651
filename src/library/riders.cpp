// Riders of an event: the entry list by grouping key, and the number rules built from it.

#include <set>
#include <utility>

#include "library.h"

namespace library {
namespace {

Result<std::pair<std::string, studio::RiderInfo>> rider_from_row(const db::Row& row) {
  auto key = row.checked_text(0);
  if (!key) return fail(key.error());
  auto name = row.checked_text(1);
  if (!name) return fail(name.error());
  auto team = row.checked_opt_text(2);
  if (!team) return fail(team.error());
  auto rider_class = row.checked_opt_text(3);
  if (!rider_class) return fail(rider_class.error());
  return std::pair(
      std::move(*key),
      studio::RiderInfo{.name = std::move(*name), .team = std::move(*team), .rider_class = std::move(*rider_class)});
}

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

}  // namespace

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

Result<recognize::EventRules> Library::event_rules(std::string_view event_id) {
  auto keys = rider_keys(conn_, event_id);
  if (!keys) return fail(keys.error());
  auto sport = discipline(event_id);
  if (!sport) return fail(sport.error());
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  return recognize::EventRules{.riders = std::move(*keys), .discipline = *sport, .collapse_leading_zeros = *collapse};
}

}  // namespace library
