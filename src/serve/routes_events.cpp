// The events home's routes: the event list, a new event, starting an import or a number reading,
// the job status.

#include "discipline.h"
#include "serve/routes.h"
#include "text.h"

namespace serve {
namespace {

// Two lookups are made for each event, its discipline and its cover. event_list calls this once
// per event, so a failure on any one event fails the whole list.
Result<nlohmann::json> event_entry(library::Library& library, const studio::EventSummary& event,
                                   const library::WaitingPhotos& waiting) {
  auto discipline = library.discipline(event.id);
  if (!discipline) return fail(discipline.error());
  auto cover = library.event_cover(event.id);
  if (!cover) return fail(cover.error());
  // The cover is null when event_cover finds none; otherwise it is the thumbnail address
  // "/thumbs/" followed by the stored name.
  return nlohmann::json{
      {"id", event.id},
      {"name", event.name},
      {"created_at", event.created_at},
      {"photos", event.photos},
      {"hidden", event.hidden},
      {"confirmed_photos", event.confirmed_photos},
      {"riders", event.riders},
      {"unread_photos", waiting.unread},
      {"review_photos", waiting.review},
      {"discipline", discipline->as_str()},
      {"cover", *cover ? nlohmann::json("/thumbs/" + **cover) : nlohmann::json(nullptr)},
  };
}

// A missing "discipline" defaults to Moto. A field that is present but not a string, null
// included, is refused with nothing after the colon. An unparsable string is refused with its own
// text.
Result<recognize::Discipline> discipline_field(const nlohmann::json& body) {
  const auto* given = member(body, "discipline");
  if (!given) return recognize::Discipline::Moto;
  std::string text = given->is_string() ? given->get<std::string>() : std::string();
  if (given->is_string()) {
    if (auto parsed = recognize::Discipline::parse(text)) return *parsed;
  }
  return fail(error::Error::message("Disciplina sconosciuta: " + text));
}

// paths are what the import job reads. folder is only the label that start_job passes to the jobs
// list.
struct ImportRequest {
  std::vector<std::string> paths;
  std::string folder;
};

// "paths" (dropped items, as sent) when it is an array, else the one folder of "path".
Result<ImportRequest> import_request(library::Library& library, const nlohmann::json& body, std::string_view event_id) {
  // Items that are not strings are dropped silently. Even an empty array takes this branch, and
  // check_paths decides whether it is acceptable.
  const auto* dropped = member(body, "paths");
  if (dropped && dropped->is_array()) {
    ImportRequest request;
    for (const auto& item : *dropped) {
      if (item.is_string()) request.paths.push_back(item.get<std::string>());
    }
    if (auto checked = library.check_paths(event_id, request.paths); !checked) return fail(checked.error());
    // The label is the single path itself, or a count otherwise. For example, 3 items give "3
    // elementi trascinati", and an empty array gives "0 elementi trascinati".
    request.folder = request.paths.size() == 1 ? request.paths.front()
                                               : std::to_string(request.paths.size()) + " elementi trascinati";
    return request;
  }
  // This is reached only when "paths" is missing or not an array. A string "path" is then
  // required.
  auto path = text_field(body, "path");
  if (!path) return fail(path.error());
  if (auto checked = library.check_import(event_id, *path); !checked) return fail(checked.error());
  return ImportRequest{{*path}, *path};
}


}  // namespace

// Waiting counts are read once for all events and then looked up by id. An event missing from that
// map gets a default-constructed WaitingPhotos.
Result<Response> event_list(const Call& call) {
  auto& library = call.state.library;
  auto events = library.event_overview();
  if (!events) return fail(events.error());
  // Hidden photos and photos whose numbers were typed by hand wait for nothing.
  auto waiting = library.waiting_photos();
  if (!waiting) return fail(waiting.error());
  const library::WaitingPhotos none;
  auto entries = nlohmann::json::array();
  for (const auto& event : *events) {
    auto counted = waiting->find(event.id);
    auto entry = event_entry(library, event, counted == waiting->end() ? none : counted->second);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return ok_json({{"events", std::move(entries)}});
}

Result<Response> new_event(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  const auto* given = member(*body, "name");
  // The name is trimmed before the empty check, so a name of only spaces is refused, and the
  // trimmed text is what create_event stores.
  auto name = text::trim(given && given->is_string() ? given->get_ref<const std::string&>() : std::string_view());
  if (name.empty()) return fail(error::Error::message("Scrivi il nome dell'evento."));
  auto discipline = discipline_field(*body);
  if (!discipline) return fail(discipline.error());
  // The event and its discipline in one transaction: a new event has no photos to renumber.
  auto id = call.state.library.create_event(name, std::nullopt, std::nullopt, false, *discipline);
  if (!id) return fail(id.error());
  return ok_json({{"id", *id}});
}

// The event id is not checked against known events here. Whether it is valid is decided by
// check_paths or check_import inside import_request.
Result<Response> start_import(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  auto request = import_request(call.state.library, *body, *event_id);
  if (!request) return fail(request.error());
  return start_job(call, JobKind::Import, std::move(request->folder),
                   import_work(std::move(*event_id), std::move(request->paths)));
}

// event_name gives an optional name. An absent name means the event does not exist and is refused
// as event_not_found. The id is returned exactly as sent.
Result<std::string> known_event_field(const Call& call, const nlohmann::json& body) {
  auto event_id = text_field(body, "event_id");
  if (!event_id) return fail(event_id.error());
  auto name = call.state.library.event_name(*event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(error::Error::event_not_found());
  return event_id;
}

Result<Response> start_analyze(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = known_event_field(call, *body);
  if (!event_id) return fail(event_id.error());
  // Only the JSON value true asks for new photos only; the text "true" does not.
  const auto* flag = member(*body, "only_new");
  bool only_new = flag && flag->is_boolean() && flag->get<bool>();
  return start_job(call, JobKind::Analyze, "",
                   analyze_work(std::move(*event_id), call.state.library_path, only_new, call.state.face_models,
                                call.state.cloud_credentials, call.state.vision));
}

// The event must exist. The cloud job gets the server's cloud credentials and an empty folder
// label.
Result<Response> start_cloud(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = known_event_field(call, *body);
  if (!event_id) return fail(event_id.error());
  return start_job(call, JobKind::Cloud, "", cloud_work(std::move(*event_id), call.state.cloud_credentials));
}

// Only reads the snapshot; it starts and changes nothing.
Result<Response> job_status(const Call& call) { return ok_json(call.state.jobs.snapshot()); }

}  // namespace serve
