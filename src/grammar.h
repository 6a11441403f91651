#pragma once
// Race-number text rules that hold for every event.

#include <string>
#include <string_view>

namespace grammar {

// Only the ASCII letters and digits of `token`, in order, letters upper-cased ("12-a" gives "12A").
std::string normalize_token(std::string_view token);

// The key under which a number is stored, compared and grouped. With `collapse`, an all-digit text
// loses its leading zeros ("007" gives "7", "000" gives "0"); any other text is its own key.
std::string grouping_key(std::string_view text, bool collapse);

// Whether a normalised token has a number form: 1 to `max_digits` digits, optionally with one
// upper-case letter before or after them.
bool shape(std::string_view token, unsigned max_digits);

}  // namespace grammar
