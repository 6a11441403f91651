// The face scan and the photographer's edits of people.

#include "faces.h"
#include "serve/routes.h"

namespace serve {

// The event must be one the library knows. The scan then runs as a Faces job, and start_job gives
// the answer.
Result<Response> start_face_scan(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = known_event_field(call, *body);
  if (!event_id) return fail(event_id.error());
  // The event id is moved into the work, which also gets the library path and the face model
  // settings.
  return start_job(call, JobKind::Faces, "",
                   faces_work(std::move(*event_id), call.state.library_path, call.state.face_models));
}

// person_id must be a text field. The name is read with name_field and passed on, and
// faces::rename decides what it accepts.
Result<Response> person_name(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto person = text_field(*body, "person_id");
  if (!person) return fail(person.error());
  if (auto done = faces::rename(call.state.library, *person, name_field(*body, "name")); !done)
    return fail(done.error());
  return ok_response();
}

// The grouping key is the rider's number being linked to or rejected for the person.
Result<Response> person_link(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "person_id", "grouping_key");
  if (!fields) return fail(fields.error());
  const auto& [person, number] = *fields;
  // Only the JSON value true links; anything else rejects the number.
  const auto yes = body->is_object() && body->contains("yes") && (*body)["yes"] == true;
  if (auto done = faces::answer_link(call.state.library, person, number, yes); !done) return fail(done.error());
  return ok_response();
}

// Both ids are required as text. faces::merge does the merge in the library, and any failure it
// reports becomes the answer.
Result<Response> person_merge(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "from", "into");
  if (!fields) return fail(fields.error());
  const auto& [from, into] = *fields;
  if (auto done = faces::merge(call.state.library, from, into); !done) return fail(done.error());
  return ok_response();
}

}  // namespace serve
