#pragma once
// Plain records of the number store, as the listings, the review and the search read them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace library {

// One confirmed number of an event as the photographer sees it. One grouping key stored under
// two display texts (07 and 7) makes two groups.
struct NumberGroup {
  std::string grouping_key{};
  std::string display_number{};
  std::int64_t count = 0;  // visible photos carrying this key with this display text, confirmed

  friend bool operator==(const NumberGroup&, const NumberGroup&) = default;
};

// One photo found by number.
struct SearchHit {
  std::string asset_id{};
  std::string path{};  // the smallest path, in text order, among the photo's files
  std::string display_number{};

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// One photo of the review queue.
struct ReviewItem {
  std::string id{};
  std::string filename{};                 // of the photo's first file; empty when it has none
  std::vector<std::string> numbers{};     // confirmed display numbers, in text order
  std::vector<std::string> candidates{};  // review display numbers, in text order
  std::optional<std::string> edit_preset{};

  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};

// Sorts groups into the number key order: display texts that begin with an ASCII digit first,
// then by the value of all their digits (none, or too many for 64 bits, last), then byte by byte;
// equal keys keep their order.
void sort_in_number_key_order(std::vector<NumberGroup>& groups);

}  // namespace library
