// Starting the hand-over jobs: the export into folders by number and the keyword sidecars.

#include "serve/routes.h"
#include "text.h"

namespace serve {
namespace {

// The request's texts, trimmed, blank ones dropped; none when nothing is left (every number).
std::optional<std::vector<std::string>> requested_numbers(const nlohmann::json& body) {
  auto given = body.find("numbers");
  if (given == body.end() || !given->is_array()) return std::nullopt;
  std::vector<std::string> numbers;
  for (const auto& item : *given) {
    if (!item.is_string()) continue;
    auto trimmed = text::trim(item.get_ref<const std::string&>());
    if (!trimmed.empty()) numbers.emplace_back(trimmed);
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

export_::ExportKind requested_kind(const nlohmann::json& body) {
  const auto given = body.find("kind");
  const std::string kind = given != body.end() && given->is_string() ? given->get<std::string>() : std::string();
  if (kind == "jpeg") return export_::ExportKind::Jpeg;
  if (kind == "raw") return export_::ExportKind::Raw;
  if (kind == "looks") return export_::ExportKind::Looks;
  const auto with_looks = body.find("with_looks");
  const bool looks = with_looks != body.end() && with_looks->is_boolean() && with_looks->get<bool>();
  return looks ? export_::ExportKind::Looks : export_::ExportKind::Both;
}

}  // namespace

Result<Response> start_export(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "event_id", "destination");
  if (!fields) return fail(fields.error());
  auto& [event_id, destination] = *fields;
  if (auto known = call.state.library.ensure_event(event_id); !known) return fail(known.error());
  auto job = export_work(event_id, destination, requested_numbers(*body), requested_kind(*body));
  return start_job(call, JobKind::Export, destination, std::move(job));
}

Result<Response> start_xmp(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  if (auto known = call.state.library.ensure_event(*event_id); !known) return fail(known.error());
  return start_job(call, JobKind::Xmp, "", xmp_work(std::move(*event_id)));
}

}  // namespace serve
