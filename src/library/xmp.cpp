// Collecting the keyword sidecars of an event's photos, then writing them in path order.

#include "xmp.h"

#include <algorithm>
#include <map>
#include <optional>

#include "grammar.h"
#include "library.h"

namespace library {
namespace {

namespace fs = std::filesystem;

struct Sidecar {
  std::string asset_id;
  FileRecord original;
  std::vector<std::string> keywords;
};

// The numbers, each followed by its rider's name, team and class; cleaned for XML first, so
// emptiness and repeats are judged on what is written.
std::vector<std::string> keywords_of(const std::vector<std::string>& numbers,
                                     const std::map<std::string, studio::RiderInfo>& riders, bool collapse) {
  std::vector<std::string> keywords;
  auto add = [&](std::string_view candidate) {
    std::string cleaned = xmp::xml_clean(candidate);
    if (!cleaned.empty() && std::ranges::find(keywords, cleaned) == keywords.end()) keywords.push_back(cleaned);
  };
  for (const auto& number : numbers) {
    add(number);
    auto rider = riders.find(grammar::grouping_key(number, collapse));
    if (rider == riders.end()) continue;
    add(rider->second.name);
    add(rider->second.team.value_or(""));
    add(rider->second.rider_class.value_or(""));
  }
  return keywords;
}

// The first recorded file that is gone and whose sidecar no file there leads to (the JPEG of a pair
// whose card is out, the RAW on the other): its sidecar cannot be written.
std::optional<FileRecord> gone_without_sidecar(const std::vector<FileRecord>& recorded,
                                               const std::vector<FileRecord>& present) {
  const auto written_beside_one_there = [&](const FileRecord& file) {
    return std::ranges::any_of(
        present, [&](const FileRecord& there) { return xmp::sidecar_path(there.path) == xmp::sidecar_path(file.path); });
  };
  const auto gone = std::ranges::find_if_not(recorded, written_beside_one_there);
  if (gone == recorded.end()) return std::nullopt;
  return *gone;
}

}  // namespace

Result<XmpReport> Library::write_xmp_event(std::string_view event_id, const xmp::Progress& progress) {
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  auto riders = rider_info(event_id);
  if (!riders) return fail(riders.error());
  auto photos = assets(event_id);
  if (!photos) return fail(photos.error());

  XmpReport report;
  LeftOut left_out;
  // Paths compare component by component; the first file that leads to a sidecar claims it.
  std::map<fs::path, Sidecar> sidecars;
  for (const auto& photo : *photos) {
    if (photo.hidden) continue;
    auto numbers = confirmed_numbers(photo.id);
    if (!numbers) return fail(numbers.error());
    if (numbers->empty()) continue;
    auto files = files_for(photo.id);
    if (!files) return fail(files.error());
    auto present = reachable_files(*files);
    if (!present) {
      left_out.add(photo.id, present.error());
      continue;
    }
    if (auto gone = gone_without_sidecar(*files, *present)) left_out.add(photo.id, error::Error::files_gone(gone->path));
    const auto keywords = keywords_of(*numbers, *riders, *collapse);
    for (auto& file : *present) {
      const auto path = xmp::sidecar_path(file.path);
      sidecars.try_emplace(path, Sidecar{photo.id, std::move(file), keywords});
    }
  }

  const std::uint64_t total = sidecars.size();
  std::uint64_t done = 0;
  for (const auto& [path, sidecar] : sidecars) {
    progress(done++, total);
    // Looked up again: a folder taken away since the collection is not written into, and leaves
    // its photo out as files gone before did.
    auto there = reachable_files({sidecar.original});
    if (!there) {
      left_out.add(sidecar.asset_id, there.error());
      continue;
    }
    auto outcome = xmp::write_sidecar(sidecar.original.path, sidecar.keywords);
    if (!outcome) {
      auto why = failure_on_files(*there, outcome.error());
      if (why.kind() == error::Kind::FilesGone)
        left_out.add(sidecar.asset_id, why);
      else
        report.errors.push_back(sidecar.original.path + ": " + outcome.error().text());
    } else if (*outcome == xmp::Outcome::Written) {
      ++report.written;
    } else {
      ++report.skipped;
    }
  }
  progress(total, total);
  report.unreachable = left_out.unreachable();
  report.errors = std::move(left_out).after(std::move(report.errors));
  return report;
}

}  // namespace library
