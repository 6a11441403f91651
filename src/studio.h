#pragma once
// Plain records that the library hands to the listing routes and the page.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

// ---- events (library/events.cpp)

// One event as the events home lists it. Hidden photos count only in `photos` and `hidden`.
struct EventSummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::int64_t photos = 0;
  std::int64_t hidden = 0;
  std::int64_t confirmed_photos = 0;
  std::int64_t riders = 0;
};

// ---- riders (library/riders.cpp)

// What the entry list tells about one rider.
struct RiderInfo {
  std::string name;  // possibly empty, never absent
  std::optional<std::string> team;
  std::optional<std::string> rider_class;  // the `class` column

  friend bool operator==(const RiderInfo&, const RiderInfo&) = default;
};

// The outcome of one entry-list import.
struct ImportEntryReport {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;          // rows that changed nothing or had no valid number
  std::vector<std::string> problems;  // one sentence per row with no valid number, in file order

  friend bool operator==(const ImportEntryReport&, const ImportEntryReport&) = default;
};

// ---- entry list (entry_list.cpp)

// The records of a CSV text, each a list of cell texts, in file order. The separator is ";" when
// the first line holds more of them than commas, else ","; double quotes quote, two inside quotes
// stand for one. Every line end outside quotes ends a record, so a blank line is one empty cell.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
// A cell as a rider's name, team or class: trimmed, its first 120 characters; none when blank.
std::optional<std::string> clean_name(std::string_view cell);

// ---- studio card (studio.cpp)

// The photographer's details shown to riders, from a settings object as Library::settings
// gives it: the six texts ("" when not set) and "watermark", true only for the text "1".
nlohmann::json studio_card(const nlohmann::json& settings);

}  // namespace studio
