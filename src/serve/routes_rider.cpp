// The rider screen: the lock's own routes, and the gate that, while a lock is active, serves
// only the rider screen's read-only requests for the locked event and refuses everything else.

#include "serve/routes.h"

namespace serve {
namespace {

Result<Response> rider_status(const Call& call) {
  auto& guard = *call.state.guard;
  std::lock_guard lock(guard.rider_mutex);
  auto event_id = guard.rider ? nlohmann::json(guard.rider->event_id) : nlohmann::json(nullptr);
  return ok_json({{"active", guard.rider.has_value()}, {"event_id", std::move(event_id)}});
}

constexpr Route lock_routes[] = {
    exact("GET", "/api/rider", rider_status),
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
  return ok_json({{"events", nlohmann::json::array({{{"id", event_id}, {"name", name->value_or("")}}})}});
}

// What the rider screen asks while the lock is active; GET only, for the locked event.
using RiderHandler = Result<Response> (*)(const Call& call, const std::string& locked_event_id);

struct RiderRoute {
  std::string_view path;
  RiderHandler handler;
};

constexpr RiderRoute rider_screen_routes[] = {
    {"/api/studio", studio},
    {"/api/events", locked_event_list},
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
    if (call.path == route.path) return route.handler(call, *event_id);
  }
  return rider_refusal();
}

}  // namespace serve
