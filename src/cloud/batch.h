#pragma once
// The one rule both online callers follow for a batch's failures.

#include <algorithm>
#include <span>

#include "cloud.h"

namespace cloud {

inline bool whole_batch_failed(std::span<const Asked> results) {
  return std::ranges::none_of(results, [](const Asked& result) { return result.has_value(); });
}

// Kind 2, or kind 3 while another photo of the batch got an answer, concerns that photo alone;
// any other failure concerns the service and stops the online work after the batch.
inline bool concerns_photo_only(const Failure& failure, bool whole_batch_failed) {
  return failure.kind == 2 || (failure.kind == 3 && !whole_batch_failed);
}

}  // namespace cloud
