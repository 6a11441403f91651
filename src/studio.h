#pragma once
// Plain records that the library hands to the listing routes and the page.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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

// ---- studio card (studio.cpp)

// The photographer's details shown to riders, from a settings object as Library::settings
// gives it: the six texts ("" when not set) and "watermark", true only for the text "1".
nlohmann::json studio_card(const nlohmann::json& settings);

}  // namespace studio
