#pragma once
// The router's table and the routes it lists. A route is one row: its method, its path (exact,
// or a prefix) and its handler. A group of routes that decides for itself (the rider-screen
// gate, the sub-routers of other topics) is a row that may decline, and the next row is tried.
// Adding a route: declare its handler below, define it in the topic's routes_*.cpp file, and
// add its row to the table in router.cpp where its order requires.

#include <optional>
#include <span>
#include <string_view>

#include "serve/server.h"

namespace serve {

// One request as the router sees it: raw path and query, never decoded; the body as text.
struct Call {
  ServerState& state;
  std::string_view method;
  std::string_view path;
  std::string_view query;
  std::string_view body;
};

using Handler = Result<Response> (*)(const Call& call);
// Answers the requests of its own group; none declines them to the next row.
using Group = std::optional<Result<Response>> (*)(const Call& call);

struct Route {
  enum class Match { Exact, Prefix, Group };
  Match match;
  std::string_view method;  // empty: any method
  std::string_view path;
  Handler handler = nullptr;
  Group group = nullptr;
};

constexpr Route exact(std::string_view method, std::string_view path, Handler handler) {
  return Route{Route::Match::Exact, method, path, handler, nullptr};
}
constexpr Route prefix(std::string_view method, std::string_view path, Handler handler) {
  return Route{Route::Match::Prefix, method, path, handler, nullptr};
}
constexpr Route group(Group group) { return Route{Route::Match::Group, {}, {}, nullptr, group}; }

// Tries the rows in order; the first that answers decides. None answers: none.
std::optional<Result<Response>> route_by(std::span<const Route> table, const Call& call);

// 404 {"error":"non trovato"}
Response not_found();

// ---- the page and its icon (serve/routes_page.cpp)

Result<Response> page_route(const Call& call);
Result<Response> icon_route(const Call& call);

// ---- events, import and the job status (serve/routes_events.cpp)

Result<Response> event_list(const Call& call);
Result<Response> new_event(const Call& call);
Result<Response> start_import(const Call& call);
Result<Response> start_analyze(const Call& call);
Result<Response> start_cloud(const Call& call);
Result<Response> job_status(const Call& call);

// The body's "event_id", which must name an event ("Evento non trovato." otherwise).
Result<std::string> known_event_field(const Call& call, const nlohmann::json& body);
// Starts the job and answers its status taken at once; refused while another job runs.
Result<Response> start_job(const Call& call, JobKind kind, std::string folder, Job job);

// ---- listings (serve/routes_listing.cpp)

Result<Response> asset_listing(const Call& call);
Result<Response> people_listing(const Call& call);
Result<Response> review_listing(const Call& call);
// "/thumbs/{id}?look={look}": the look in the address makes the page load a changed look anew.
std::string thumb_address(std::string_view photo_id, const std::optional<std::string>& look);

// ---- curation and settings (serve/routes_curation.cpp, serve/routes_settings.cpp)

// Curation, settings, review and reader-state routes; declines every other request, and every
// method but GET and POST.
std::optional<Result<Response>> curation_route(const Call& call);
Result<Response> settings_read(const Call& call);
Result<Response> settings_save(const Call& call);
Result<Response> studio_card(const Call& call);
Result<Response> model_state(const Call& call);
Result<Response> start_model_download(const Call& call);
Result<Response> start_computer_check(const Call& call);

// ---- riders and the entry list (serve/routes_riders.cpp)

Result<Response> rider_name(const Call& call);
Result<Response> entry_list_import(const Call& call);

// ---- number decisions (serve/routes_numbers.cpp)

Result<Response> assign_numbers(const Call& call);
Result<Response> unlock_photo(const Call& call);
Result<Response> review_confirm(const Call& call);
Result<Response> review_reject(const Call& call);
Result<Response> rider_cover(const Call& call);

// ---- the face scan and people edits (serve/routes_people.cpp)

Result<Response> start_face_scan(const Call& call);
Result<Response> person_name(const Call& call);
Result<Response> person_link(const Call& call);
Result<Response> person_merge(const Call& call);

// ---- the desktop (serve/routes_system.cpp)

Result<Response> reveal_photo_file(const Call& call);

// ---- the rider screen (serve/routes_rider.cpp)

// The rider-lock routes; it answers every request it is given.
Result<Response> rider_route(const Call& call);
// 403 with the sentence asking for the photographer's PIN.
Response rider_refusal();
// The rider-screen gate: declines when no lock is active, else answers the rider screen's own
// requests and refuses every other one.
std::optional<Result<Response>> rider_dispatch(const Call& call);

// ---- hand-over jobs (serve/routes_export.cpp)

Result<Response> start_export(const Call& call);
Result<Response> start_xmp(const Call& call);

// ---- gallery sharing (serve/routes_gallery.cpp)

// The gallery slots' status, start, stop and the phones QR code; declines every other request.
std::optional<Result<Response>> gallery_route(const Call& call);

// ---- images (serve/routes_images.cpp)

Result<Response> face_tile(const Call& call);
Result<Response> thumbnail(const Call& call);
Result<Response> large_view(const Call& call);

}  // namespace serve
