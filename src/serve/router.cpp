// The router: every request that passed the gate and is not a network route. Paths are
// compared exactly: case-sensitive, undecoded, no slash added or removed.

#include "serve/routes.h"

namespace serve {
namespace {

// Tried in this order; the first row that answers decides. The page, its icon and the rider-lock
// routes come before the rider-screen gate, so they answer whatever the lock.
constexpr Route table[] = {
    exact("GET", "/", page_route),
    exact("GET", "/favicon.ico", icon_route),
    exact("", "/api/rider", rider_route),
    prefix("", "/api/rider/", rider_route),
    group(rider_dispatch),
    exact("GET", "/api/events", event_list),
    group(curation_route),
    group(gallery_route),
    exact("GET", "/api/job", job_status),
    exact("GET", "/api/import", job_status),
    exact("GET", "/api/analyze", job_status),
    exact("POST", "/api/events", new_event),
    exact("POST", "/api/import", start_import),
    exact("POST", "/api/assign", assign_numbers),
    exact("POST", "/api/analyze", start_analyze),
    exact("POST", "/api/reveal", reveal_photo_file),
    exact("POST", "/api/unlock", unlock_photo),
    exact("POST", "/api/cloud", start_cloud),
    exact("GET", "/api/assets", asset_listing),
    exact("GET", "/api/people", people_listing),
    exact("POST", "/api/faces/scan", start_face_scan),
    exact("POST", "/api/people/name", person_name),
    exact("POST", "/api/people/link", person_link),
    exact("POST", "/api/people/merge", person_merge),
    prefix("GET", "/faces/", face_tile),
    prefix("GET", "/thumbs/", thumbnail),
    prefix("GET", "/view/", large_view),
    exact("POST", "/api/export", start_export),
    exact("POST", "/api/xmp", start_xmp),
};

bool matches(const Route& route, const Call& call) {
  if (!route.method.empty() && route.method != call.method) return false;
  if (route.match == Route::Match::Exact) return call.path == route.path;
  return call.path.starts_with(route.path);
}

}  // namespace

std::optional<Result<Response>> route_by(std::span<const Route> rows, const Call& call) {
  for (const auto& route : rows) {
    if (route.match == Route::Match::Group) {
      if (auto answer = route.group(call)) return answer;
    } else if (matches(route, call)) {
      return route.handler(call);
    }
  }
  return std::nullopt;
}

Response not_found() { return json_response(404, R"({"error":"non trovato"})"); }

Result<Response> dispatch(ServerState& state, std::string_view method, std::string_view path, std::string_view query,
                          std::string_view body) {
  Call call{state, method, path, query, body};
  if (auto answer = route_by(table, call)) return std::move(*answer);
  return not_found();
}

}  // namespace serve
