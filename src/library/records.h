#pragma once
// Plain records of a photo and its files, as the library lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace library {

// One photo of an event, as listed in display order.
struct AssetRecord {
  std::string id{};
  std::string content_hash{};  // empty when not known
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  bool manual_lock = false;
  bool hidden = false;
  std::optional<std::string> display_name{};
  std::optional<std::string> edit_preset{};
  std::optional<std::string> quality_json{};
  std::optional<std::string> scene{};

  friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
};

// One file of a photo.
struct FileRecord {
  std::string role{};  // "original" or "sibling"
  std::string path{};
  std::string filename{};
  std::string extension{};  // with its dot
  std::int64_t byte_size = 0;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// A file that image code decodes itself: stored extension exactly ".jpg", ".jpeg" or ".png".
inline bool is_raster(const FileRecord& file) {
  return file.extension == ".jpg" || file.extension == ".jpeg" || file.extension == ".png";
}

// What the listings need of a photo beyond its AssetRecord. A photo without any of these has
// no entry in the map of asset_details; a missing entry reads as empty details.
struct AssetDetails {
  std::vector<std::string> confirmed{};                         // display numbers, in text order
  std::vector<std::string> review{};                            // display numbers, in text order
  std::optional<std::pair<std::string, std::string>> latest{};  // (status, engine) of the last reading
  std::vector<FileRecord> files{};                              // by file name, then path
  std::optional<std::string> thumb{};                           // the first thumbnail, as found now

  friend bool operator==(const AssetDetails&, const AssetDetails&) = default;
};

}  // namespace library
