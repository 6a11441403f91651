// The photographer's number decisions: typing a photo's numbers, giving it back to automatic
// reading, deciding its review candidates and choosing a number's cover photo.

#include "serve/routes.h"

namespace serve {
namespace {

using nlohmann::json;

// The array's string items exactly as sent, blanks included, so the rules refuse them by name;
// anything else gives no number.
std::vector<std::string> typed_numbers(const json& body) {
  std::vector<std::string> typed;
  if (!body.is_object()) return typed;
  auto given = body.find("numbers");
  if (given == body.end() || !given->is_array()) return typed;
  for (const auto& item : *given) {
    if (item.is_string()) typed.push_back(item.get<std::string>());
  }
  return typed;
}

// Both decisions name the event and the photo; confirming also names the chosen number.
Result<Response> decide_review(const Call& call, bool confirm) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto ids = text_fields(*body, "event_id", "asset_id");
  if (!ids) return fail(ids.error());
  const auto& [event_id, asset_id] = *ids;
  std::optional<std::string> number;
  if (confirm) {
    auto sent = text_field(*body, "number");
    if (!sent) return fail(sent.error());
    number = std::move(*sent);
  }
  if (auto decided = call.state.library.resolve_review(event_id, asset_id, number); !decided)
    return fail(decided.error());
  return ok_response();
}

}  // namespace

Result<Response> assign_numbers(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto ids = text_fields(*body, "event_id", "asset_id");
  if (!ids) return fail(ids.error());
  const auto& [event_id, asset_id] = *ids;
  if (auto stored = call.state.library.set_manual_numbers(event_id, asset_id, typed_numbers(*body)); !stored)
    return fail(stored.error());
  return ok_response();
}

Result<Response> unlock_photo(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto asset_id = text_field(*body, "asset_id");
  if (!asset_id) return fail(asset_id.error());
  if (auto unlocked = call.state.library.clear_manual_lock(*asset_id); !unlocked) return fail(unlocked.error());
  return ok_response();
}

Result<Response> review_confirm(const Call& call) { return decide_review(call, true); }

Result<Response> review_reject(const Call& call) { return decide_review(call, false); }

Result<Response> rider_cover(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "event_id", "grouping_key", "asset_id");
  if (!fields) return fail(fields.error());
  const auto& [event_id, grouping_key, asset_id] = *fields;
  if (auto chosen = call.state.library.set_group_cover(event_id, grouping_key, asset_id); !chosen)
    return fail(chosen.error());
  return ok_response();
}

}  // namespace serve
