// The rider-screen lock's PIN digest, its stored record, and bringing back, at start, the lock
// that the previous run left active.

#include <openssl/sha.h>

#include <algorithm>

#include "serve/server.h"
#include "text.h"

namespace serve {
namespace {

// Maps one base64url character to its 6-bit value: 'a' gives 26 and '_' gives 63. Padding '=' and
// every other character give none.
std::optional<unsigned> base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return std::nullopt;
}

struct LockRecord {
  std::string_view event_id;
  std::string_view salt;
  std::string_view hash_text;
};

// Splits a record of the form event_id:salt:hash at the first two colons. The hash keeps
// everything after the second colon, colons included. Fewer than two colons gives none.
std::optional<LockRecord> split_record(std::string_view record) {
  auto first = record.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = record.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return LockRecord{record.substr(0, first), record.substr(first + 1, second - first - 1), record.substr(second + 1)};
}

}  // namespace

// The digest covers the salt, a colon and the PIN, so the same PIN under another salt gives
// another digest.
std::array<std::uint8_t, 32> pin_hash(std::string_view salt, std::string_view pin) {
  std::string text;
  text.reserve(salt.size() + 1 + pin.size());
  text.append(salt).append(":").append(pin);
  std::array<std::uint8_t, 32> digest{};
  static_assert(digest.size() == SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string rider_lock_record(const RiderLock& lock) {
  // Must keep the field order and the colons that split_record expects. The hash is written
  // unpadded.
  return lock.event_id + ":" + lock.salt + ":" + encode_base64url(lock.hash);
}

// Converts standard base64 to the URL alphabet and drops the padding. 32 bytes encode to 44
// characters with one '=', so 43 remain.
std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string encoded = text::base64(bytes);
  std::erase(encoded, '=');
  std::ranges::replace(encoded, '+', '-');
  std::ranges::replace(encoded, '/', '_');
  return encoded;
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  // A length of 4n+1 leaves 6 spare bits, never a whole byte, so encode_base64url never produces
  // it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    auto value = base64url_value(c);
    if (!value) return std::nullopt;
    // Each character adds 6 bits. Once 8 or more are held, the top 8 become a byte and only the
    // leftover low bits stay.
    bits = (bits << 6) | *value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // Leftover bits must be zero, as the encoder leaves them. For example, 43 characters give 258
  // bits: 32 bytes plus 2 zero bits.
  if (bits != 0) return std::nullopt;
  return bytes;
}

// A missing setting or a malformed record yields no lock rather than an error. Only library
// failures come back as errors.
Result<std::optional<RiderLock>> restore_rider_lock(library::Library& library, std::chrono::seconds lockout) {
  auto stored = library.setting("rider_lock");
  if (!stored) return fail(stored.error());
  if (!*stored) return std::nullopt;
  auto record = split_record(**stored);
  if (!record) return std::nullopt;
  auto hash = decode_base64url(record->hash_text);
  // A digest of any other length could never match; such a record is malformed.
  if (!hash || hash->size() != RiderLock{}.hash.size()) return std::nullopt;

  auto name = library.event_name(record->event_id);
  if (!name) return fail(name.error());
  // The locked event no longer exists, so the stored record is cleared and the server starts
  // unlocked.
  if (!*name) {
    auto cleared = library.set_rider_lock(std::nullopt);
    if (!cleared) return fail(cleared.error());
    return std::nullopt;
  }
  RiderLock lock;
  lock.event_id = std::string(record->event_id);
  lock.salt = std::string(record->salt);
  std::copy(hash->begin(), hash->end(), lock.hash.begin());
  // A restart must not become a way of guessing faster.
  lock.locked_until = std::chrono::steady_clock::now() + lockout;
  return lock;
}

}  // namespace serve
