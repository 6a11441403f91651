#pragma once
// The people found on an event's photos, as the library holds them: who is on which photo, the
// people list with its race-number suggestions, and the photos still to scan.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace library {
class Library;
}

namespace faces {

// One person of an event.
struct Person {
  std::string id{};
  // The representative face: the one with the largest box.
  std::string face{};
  std::optional<std::string> name{};
  // The race number linked to the person, as a grouping key.
  std::optional<std::string> grouping_key{};
  // A race number the person's photos point to; only for a person without a linked number.
  std::optional<std::string> suggestion{};
  // The visible photos of the event that carry a face of the person.
  std::set<std::string> photos{};

  friend bool operator==(const Person&, const Person&) = default;
};

// The people with a face on a visible photo of the event, most photos first, then by id.
Result<std::vector<Person>> people(library::Library& library, std::string_view event_id);

// Photo id to the ids of the people on it, hidden photos included; photos without people have no entry.
Result<std::map<std::string, std::vector<std::string>>> people_by_asset(library::Library& library,
                                                                        std::string_view event_id);

// The event's visible photos not yet scanned for faces.
Result<std::uint64_t> pending(library::Library& library, std::string_view event_id);

// What one face scan did.
struct ScanReport {
  std::uint64_t photos = 0;         // photos pending when the scan started
  std::uint64_t faces = 0;          // face rows stored
  std::uint64_t people_photos = 0;  // photos that got at least one face

  friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

// (done, total), both counts of photos.
using ScanProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Scans the event's pending photos for faces with the face models of the models folder.
// EventNotFound for an unknown event. Face detection is not part of this build: an event with
// photos to scan fails with the sentence of models that cannot be loaded.
Result<ScanReport> scan_event(library::Library& library, std::string_view event_id,
                              const std::filesystem::path& models_dir, const ScanProgress& progress);

}  // namespace faces
