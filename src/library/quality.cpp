// Photo quality stored on the photos, and the clean-up judged from it.

#include <nlohmann/json.hpp>

#include "library.h"

namespace library {

// Resolves a readable image for measuring, measures it and stores the result. A measuring error is
// wrapped by reading_failure together with the source and the path that was read.
Status Library::measure_quality(std::string_view asset_id) {
  auto source = readable_source(asset_id, ImageUse::Measure);
  if (!source) return fail(source.error());
  auto path = make_readable(*source);
  if (!path) return fail(path.error());
  auto measured = quality::measure_file(*path);
  if (!measured) return fail(reading_failure(*source, *path, measured.error()));
  return store_quality(asset_id, *measured);
}

// Overwrites quality_json with the serialized measurement; earlier values are not kept.
Status Library::store_quality(std::string_view asset_id, const quality::Quality& measured) {
  auto stored =
      conn_.execute("UPDATE assets SET quality_json = ?2 WHERE id = ?1", asset_id, quality::to_json(measured).dump());
  if (!stored) return fail(stored.error());
  return {};
}

// Hidden photos, and photos with no quality or quality that does not parse, are left out of both
// the medians and the suggestions. ids and measured stay parallel, index by index. A photo is
// suggested only when reasons returns at least one reason against the medians at this strictness.
Result<std::vector<quality::Suggestion>> Library::cleanup_suggestions(std::string_view event_id,
                                                                      std::string_view strictness) {
  auto photos = assets(event_id);
  if (!photos) return fail(photos.error());
  std::vector<std::string> ids;
  std::vector<quality::Quality> measured;
  for (const auto& photo : *photos) {
    if (photo.hidden || !photo.quality_json) continue;
    auto q = quality::from_text(*photo.quality_json);
    if (!q) continue;
    ids.push_back(photo.id);
    measured.push_back(*q);
  }
  const quality::Medians middle = quality::medians(measured);
  std::vector<quality::Suggestion> suggestions;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto why = quality::reasons(measured[i], middle, strictness);
    if (!why.empty()) suggestions.push_back({std::move(ids[i]), std::move(why)});
  }
  return suggestions;
}

}  // namespace library
