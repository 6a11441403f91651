// The bodies of the background jobs: each constructor only packs its inputs; the body runs on
// the job thread with the job's own library connection.

#include "library.h"
#include "serve.h"

namespace serve {
namespace {

nlohmann::json import_report_json(const library::ImportReport& report) {
  return nlohmann::json{
      {"assets_created", report.assets_created}, {"files_added", report.files_added},
      {"files_seen", report.files_seen},         {"raw_without_preview", report.raw_without_preview},
      {"skipped_paths", report.skipped_paths},   {"thumbnails", report.thumbnails},
      {"read_errors", report.read_errors},       {"thumbnail_errors", report.thumbnail_errors},
  };
}

// The photographer's default look reaches every photo of the event still without one, also
// photos imported earlier.
Status give_default_look(library::Library& library, const std::string& event_id) {
  auto look = library.setting("default_preset");
  if (!look) return fail(look.error());
  if (!*look) return {};
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  std::vector<std::string> without_look;
  for (const auto& photo : *photos) {
    if (!photo.edit_preset) without_look.push_back(photo.id);
  }
  if (without_look.empty()) return {};
  auto changed = library.set_effect(event_id, without_look, **look);
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace

Job import_work(std::string event_id, std::vector<std::string> paths) {
  return [event_id = std::move(event_id), paths = std::move(paths)](
             library::Library& library, const JobProgress& progress) -> Result<nlohmann::json> {
    auto report = library.import_paths_with_progress(
        event_id, paths, [&progress](std::size_t done, std::size_t total) { progress(done, total); });
    if (!report) return fail(report.error());
    if (auto looked = give_default_look(library, event_id); !looked) return fail(looked.error());
    return import_report_json(*report);
  };
}

}  // namespace serve
