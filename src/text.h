#pragma once
// User text: Unicode-aware trimming and cutting by characters, never by bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace text {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes Unicode white space at both ends; invalid UTF-8 is kept as it is.
std::string_view trim(std::string_view s);
// The first `max_chars` characters, never cutting inside a UTF-8 sequence.
std::string cut_chars(std::string_view s, std::size_t max_chars);
// trim, then cut_chars.
std::string clean(std::string_view s, std::size_t max_chars);
std::size_t char_count(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Rebuilds s character by character: `put` appends what stands for each character (c, its bytes)
// to out; each byte of an invalid sequence is passed as U+FFFD.
std::string map_chars(std::string_view s,
                      const std::function<void(std::string& out, char32_t c, std::string_view bytes)>& put);
// s with each maximal invalid UTF-8 part replaced by one U+FFFD; NUL bytes are kept.
std::string lossy_utf8(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view s);
// Standard base64 with padding, on one line.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace text
