/*
 * Race-number text rules built from ASCII-only character tests. normalize_token filters and
 * upper-cases a token, grouping_key optionally strips leading zeros from all-digit text, and shape
 * checks a normalised token against a digit-run form with at most one letter at one end.
 */
#include "grammar.h"

#include <algorithm>

namespace grammar {
namespace {

// ASCII only on purpose: <cctype> would follow the locale.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// True for 1 to max_digits digits and nothing else; with max_digits 4, "12" passes but "" and
// "12345" fail.
bool digit_run(std::string_view s, unsigned max_digits) {
  return !s.empty() && s.size() <= max_digits && all_digits(s);
}

}  // namespace

std::string normalize_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (is_digit(c) || is_upper(c))
      out.push_back(c);
    else if (is_lower(c))
      out.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  return out;
}

std::string grouping_key(std::string_view text, bool collapse) {
  // Collapsing applies only to non-empty all-digit text, so "07A" keeps its zero even with
  // collapse on.
  if (!collapse || text.empty() || !all_digits(text)) return std::string(text);
  std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(text.substr(first));
}

bool shape(std::string_view token, unsigned max_digits) {
  if (token.empty()) return false;
  // The front letter is tried first, so "A12B" fails because "12B" is not all digits, and a lone
  // "A" fails on its empty digit run.
  if (is_upper(token.front())) return digit_run(token.substr(1), max_digits);
  if (is_upper(token.back())) return digit_run(token.substr(0, token.size() - 1), max_digits);
  return digit_run(token, max_digits);
}

}  // namespace grammar
