#pragma once
// An event's sport: it fixes which shapes a race number may take.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace recognize {

class Discipline {
 public:
  enum Value : std::uint8_t {
    Moto,
    Auto,
    Kart,
    Rally,
    Motocross,
    Running,
    Cycling,
    Triathlon,
    Gymnastics,
    Other,
    Aviation,
  };
  static constexpr int count = 11;

  constexpr Discipline(Value value = Moto) : value_(value) {}

  // Trims Unicode white space and ignores ASCII letter case.
  static std::optional<Discipline> parse(std::string_view text);
  // Unknown or missing names count as moto.
  static Discipline parse_or_moto(std::string_view text) { return parse(text).value_or(Moto); }

  std::string_view as_str() const;
  constexpr Value value() const { return value_; }
  // The largest digit count of a number; aviation has a rule of its own and answers 0.
  constexpr unsigned max_digits() const {
    if (value_ == Aviation) return 0;
    return value_ <= Motocross ? 4 : 5;
  }
  constexpr bool is_motorsport() const { return value_ <= Motocross; }

  friend constexpr bool operator==(Discipline a, Discipline b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// The policy version stored with each automatic reading.
std::string policy_version(Discipline discipline);

}  // namespace recognize
