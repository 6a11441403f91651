// Curating an event: hiding, ordering, renaming and giving looks to photos, renaming and deleting
// events, changing their discipline. Every route reads and checks its fields in a fixed order,
// calls one library operation and answers its result.

#include "discipline.h"
#include "serve/routes.h"

namespace serve {
namespace {

using nlohmann::json;

// A non-empty string names the look; anything else clears the photos' looks.
std::optional<std::string> look_field(const json& body) {
  const auto* look = member(body, "look");
  if (!look || !look->is_string() || look->get_ref<const std::string&>().empty()) return std::nullopt;
  return look->get<std::string>();
}

// Fields are checked in a fixed order: body, then event_id, then asset_ids. The first failure is
// the answer. On success the answer is the count that set_effect returns, as {"changed": n}.
Result<Response> photos_look(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  // look_field cannot fail. A look that cannot be used becomes a request to clear the looks, and
  // the request is never refused because of it.
  auto look = look_field(*body);
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  // A missing "asset_ids", or one that is not an array, gives an empty list and not an error, so
  // set_effect can be called with no ids.
  auto ids = ids_field(*body, "asset_ids");
  if (!ids) return fail(ids.error());
  auto changed = call.state.library.set_effect(*event_id, *ids, look);
  if (!changed) return fail(changed.error());
  return ok_json({{"changed", *changed}});
}

Result<Response> photos_hide(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  const auto* hidden = member(*body, "hidden");
  // hide is true unless "hidden" is exactly the JSON value false. For example, {"hidden": false}
  // unhides, while a missing field, null or the text "false" all hide.
  bool hide = !(hidden && hidden->is_boolean() && !hidden->get<bool>());
  const auto* reason = member(*body, "reason");
  std::optional<std::string> why;
  // A reason that is not a string is dropped without an error, so set_hidden gets no reason.
  if (reason && reason->is_string()) why = reason->get<std::string>();
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  auto ids = ids_field(*body, "asset_ids");
  if (!ids) return fail(ids.error());
  auto changed = call.state.library.set_hidden(*event_id, *ids, hide, why);
  if (!changed) return fail(changed.error());
  return ok_json({{"changed", *changed}});
}

// The order sent to set_order is the order of asset_ids as ids_field keeps it: invalid ids are
// dropped and the rest keep their order. A valid list with some bad ids therefore still reorders
// the photos it names.
Result<Response> photos_order(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  auto ids = ids_field(*body, "asset_ids");
  if (!ids) return fail(ids.error());
  // Only the failure of set_order matters here; its success value is not read, and the answer is a
  // plain ok.
  if (auto ordered = call.state.library.set_order(*event_id, *ids); !ordered) return fail(ordered.error());
  return ok_response();
}

// name_field never fails. A missing or non-string "name" reaches rename_asset as an empty string,
// and it is not trimmed.
Result<Response> photo_rename(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto asset_id = text_field(*body, "asset_id");
  if (!asset_id) return fail(asset_id.error());
  auto name = name_field(*body, "name");
  if (auto renamed = call.state.library.rename_asset(*asset_id, name); !renamed) return fail(renamed.error());
  return ok_response();
}

// As in photo_rename, the name goes to rename_event as sent: untrimmed, and empty when missing.
// Only new_event trims names.
Result<Response> event_rename(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  auto name = name_field(*body, "name");
  if (auto renamed = call.state.library.rename_event(*event_id, name); !renamed) return fail(renamed.error());
  return ok_response();
}

// Nothing here checks that the event exists first. Whatever delete_event reports is the answer.
Result<Response> event_delete(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  if (auto deleted = call.state.library.delete_event(*event_id); !deleted) return fail(deleted.error());
  return ok_response();
}

// The discipline is checked before the event id is read.
Result<Response> event_discipline(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto text = text_field(*body, "discipline");
  if (!text) return fail(text.error());
  auto discipline = recognize::Discipline::parse(*text);
  // The message ends with the text exactly as sent. For example, "xyz" gives "Disciplina
  // sconosciuta: xyz".
  if (!discipline) return fail(error::Error::message("Disciplina sconosciuta: " + *text));
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  if (auto stored = call.state.library.set_discipline(*event_id, *discipline); !stored) return fail(stored.error());
  // The answer holds the parsed discipline's as_str text, not the text that was sent.
  return ok_json({{"discipline", discipline->as_str()}});
}

// Counted over all the event's photos, hidden ones too; an unknown event counts none.
Result<Response> cleanup_listing(const Call& call) {
  // A missing event becomes the empty id. A missing strictness becomes "normal"; any other value
  // goes to cleanup_suggestions unchecked.
  const std::string event_id = query_value(call.query, "event").value_or("");
  const std::string strictness = query_value(call.query, "strictness").value_or("normal");
  auto photos = call.state.library.assets(event_id);
  if (!photos) return fail(photos.error());
  std::size_t hidden = 0, measured = 0;
  for (const auto& photo : *photos) {
    // The bools add 0 or 1. A photo counts as measured when it has stored quality text, whether or
    // not that text is valid JSON.
    hidden += photo.hidden;
    measured += photo.quality_json.has_value();
  }
  auto suggestions = call.state.library.cleanup_suggestions(event_id, strictness);
  if (!suggestions) return fail(suggestions.error());
  json listed = json::array();
  for (const auto& suggestion : *suggestions) {
    json reasons = json::array();
    // Each reason is copied into a JSON string, in the order cleanup_suggestions gives.
    for (const auto reason : suggestion.reasons) reasons.push_back(std::string(reason));
    listed.push_back({{"id", suggestion.id}, {"reasons", std::move(reasons)}});
  }
  return ok_json(
      {{"hidden", hidden}, {"measured", measured}, {"suggestions", std::move(listed)}, {"total", photos->size()}});
}

// Unlike the curation routes above, the event must exist: known_event_field refuses an unknown id
// before any job starts. The job gets an empty folder label.
Result<Response> start_quality(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = known_event_field(call, *body);
  if (!event_id) return fail(event_id.error());
  return start_job(call, JobKind::Quality, "", quality_work(std::move(*event_id)));
}

// Only GET and POST of these paths are curation's; anything else goes on to the router's later rows.
constexpr Route curation_table[] = {
    exact("GET", "/api/model", model_state),
    exact("GET", "/api/studio", studio_card),
    exact("GET", "/api/review", review_listing),
    exact("GET", "/api/settings", settings_read),
    exact("POST", "/api/settings", settings_save),
    exact("POST", "/api/photos/look", photos_look),
    exact("POST", "/api/photos/hide", photos_hide),
    exact("POST", "/api/photos/order", photos_order),
    exact("POST", "/api/photos/rename", photo_rename),
    exact("POST", "/api/events/rename", event_rename),
    exact("POST", "/api/events/delete", event_delete),
    exact("POST", "/api/event/discipline", event_discipline),
    exact("POST", "/api/riders/name", rider_name),
    exact("POST", "/api/entry-list", entry_list_import),
    exact("POST", "/api/riders/cover", rider_cover),
    exact("POST", "/api/review/confirm", review_confirm),
    exact("POST", "/api/review/reject", review_reject),
    exact("GET", "/api/cleanup", cleanup_listing),
    exact("POST", "/api/quality", start_quality),
    exact("POST", "/api/model/download", start_model_download),
    exact("POST", "/api/model/check", start_computer_check),
};

}  // namespace

// Keeps only the string items that pass asset_id_ok. For example, ["a1", 7, "x y"] gives ["a1"]. A
// missing field, a non-array or [] gives an empty list. A non-empty array with no valid id at all,
// such as ["zz"], is refused.
Result<std::vector<std::string>> ids_field(const json& body, std::string_view name) {
  const auto* given = member(body, name);
  std::vector<std::string> ids;
  if (!given || !given->is_array()) return ids;
  for (const auto& item : *given) {
    if (item.is_string() && asset_id_ok(item.get_ref<const std::string&>())) ids.push_back(item.get<std::string>());
  }
  // This refusal happens only when something was sent and all of it was unusable. An empty array
  // stays a valid, empty request.
  if (ids.empty() && !given->empty()) return fail(error::Error::message("Richiesta non valida."));
  return ids;
}

// A value that is not a string becomes an empty string, never an error, so callers cannot tell a
// missing name from a blank one.
std::string name_field(const json& body, std::string_view name) {
  const auto* given = member(body, name);
  return given && given->is_string() ? given->get<std::string>() : std::string();
}

std::optional<Result<Response>> curation_route(const Call& call) { return route_by(curation_table, call); }

// On success the answer is the whole jobs snapshot, the same one job_status gives, not just the
// new job. If jobs.start fails, its error is the answer and nothing is started.
Result<Response> start_job(const Call& call, JobKind kind, std::string folder, Job job) {
  if (auto started = call.state.jobs.start(kind, std::move(folder), std::move(job)); !started)
    return fail(started.error());
  return ok_json(call.state.jobs.snapshot());
}

}  // namespace serve
