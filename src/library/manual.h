#pragma once
// Writing typed numbers, shared by typing and by deciding a review.

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace library {

class Library;

// A number the event's rules accepted, now or when it was stored.
struct AcceptedNumber {
  std::string display;
  std::string key;

  friend bool operator==(const AcceptedNumber&, const AcceptedNumber&) = default;
};

// Replaces the photo's numbers by these, unchecked, and locks it; of numbers sharing a key the
// first is kept. Then rebuilds the event's burst numbers. AssetNotFound when the photo is not
// the event's.
Status store_typed_numbers(Library& lib, std::string_view event_id, std::string_view asset_id,
                           std::vector<AcceptedNumber> numbers);

}  // namespace library
