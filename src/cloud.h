#pragma once
// The number-reading run of one event: reads a list of its photos, stores each photo's decision,
// ends with the look-alike review, and reports what happened.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace library {
class Library;
}

namespace cloud {

// One failed online reading. Kind 0: the service could not be reached; 1: it refused for its
// limit; 2: the photo cannot be read online; 3: another error status; 4: the account was refused.
struct Failure {
  int kind = 0;
  std::string message{};

  friend bool operator==(const Failure&, const Failure&) = default;
};

// What one run did.
struct ReadReport {
  // The failure that ended the online part early; none when it ran to its end or did not run.
  std::optional<Failure> stopped{};
  // Photos per outcome: the stored status, or "manual_lock" for a photo whose numbers were typed.
  std::map<std::string, std::uint64_t> counts{};
  // Photos whose local reading failed and that were marked unreadable.
  std::uint64_t errors = 0;
  // Photos whose online answer was stored.
  std::uint64_t online = 0;
  // Photos read on this computer, those locked by hand left out.
  std::uint64_t offline = 0;
  // "vision" or "basic": the local reader; none when no photo reached the local part.
  std::optional<std::string_view> reader{};

  friend bool operator==(const ReadReport&, const ReadReport&) = default;
};

// (done, total), both counts of photos; called on the calling thread only.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Reads the listed photos of the event in that order and stores each decision; a photo that
// cannot be read is marked unreadable and the run goes on. Each photo advances the progress once.
// Fails when the event's rules or the look-alike review fail.
Result<ReadReport> read_photos(library::Library& library, std::string_view event_id,
                               std::span<const std::string> asset_ids, const Progress& progress);

}  // namespace cloud
