#include "text.h"

#include <glib.h>
#include <openssl/evp.h>

namespace text {
namespace {

// Decodes the code point at s[i]; answers its length, or 0 for a malformed sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  // GLib counts a NUL byte as invalid; it is U+0000, a control character like the others.
  if (s[i] == '\0') {
    out = 0;
    return 1;
  }
  gunichar c = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  out = c;
  return static_cast<std::size_t>(g_utf8_next_char(s.data() + i) - (s.data() + i));
}

// Start of the code point that ends just before `end`, or `end` when that is not valid UTF-8.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) return start;
  }
  return end;
}

// Length of the valid UTF-8 sequence at s[i], or 0; `valid_prefix` is how many of its bytes
// were acceptable before it failed, so each maximal invalid part becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char c = byte(i + k);
    if (c < low || c > high) return 0;
    low = 0x80;
    high = 0xBF;
    valid_prefix = k + 1;
  }
  return length;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    std::size_t len = decode(s, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = previous_start(s, end);
    if (start == end || start < begin) break;
    char32_t c;
    if (decode(s, start, c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) {
    char32_t c;
    std::size_t len = decode(s, i, c);
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  return std::string(s.substr(0, i));
}

std::string clean(std::string_view s, std::size_t max_chars) { return cut_chars(trim(s), max_chars); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    std::size_t len = decode(s, i, c);
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

std::string map_chars(std::string_view s,
                      const std::function<void(std::string& out, char32_t c, std::string_view bytes)>& put) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t length = decode(s, i, c);
    if (length == 0) {
      put(out, U'\uFFFD', "\xEF\xBF\xBD");
      ++i;
      continue;
    }
    put(out, c, s.substr(i, length));
    i += length;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t valid_prefix;
    std::size_t length = utf8_sequence(bytes, i, valid_prefix);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += valid_prefix;
    }
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // One more byte for the terminator the encoder writes.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace text
