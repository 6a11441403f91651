#pragma once
// What one import reports, and what it learns of each new file before storing it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace library {

// The result of one import; the job report carries each field under its own name.
struct ImportReport {
  std::size_t files_seen = 0;      // supported regular files met by the walk
  std::size_t files_added = 0;     // files rows inserted
  std::size_t assets_created = 0;  // new photos
  std::size_t skipped_paths = 0;   // paths already stored for a photo of the event
  std::size_t thumbnails = 0;      // thumbnails made and recorded
  std::size_t raw_without_preview = 0;
  std::vector<std::string> thumbnail_errors{};  // "{path}: {error}" per failed raster thumbnail
  std::vector<std::string> read_errors{};       // unreadable folders, unkeyable names, unreadable files

  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// One new supported file of a shot, as it will be stored.
struct IndexedFile {
  std::filesystem::path path{};  // canonical, or as walked when that failed
  std::string path_text{};       // `path` with invalid UTF-8 replaced; the stored and compared text
  std::string filename{};        // "photo" when the path has no last component
  std::string extension{};       // "." and the lower-case extension; empty without one
  std::string content_hash{};
  std::int64_t byte_size = 0;
  std::int64_t mtime_ns = 0;  // 0 when unknown or before 1970
  bool is_raw = false;

  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

}  // namespace library
