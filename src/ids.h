#pragma once
// Row ids and tokens from the system's random source.

#include <string>

namespace ids {

// A version-4 UUID in hyphenated lower-case text: every row id.
std::string new_id();
// A version-4 UUID as 32 lower-case hex digits: API token, share tokens, salts, keys.
std::string new_token();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

}  // namespace ids
