/*
 * Makes random version-4 UUIDs from OpenSSL's generator, in hyphenated or plain lower-case hex,
 * along with the current UTC timestamp and a shape check for stored ids.
 */
#include "ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace ids {
namespace {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  // Failure of the system's random source is not recoverable: nothing may get a guessable id.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  // Version nibble: the high four bits of byte 6 become 0100, marking version 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Variant bits: the top two bits of byte 8 become 10.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping of 36 characters.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string new_id() { return hex(uuid_v4_bytes(), true); }
std::string new_token() { return hex(uuid_v4_bytes(), false); }

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool is_row_id(std::string_view id) {
  return id.size() == 36 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

}  // namespace ids
