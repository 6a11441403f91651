#pragma once
// Row ids and tokens from the system's random source.

#include <string>
#include <string_view>

namespace ids {

// A version-4 UUID in hyphenated lower-case text: every row id.
std::string new_id();
// Whether the text has the form of the ids new_id makes. Only such ids become part of a file
// name, so a stored id can never name a file outside the cache folders.
bool is_row_id(std::string_view id);
// A version-4 UUID as 32 lower-case hex digits: API token, share tokens, salts, keys.
std::string new_token();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

}  // namespace ids
