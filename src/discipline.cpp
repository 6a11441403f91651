/*
 * Maps each discipline to and from its lowercase name by its position in one table, and builds the
 * policy version string that is stored with a reading.
 */
#include "discipline.h"

#include <array>

#include "text.h"

namespace recognize {
namespace {

// The order must match the enumerators, because parse casts an index to Value and as_str indexes
// by value_.
constexpr std::array<std::string_view, Discipline::count> names = {
    "moto", "auto", "kart", "rally", "motocross", "running", "cycling", "triathlon", "gymnastics", "other", "aviation",
};

}  // namespace

std::optional<Discipline> Discipline::parse(std::string_view text) {
  std::string_view name = text::trim(text);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (text::iequals_ascii(name, names[i])) return Discipline(static_cast<Value>(i));
  return std::nullopt;
}

std::string_view Discipline::as_str() const { return names[value_]; }

std::string policy_version(Discipline discipline) {
  if (discipline == Discipline::Moto) return "motorcycle-v1-2026-10-22";
  return std::string(discipline.as_str()) + "-v1-2026-11-12";
}

}  // namespace recognize
