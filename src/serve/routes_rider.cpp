// The rider screen: the lock's own routes, and the gate that, while a lock is active, serves
// only the rider screen's read-only requests for the locked event and refuses everything else.

#include <unordered_set>

#include "ids.h"
#include "serve/routes.h"

namespace serve {
namespace {

using nlohmann::json;

constexpr std::string_view lock_already_active = "La galleria pilota è già attiva.";
constexpr std::string_view pin_shape = "Il PIN deve avere da 4 a 8 cifre.";
constexpr std::string_view wrong_pin = "PIN sbagliato.";
constexpr std::string_view too_many_attempts = "Troppi tentativi. Riprova fra un minuto.";
// Wrong PINs accepted before the lockout begins; the next one starts it.
constexpr std::uint32_t wrong_pins_allowed = 4;

error::Error refused(std::string_view sentence) { return error::Error::message(std::string(sentence)); }

bool pin_shape_ok(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 8 && pin.find_first_not_of("0123456789") == std::string_view::npos;
}

bool same_digest(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  auto text = [](const std::array<std::uint8_t, 32>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  return same_secret(text(a), text(b));
}

Result<Response> rider_status(const Call& call) {
  auto& guard = *call.state.guard;
  std::lock_guard lock(guard.rider_mutex);
  auto event_id = guard.rider ? json(guard.rider->event_id) : json(nullptr);
  return ok_json({{"active", guard.rider.has_value()}, {"event_id", std::move(event_id)}});
}

// The lock is set only once its record is stored, so a restart always finds it.
Result<Response> start_lock(const Call& call) {
  auto& guard = *call.state.guard;
  std::lock_guard lock(guard.rider_mutex);
  if (guard.rider) return fail(refused(lock_already_active));
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "event_id", "pin");
  if (!fields) return fail(fields.error());
  auto& [event_id, pin] = *fields;
  if (!pin_shape_ok(pin)) return fail(refused(pin_shape));
  auto& library = call.state.library;
  auto name = library.event_name(event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(error::Error::event_not_found());

  RiderLock fresh;
  fresh.event_id = std::move(event_id);
  fresh.salt = ids::new_token();
  fresh.hash = pin_hash(fresh.salt, pin);
  if (auto stored = library.set_rider_lock(rider_lock_record(fresh)); !stored) return fail(stored.error());
  guard.rider = std::move(fresh);
  return ok_json({{"active", true}});
}

// The lock ends only once its record is gone, so a failed delete cannot bring it back at restart.
Result<Response> stop_lock(const Call& call) {
  auto& guard = *call.state.guard;
  std::lock_guard lock(guard.rider_mutex);
  if (!guard.rider) return ok_json({{"active", false}});
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto pin = text_field(*body, "pin");
  if (!pin) return fail(pin.error());

  auto& held = *guard.rider;
  auto now = std::chrono::steady_clock::now();
  if (held.locked_until && now < *held.locked_until) return fail(refused(too_many_attempts));
  if (!same_digest(pin_hash(held.salt, *pin), held.hash)) {
    if (++held.failed_attempts > wrong_pins_allowed) {
      held.failed_attempts = 0;
      held.locked_until = now + call.state.rider_lockout;
    }
    return fail(refused(wrong_pin));
  }
  if (auto cleared = call.state.library.set_rider_lock(std::nullopt); !cleared) return fail(cleared.error());
  guard.rider.reset();
  return ok_json({{"active", false}});
}

constexpr Route lock_routes[] = {
    exact("GET", "/api/rider", rider_status),
    exact("POST", "/api/rider/start", start_lock),
    exact("POST", "/api/rider/stop", stop_lock),
};

std::optional<std::string> locked_event(Guard& guard) {
  std::lock_guard lock(guard.rider_mutex);
  if (!guard.rider) return std::nullopt;
  return guard.rider->event_id;
}

Result<Response> studio(const Call& call, const std::string&) {
  auto card = call.state.library.studio_card();
  if (!card) return fail(card.error());
  return ok_json(*card);
}

// Only the locked event, with nothing but its name.
Result<Response> locked_event_list(const Call& call, const std::string& event_id) {
  auto name = call.state.library.event_name(event_id);
  if (!name) return fail(name.error());
  return ok_json({{"events", json::array({{{"id", event_id}, {"name", name->value_or("")}}})}});
}

// The photos carrying the number, in hit order; without a number, the visible photos in display order.
Result<std::vector<std::string>> rider_photo_ids(library::Library& library, std::string_view event_id,
                                                 std::string_view number,
                                                 const std::vector<library::AssetRecord>& photos) {
  std::vector<std::string> ids;
  if (number.empty()) {
    for (const auto& photo : photos)
      if (!photo.hidden) ids.push_back(photo.id);
    return ids;
  }
  auto hits = library.search(event_id, number);
  if (!hits) return fail(hits.error());
  for (auto& hit : *hits) ids.push_back(std::move(hit.asset_id));
  return ids;
}

// Photos with a confirmed number and a thumbnail, and nothing a rider should not see: no file
// names, formats, locks or review candidates. A few event-wide reads, never one per photo.
Result<Response> rider_listing(const Call& call, const std::string& event_id) {
  auto& library = call.state.library;
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  auto ids = rider_photo_ids(library, event_id, query_value(call.query, "number").value_or(""), *photos);
  if (!ids) return fail(ids.error());
  auto details = library.asset_details(event_id);
  if (!details) return fail(details.error());
  std::unordered_map<std::string_view, const library::AssetRecord*> by_id;
  for (const auto& photo : *photos) by_id.emplace(photo.id, &photo);

  auto entries = json::array();
  std::unordered_set<std::string_view> listed;
  for (const auto& id : *ids) {
    auto found = details->find(id);
    if (found == details->end() || found->second.confirmed.empty() || !found->second.thumb) continue;
    if (!listed.insert(id).second) continue;
    auto photo = by_id.find(id);
    auto look = photo == by_id.end() ? std::nullopt : photo->second->edit_preset;
    entries.push_back({
        {"id", id},
        {"numbers", found->second.confirmed},
        {"state", reading_status_text(ReadingStatus::Confirmed)},
        {"thumb", thumb_address(id, look)},
        {"filename", ""},
        {"formats", json::array()},
        {"manual_lock", false},
        {"review_numbers", json::array()},
    });
  }
  auto groups = groups_json(library, event_id);
  if (!groups) return fail(groups.error());
  return ok_json({{"assets", std::move(entries)}, {"groups", std::move(*groups)}, {"rider", true}});
}

// Only a visible photo of the locked event that carries a confirmed number.
Result<bool> rider_may_see(library::Library& library, std::string_view event_id, std::string_view photo_id) {
  if (!asset_id_ok(photo_id)) return false;
  auto numbers = library.confirmed_numbers(photo_id);
  if (!numbers) return fail(numbers.error());
  if (numbers->empty()) return false;
  return library.is_visible(event_id, photo_id);
}

Result<std::string_view> seen_photo(const Call& call, const std::string& event_id, std::string_view route_prefix) {
  auto photo_id = call.path.substr(route_prefix.size());
  auto may = rider_may_see(call.state.library, event_id, photo_id);
  if (!may) return fail(may.error());
  if (!*may) return fail(error::Error::asset_not_found());
  return photo_id;
}

// Always in the photo's look: a rider never gets another look or the unedited photo.
Result<Response> rider_thumbnail(const Call& call, const std::string& event_id) {
  auto photo_id = seen_photo(call, event_id, "/thumbs/");
  if (!photo_id) return fail(photo_id.error());
  return thumb_response(call.state.library, *photo_id);
}

Result<Response> rider_view(const Call& call, const std::string& event_id) {
  auto photo_id = seen_photo(call, event_id, "/view/");
  if (!photo_id) return fail(photo_id.error());
  return view_response(call.state.library, *photo_id, "");
}

// What the rider screen asks while the lock is active; GET only, for the locked event.
using RiderHandler = Result<Response> (*)(const Call& call, const std::string& locked_event_id);

struct RiderRoute {
  // A path ending in "/" is a prefix; any other is matched exactly.
  std::string_view path;
  RiderHandler handler;

  bool matches(std::string_view wanted) const {
    return path.ends_with('/') ? wanted.starts_with(path) : wanted == path;
  }
};

constexpr RiderRoute rider_screen_routes[] = {
    {"/api/studio", studio},        {"/api/events", locked_event_list},
    {"/api/assets", rider_listing}, {"/thumbs/", rider_thumbnail},
    {"/view/", rider_view},
};

}  // namespace

Response rider_refusal() {
  return json_response(403, R"({"error":"Galleria pilota attiva. Serve il PIN del fotografo."})");
}

Result<Response> rider_route(const Call& call) {
  if (auto answer = route_by(lock_routes, call)) return std::move(*answer);
  return not_found();
}

std::optional<Result<Response>> rider_dispatch(const Call& call) {
  // Read once: a lock taken or ended by a later request does not change this one.
  auto event_id = locked_event(*call.state.guard);
  if (!event_id) return std::nullopt;
  if (call.method != "GET") return rider_refusal();
  for (const auto& route : rider_screen_routes) {
    if (route.matches(call.path)) return route.handler(call, *event_id);
  }
  return rider_refusal();
}

}  // namespace serve
