#pragma once
// The photo library: one SQLite connection plus the folder of derived images beside it.
// Each thread opens its own Library; the type is movable, not copyable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"

namespace library {

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

class Library {
 public:
  static Result<Library> open(const std::filesystem::path& db_path);

  db::Connection& conn() { return conn_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& thumbs_dir() const { return thumbs_dir_; }

  // ---- events and event configuration (library/events.cpp)

  // ---- settings and studio card (library/settings.cpp)

  // ---- assets and files (library/assets.cpp)

  // ---- photo curation (library/curation.cpp)

 private:
  Library(db::Connection conn, std::filesystem::path db_path, std::filesystem::path thumbs_dir)
      : conn_(std::move(conn)), db_path_(std::move(db_path)), thumbs_dir_(std::move(thumbs_dir)) {}

  db::Connection conn_;
  std::filesystem::path db_path_;
  std::filesystem::path thumbs_dir_;
};

}  // namespace library
