#pragma once
// Race-number reading: which texts can be numbers of an event.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "discipline.h"
#include "error.h"

namespace recognize {

// ---- Event rules ----------------------------------------------------------

// The number rules of one event; built once and shared read-only by reading threads.
struct EventRules {
  // Grouping keys of the entry list; only they admit reads that look like years or engine sizes.
  std::set<std::string> riders;
  Discipline discipline;
  bool collapse_leading_zeros = false;

  // Whether a normalised token read from a photo may be a number of this event.
  bool accepts_read(std::string_view token) const;
  // The display number for a raw reading, or none when the rules refuse it.
  std::optional<std::string> read_number(std::string_view raw) const;
  // (display number, grouping key) for a typed number; typed numbers skip the entry-list rules.
  Result<std::pair<std::string, std::string>> manual_number(std::string_view typed) const;
};

}  // namespace recognize
