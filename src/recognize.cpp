#include "recognize.h"

#include <algorithm>
#include <array>

#include "grammar.h"

namespace recognize {
namespace {

// Aviation registrations and competition marks run up to this many letters or digits.
constexpr std::size_t aviation_max_chars = 7;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool has_digit(std::string_view t) { return std::ranges::any_of(t, is_digit); }
bool all_digits(std::string_view t) { return std::ranges::all_of(t, is_digit); }

bool looks_like_year(std::string_view t) {
  return t.size() == 4 && all_digits(t) && (t.starts_with("19") || t.starts_with("20"));
}

bool looks_like_engine_size(std::string_view t) {
  constexpr std::array<std::string_view, 5> sizes = {"1000", "1100", "1200", "1250", "1300"};
  return std::ranges::find(sizes, t) != sizes.end();
}

// A letter and 1 to 3 digits is a competition mark only the entry list can vouch for; N123 is a registration.
bool looks_like_short_mark(std::string_view t) {
  return t.size() >= 2 && t.size() <= 4 && is_upper(t.front()) && t.front() != 'N' && all_digits(t.substr(1));
}

// The aviation length rule shared by reads and typed numbers; letters-only marks need four characters.
bool aviation_length_ok(std::string_view t) {
  return !t.empty() && t.size() <= aviation_max_chars && (has_digit(t) || t.size() >= 4);
}

bool is_upper_alnum(std::string_view t) {
  return std::ranges::all_of(t, [](char c) { return is_digit(c) || is_upper(c); });
}

bool on_entry_list(const EventRules& rules, std::string_view t) {
  return rules.riders.contains(grammar::grouping_key(t, rules.collapse_leading_zeros));
}

bool accepts_aviation_read(const EventRules& rules, std::string_view t) {
  if (looks_like_year(t) || looks_like_short_mark(t)) return on_entry_list(rules, t);
  return aviation_length_ok(t) && is_upper_alnum(t);
}

bool accepts_numbered_read(const EventRules& rules, std::string_view t) {
  unsigned max_digits = rules.discipline.max_digits();
  if (looks_like_year(t)) return grammar::shape(t, max_digits) && on_entry_list(rules, t);
  if (rules.discipline == Discipline::Moto && looks_like_engine_size(t))
    return grammar::shape(t, 4) && on_entry_list(rules, t);
  return grammar::shape(t, max_digits);
}

}  // namespace

bool EventRules::accepts_read(std::string_view token) const {
  if (discipline == Discipline::Aviation) return accepts_aviation_read(*this, token);
  return accepts_numbered_read(*this, token);
}

std::optional<std::string> EventRules::read_number(std::string_view raw) const {
  std::string token = grammar::normalize_token(raw);
  // A registration of letters only counts when its hyphen was read too.
  if (discipline == Discipline::Aviation && !raw.contains('-') && !has_digit(token)) return std::nullopt;
  if (!accepts_read(token)) return std::nullopt;
  return token;
}

Result<std::pair<std::string, std::string>> EventRules::manual_number(std::string_view typed) const {
  std::string token = grammar::normalize_token(typed);
  bool valid =
      discipline == Discipline::Aviation ? aviation_length_ok(token) : grammar::shape(token, discipline.max_digits());
  if (!valid) return fail(error::Error::invalid_number(std::string(typed), discipline));
  std::string key = grammar::grouping_key(token, collapse_leading_zeros);
  return std::pair{std::move(token), std::move(key)};
}

}  // namespace recognize
