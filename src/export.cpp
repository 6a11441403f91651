/*
 * Copies a library's photos into per-rider folders under a destination. Selection decides which
 * race numbers are wanted, and scan_destination lists the files already in matching folders.
 * plan_export gives each copy a free name, or skips it when the same file is already there.
 * perform_export then writes each op through a temporary file published only under an untaken
 * name, and collects one failure line per op that did not finish.
 */
#include "export.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "files.h"
#include "grammar.h"
#include "text.h"

namespace export_ {
namespace {

namespace fs = std::filesystem;

// The number of bytes per file that same_photo compares, 1 MiB.
constexpr std::size_t kCompared = 1 << 20;
constexpr std::string_view kUnknownFolder = "Unknown";
constexpr std::string_view kDefaultFolderPrefix = "Rider_";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What becomes of the nine characters that file systems refuse in a name.
enum class Reserved { Kept, Replaced, Dropped };

// Control characters dropped, invalid sequences replaced by U+FFFD, the nine characters that
// file systems refuse kept, replaced by "-" or dropped.
std::string clean_name(std::string_view s, Reserved reserved) {
  static constexpr std::string_view kReserved = "/\\:*?\"<>|";
  return text::map_chars(s, [&](std::string& out, char32_t c, std::string_view bytes) {
    if (is_control(c)) return;
    // Only ASCII code points can match kReserved, so multi-byte characters are always appended as
    // given.
    if (reserved != Reserved::Kept && c < 0x80 && kReserved.find(char(c)) != std::string_view::npos) {
      if (reserved == Reserved::Replaced) out += '-';
    } else {
      out += bytes;
    }
  });
}

bool unusable_name(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// The part before the last dot; a name that starts with its only dot is all stem.
std::string_view stem_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // Example: "IMG_1.jpg" gives "IMG_1", while ".jpg" stays ".jpg".
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// A display name that is still usable after cleaning wins, with reserved characters becoming "-",
// so "A/B" gives "A-B". Otherwise the stored name's stem is used with reserved characters kept,
// and "foto" when that too is unusable.
std::string base_name(const std::optional<std::string>& display_name, std::string_view stored_file_name) {
  if (display_name) {
    auto named = clean_name(*display_name, Reserved::Replaced);
    if (!unusable_name(named)) return named;
  }
  auto stem = clean_name(stem_of(stored_file_name), Reserved::Kept);
  return unusable_name(stem) ? "foto" : stem;
}

// The name with a counter, "stem (n).ext"; "photo" stands in for a stem that is missing or not UTF-8.
std::string counted_name(std::string_view file_name, unsigned counter) {
  auto dot = file_name.rfind('.');
  // Unlike stem_of, a leading dot splits here: ".jpg" with counter 2 gives "photo (2).jpg", and
  // "IMG.jpg" gives "IMG (2).jpg".
  std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  std::string name = stem.empty() || !text::is_valid_utf8(stem) ? "photo" : std::string(stem);
  name += " (" + std::to_string(counter) + ")";
  if (!extension.empty()) name += "." + std::string(extension);
  return name;
}

fs::path free_target(const fs::path& folder, std::string_view file_name, const std::set<fs::path>& taken) {
  // Counting starts at 2, the plain name being the first; taken is finite, so some counter is
  // always free.
  for (unsigned counter = 2;; ++counter) {
    auto candidate = folder / counted_name(file_name, counter);
    if (!taken.contains(candidate)) return candidate;
  }
}

struct Folder {
  std::string name;
  std::string number;
};

std::vector<Folder> folders_of(const ExportAsset& asset, const Selection& selection, std::string_view prefix) {
  std::vector<Folder> folders;
  for (const auto& number : asset.numbers) {
    if (!selection.wants(number)) continue;
    std::string name = std::string(prefix) + number;
    // Two numbers that give the same folder name get one folder, kept with the first of them.
    if (std::ranges::any_of(folders, [&](const Folder& f) { return f.name == name; })) continue;
    folders.push_back({std::move(name), number});
  }
  // A photo with no numbers goes to the Unknown folder, and only when the selection takes every
  // photo.
  if (asset.numbers.empty() && selection.every_photo()) folders.push_back({std::string(kUnknownFolder), ""});
  return folders;
}

// Named says which path, if any, prefixes the failure line; of_source keeps the error of a source
// read or render for the caller.
struct WriteFailure {
  enum class Named { Alone, Source, Destination };
  Named named;
  std::string text;
  std::optional<error::Error> of_source{};
};
using Named = WriteFailure::Named;

WriteFailure source_failure(error::Error e, std::string text) {
  return WriteFailure{Named::Source, std::move(text), std::move(e)};
}

// The final name is checked first, so no bytes are copied for a file that would be refused.
std::optional<WriteFailure> write_into(const fs::path& folder, const ExportOp& op, library::Library& library,
                                       const Render& render) {
  const auto exists_text = [] { return WriteFailure{Named::Destination, "esiste già, non sovrascritto"}; };
  struct stat info {};
  // lstat is used so that a symbolic link already at the destination counts as taken; any error
  // other than ENOENT is reported against the destination.
  if (::lstat(op.destination.c_str(), &info) == 0) return exists_text();
  if (errno != ENOENT) return WriteFailure{Named::Destination, files::system_text(errno)};

  files::Fd source;
  // A plain copy opens its source before any temporary file exists, so an unreadable source
  // returns before one is made; a look is rendered straight into the temporary file instead.
  if (!op.look) {
    auto opened = files::open_regular(op.source);
    if (!opened) return source_failure(opened.error(), opened.error().text());
    source = std::move(*opened);
  }
  auto temp = files::TempFile::create_in(folder);
  if (!temp) return WriteFailure{Named::Destination, temp.error().text()};
  if (op.look) {
    if (auto rendered = render(library, op, temp->fd()); !rendered)
      return source_failure(rendered.error(), rendered.error().display());
  } else if (auto copied = files::copy_contents(source.get(), temp->fd()); !copied) {
    return source_failure(copied.error(), copied.error().text());
  }
  if (auto published = temp->publish_new(op.destination); !published) {
    // EEXIST here means the name was taken after the lstat check, and it is reported like an
    // existing file.
    if (published.error().code() == EEXIST) return exists_text();
    return WriteFailure{Named::Destination, published.error().text()};
  }
  return std::nullopt;
}

// A rider's folder made for a file that could not be written goes again: no empty folder is left.
std::optional<WriteFailure> write_one(const ExportOp& op, library::Library& library, const Render& render) {
  const fs::path folder = op.destination.parent_path();
  std::error_code made;
  const bool created = fs::create_directories(folder, made);
  // created is true only when this call made a folder, and only then is the folder removed on
  // failure. fs::remove fails on a folder that is not empty, and that error is ignored.
  if (made) return WriteFailure{Named::Alone, made.message()};
  auto failure = write_into(folder, op, library, render);
  if (failure && created) {
    std::error_code kept;  // a folder something else wrote into meanwhile stays
    fs::remove(folder, kept);
  }
  return failure;
}

std::string failure_line(const ExportOp& op, const WriteFailure& failure) {
  switch (failure.named) {
    case Named::Alone: return failure.text;
    case Named::Source: return op.source + ": " + failure.text;
    case Named::Destination: return text::lossy_utf8(op.destination.native()) + ": " + failure.text;
  }
  return failure.text;
}

}  // namespace

std::string file_name_for(const std::optional<std::string>& display_name, std::string_view stored_file_name,
                          std::string_view stored_extension, bool rendered) {
  std::string extension = rendered ? "jpg" : std::string(stored_extension);
  // Leading dots are removed: ".JPG" gives "JPG", and "." gives an empty extension with no dot
  // added at all.
  extension.erase(0, extension.find_first_not_of('.'));
  std::string name = base_name(display_name, stored_file_name);
  if (!extension.empty()) name += "." + clean_name(extension, Reserved::Replaced);
  return name;
}

std::string clean_folder_prefix(std::string_view prefix) {
  const std::string kept = clean_name(prefix, Reserved::Dropped);
  std::string cleaned;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each ".." pair is dropped whole and scanning goes on after it, so "a..b" gives "ab", while
    // "..." keeps one ".".
    if (kept.compare(i, 2, "..") == 0) {
      ++i;
      continue;
    }
    cleaned.push_back(kept[i]);
  }
  return std::string(text::trim(cleaned));
}

std::string export_folder_prefix(const std::optional<std::string>& stored) {
  auto cleaned = clean_folder_prefix(stored.value_or(""));
  return cleaned.empty() ? std::string(kDefaultFolderPrefix) : cleaned;
}

std::vector<fs::path> scan_destination(const fs::path& destination, std::string_view folder_prefix) {
  std::vector<fs::path> existing;
  std::error_code failed;
  // A listing error ends the scan quietly with what was found so far. A matching entry that is not
  // a folder fails to open and adds nothing.
  for (fs::directory_iterator top(destination, failed), end; !failed && top != end; top.increment(failed)) {
    const fs::path name = top->path().filename();
    const std::string shown = text::lossy_utf8(name.native());
    if (!shown.starts_with(folder_prefix) && shown != kUnknownFolder) continue;
    std::error_code inner;
    for (fs::directory_iterator entry(destination / name, inner); !inner && entry != end; entry.increment(inner)) {
      existing.push_back(destination / name / entry->path().filename());
    }
  }
  return existing;
}

Selection::Selection(const std::optional<std::vector<std::string>>& numbers, bool collapse) : collapse_(collapse) {
  // No list means every number is wanted: wanted_ stays empty and wants always answers true.
  if (!numbers) return;
  wanted_.emplace();
  // Typed numbers are normalized before keying, while the stored numbers given to wants are keyed
  // as they are; both are keyed by grouping_key with the same collapse.
  for (const auto& typed : *numbers) wanted_->insert(grammar::grouping_key(grammar::normalize_token(typed), collapse));
}

bool Selection::wants(std::string_view number) const {
  return !wanted_ || wanted_->contains(grammar::grouping_key(number, collapse_));
}

bool Selection::takes(std::span<const std::string> confirmed) const {
  // A photo with no confirmed number is taken only when every photo is.
  if (confirmed.empty()) return every_photo();
  return std::ranges::any_of(confirmed, [&](const std::string& number) { return wants(number); });
}

Plan plan_export(std::span<const ExportAsset> assets, const fs::path& destination, const Selection& selection,
                 std::string_view folder_prefix, std::span<const fs::path> existing) {
  // Planned targets join the existing files, so two assets with one file name in one folder get
  // "name (2)" and so on.
  std::set<fs::path> taken(existing.begin(), existing.end());
  Plan plan;
  for (const auto& asset : assets) {
    for (const auto& folder : folders_of(asset, selection, folder_prefix)) {
      fs::path target = destination / folder.name / asset.file_name;
      if (taken.contains(target)) {
        // Only an unedited asset can match an existing file by content; a match is counted in
        // already and plans no write.
        if (!asset.look && same_photo(target, asset.source)) {
          ++plan.already;
          continue;
        }
        target = free_target(destination / folder.name, asset.file_name, taken);
      }
      taken.insert(target);
      plan.ops.push_back({asset.asset_id, asset.source, std::move(target), folder.number, asset.look});
    }
  }
  return plan;
}

std::vector<Failure> perform_export(std::span<const ExportOp> ops, library::Library& library, const Render& render,
                                    const Progress& progress) {
  std::vector<Failure> failures;
  const std::uint64_t total = ops.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    // Progress is reported before each op, and once more with total, total at the end.
    progress(i, total);
    auto failure = write_one(ops[i], library, render);
    if (failure) failures.push_back({i, failure_line(ops[i], *failure), std::move(failure->of_source)});
  }
  progress(total, total);
  return failures;
}

bool same_photo(const fs::path& a, const fs::path& b) {
  auto first = files::open_regular(a);
  auto second = files::open_regular(b);
  // Any file that will not open, or a failed fstat, makes the answer false.
  if (!first || !second) return false;
  struct stat first_info {
  }, second_info{};
  if (::fstat(first->get(), &first_info) != 0 || ::fstat(second->get(), &second_info) != 0) return false;
  if (first_info.st_size != second_info.st_size) return false;
  std::vector<std::uint8_t> left(kCompared), right(kCompared);
  auto got_left = files::read_full(first->get(), left);
  auto got_right = files::read_full(second->get(), right);
  // Files of equal size count as the same when their first kCompared bytes match, or all their
  // bytes if there are fewer.
  if (!got_left || !got_right || *got_left != *got_right) return false;
  return std::equal(left.begin(), left.begin() + std::ptrdiff_t(*got_left), right.begin());
}

}  // namespace export_
