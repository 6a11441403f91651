#pragma once
// Burst routines: at gymnastics events, an unnumbered photo shot between two photos of the same
// number, without a long pause, gets that number too (origin "routine").

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.h"

namespace library {
class Library;
}

namespace routines {

// No number row at all and not set by hand: may receive a routine number.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// No confirmed number, but candidates to review or numbers set by hand: passed over.
struct Blocked {
  friend bool operator==(const Blocked&, const Blocked&) = default;
};
// Exactly one confirmed number: starts, continues or closes a run.
struct Number {
  std::string key;  // its grouping key
  friend bool operator==(const Number&, const Number&) = default;
};
// Two or more confirmed numbers: ends the run.
struct Several {
  friend bool operator==(const Several&, const Several&) = default;
};

// What one photo brings to a burst.
using Mark = std::variant<Empty, Blocked, Number, Several>;

// One photo of the burst list, which is ordered by capture instant, then by import order.
struct Entry {
  std::int64_t captured_ms;  // whole milliseconds, so a gap of exactly 20 s is never rounded past it
  Mark mark;
};

// A photo (its position in the burst list) and the grouping key it receives.
struct Pair {
  std::size_t position;
  std::string key;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The longest pause that keeps a run going.
inline constexpr std::int64_t max_gap_ms = 20'000;

// The Empty photos lying between two photos of the same single number, every gap of the run
// at most max_gap_ms, in increasing position order.
std::vector<Pair> fill(std::span<const Entry> entries);

// Rebuilds the routine numbers of a gymnastics event from the confirmed numbers of its visible
// photos with a capture time, in a write transaction of its own (so never call it inside one).
// Other disciplines are left untouched. EventNotFound for an unknown event.
Status apply(library::Library& lib, const std::string& event_id);

}  // namespace routines
