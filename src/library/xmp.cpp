// Collecting the keyword sidecars of an event's photos, then writing them in path order.

#include "xmp.h"

#include <algorithm>
#include <map>

#include "grammar.h"
#include "library.h"

namespace library {
namespace {

namespace fs = std::filesystem;

struct Sidecar {
  std::string original;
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

}  // namespace

Result<XmpReport> Library::write_xmp_event(std::string_view event_id, const xmp::Progress& progress) {
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  auto riders = rider_info(event_id);
  if (!riders) return fail(riders.error());
  auto photos = assets(event_id);
  if (!photos) return fail(photos.error());

  // Paths compare component by component; the first file that leads to a sidecar claims it.
  std::map<fs::path, Sidecar> sidecars;
  for (const auto& photo : *photos) {
    if (photo.hidden) continue;
    auto numbers = confirmed_numbers(photo.id);
    if (!numbers) return fail(numbers.error());
    if (numbers->empty()) continue;
    auto files = files_for(photo.id);
    if (!files) return fail(files.error());
    const auto keywords = keywords_of(*numbers, *riders, *collapse);
    for (const auto& file : present_files(std::move(*files))) {
      sidecars.try_emplace(xmp::sidecar_path(file.path), Sidecar{file.path, keywords});
    }
  }

  XmpReport report;
  const std::uint64_t total = sidecars.size();
  std::uint64_t done = 0;
  for (const auto& [path, sidecar] : sidecars) {
    progress(done++, total);
    auto outcome = xmp::write_sidecar(sidecar.original, sidecar.keywords);
    if (!outcome) {
      report.errors.push_back(sidecar.original + ": " + outcome.error().text());
    } else if (*outcome == xmp::Outcome::Written) {
      ++report.written;
    } else {
      ++report.skipped;
    }
  }
  progress(total, total);
  return report;
}

}  // namespace library
