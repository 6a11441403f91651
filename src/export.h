#pragma once
// Export of an event's photos into one folder per race number under a destination the
// photographer chooses. Nothing there is ever replaced: every file is created new. The work is
// split into collecting (library::Library::export_event), planning (reads only) and performing.
// The namespace carries an underscore because `export` is a C++ keyword.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace library {
class Library;

struct ExportReport {
  std::uint64_t copied = 0;
  std::uint64_t already = 0;  // the same photo was already at its target
  // The files not written, then one line for each photo left out because its files are gone.
  std::vector<std::string> errors{};
  std::uint64_t unreachable = 0;  // photos left out, wholly or in part, because their files are gone
};

}  // namespace library

namespace export_ {

enum class ExportKind {
  Both,   // every file of the photo as it is
  Jpeg,   // its .jpg, .jpeg and .png files
  Raw,    // its other files
  Looks,  // one file; a JPEG rendered with the photo's look when it has one
};

// One file of one photo to export.
struct ExportAsset {
  std::string asset_id{};
  std::string source{};
  std::string file_name{};
  std::vector<std::string> numbers{};  // confirmed display numbers, in text order
  std::optional<std::string> look{};   // render with this look instead of copying

  friend bool operator==(const ExportAsset&, const ExportAsset&) = default;
};

// One planned write.
struct ExportOp {
  std::string asset_id{};
  std::string source{};
  std::filesystem::path destination{};
  std::string number{};  // empty for the folder "Unknown"
  std::optional<std::string> look{};

  friend bool operator==(const ExportOp&, const ExportOp&) = default;
};

struct Plan {
  std::vector<ExportOp> ops{};
  std::uint64_t already = 0;
};

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Fills the new, empty file (its descriptor) with the rendered photo.
using Render = std::function<Status(library::Library&, const ExportOp&, int fd)>;

// A planned write that did not take place.
struct Failure {
  std::size_t op = 0;  // its index in the plan
  std::string text{};  // the report's line
  // How making the file from its source failed (opening, reading or rendering it), when it did.
  std::optional<error::Error> of_source{};
};

// The name a file gets in every folder: the photo's display name (the nine characters that file
// systems refuse become "-", control characters go) or else the stem of the file's own name,
// then the extension ("jpg" when rendered, else the stored one without its dot).
std::string file_name_for(const std::optional<std::string>& display_name, std::string_view stored_file_name,
                          std::string_view stored_extension, bool rendered);

// The folder prefix as folder names may carry it: control characters (NUL included) and the nine
// characters that file systems refuse removed, then every two dots in a row (three leave one),
// then white space trimmed.
std::string clean_folder_prefix(std::string_view prefix);
// The prefix the export names its folders with: the stored setting cleaned (it may have been
// stored before the cleaning was complete), "Rider_" when nothing is left.
std::string export_folder_prefix(const std::optional<std::string>& stored);

// The entries of the destination's prefixed folders and of "Unknown", one level down; a folder
// that cannot be listed adds nothing.
std::vector<std::filesystem::path> scan_destination(const std::filesystem::path& destination,
                                                    std::string_view folder_prefix);

// The photos an export was asked for: those carrying one of the typed numbers or, without a
// number list, every photo, those without a number going to "Unknown".
class Selection {
 public:
  Selection(const std::optional<std::vector<std::string>>& numbers, bool collapse);
  // Whether the export has a folder for this confirmed display number.
  bool wants(std::string_view number) const;
  // Whether a photo with these confirmed display numbers goes into at least one folder.
  bool takes(std::span<const std::string> confirmed) const;
  bool every_photo() const { return !wanted_; }

 private:
  std::optional<std::set<std::string>> wanted_;  // grouping keys
  bool collapse_;
};

// Every write in order; reads files only to recognise a photo already exported.
Plan plan_export(std::span<const ExportAsset> assets, const std::filesystem::path& destination,
                 const Selection& selection, std::string_view folder_prefix,
                 std::span<const std::filesystem::path> existing);

// Performs the writes; each file appears whole under its final name or not at all. Answers one
// failure per file not written.
std::vector<Failure> perform_export(std::span<const ExportOp> ops, library::Library& library, const Render& render,
                                    const Progress& progress);

// Both files readable, of the same size and with equal first MiB.
bool same_photo(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace export_
