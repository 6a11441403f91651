#pragma once
// The local API server: its start, the answer and request-field helpers every route uses,
// the Italian sentence of each error, and the one background job of the program.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud.h"
#include "error.h"
#include "export.h"
#include "gallery/share.h"
#include "vision.h"

namespace library {
class Library;
struct AssetDetails;
struct ReviewItem;
}  // namespace library

namespace faces {
struct Person;
struct ModelSource;
}  // namespace faces

namespace serve {

// ---- answers and request fields (serve/responses.cpp, serve/fields.cpp, serve/messages.cpp)

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
};

// The compact JSON text of a value; text that is not UTF-8 is replaced, never thrown.
std::string json_text(const nlohmann::json& value);
// The status, the body and exactly one "Content-Type": "application/json".
Response json_response(std::uint16_t status, std::string body);
Response ok_json(const nlohmann::json& value);
// 200 {"ok":true}: the answer of a request that only changes something.
Response ok_response();
// 400 with {"error": user_message(e)}.
Response error_response(const error::Error& e);
// One response header; "intestazione non valida" when the name or value cannot travel in HTTP.
Result<Header> header(std::string_view name, std::string_view value);
// Any JSON value; "Richiesta non valida." when the body is not JSON.
Result<nlohmann::json> parse_json(std::string_view body);
// The named member of a JSON object; null when the body is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& body, std::string_view name);
// The member as trimmed text; missing, not a string or blank is refused with the field's sentence.
Result<std::string> text_field(const nlohmann::json& body, std::string_view name);
// The members as trimmed texts, in the order named; the first one refused is the error.
template <class... Names>
Result<std::array<std::string, sizeof...(Names)>> text_fields(const nlohmann::json& body, Names... names) {
  std::array<std::string, sizeof...(Names)> texts;
  std::optional<error::Error> refused;
  std::size_t next = 0;
  auto read = [&](std::string_view name) {
    if (refused) return;
    auto text = text_field(body, name);
    if (text)
      texts[next++] = std::move(*text);
    else
      refused = text.error();
  };
  (read(names), ...);
  if (refused) return fail(std::move(*refused));
  return texts;
}
// The decoded value of the first parameter with exactly that name.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The JPEG file's bytes, only when the file lies inside the root folder.
Result<Response> image_response(const std::filesystem::path& root, const std::filesystem::path& file);
// The Italian sentence the page shows for an error.
std::string user_message(const error::Error& e);

// The program's version, as the settings, the update check and the support form give it.
inline constexpr std::string_view program_version = "0.5.1";

// ---- request fields of the curation routes (serve/routes_curation.cpp)

// The string elements of the array that are photo ids (`asset_id_ok`), in array order; other
// elements are dropped. A missing field or one that is not an array gives the empty list, which
// the operations read as every photo of the event; an array that holds elements but no valid id
// is refused "Richiesta non valida." rather than widened to the whole event.
Result<std::vector<std::string>> ids_field(const nlohmann::json& body, std::string_view name);
// The member as sent when it is a string; the empty text otherwise.
std::string name_field(const nlohmann::json& body, std::string_view name);

// ---- listing payloads (serve/routes_listing.cpp)

// A photo's reading state as the page receives it.
enum class ReadingStatus { Confirmed, ReviewRequired, Unknown, Unanalyzed, Error };

// A photo locked by hand shows its typed numbers and never a review; otherwise review candidates,
// then confirmed numbers, then the latest reading decide.
ReadingStatus reading_status(bool manual_lock, const library::AssetDetails& details);
// "CONFIRMED", "REVIEW_REQUIRED", "UNKNOWN", "UNANALYZED", "ERROR".
std::string_view reading_status_text(ReadingStatus status);

// The text of GET "/api/assets": every photo of the event with its reading status, or only those
// carrying the number when one is given, the event's number groups and its counters.
Result<std::string> assets_payload(library::Library& library, std::string_view event_id, std::string_view number);
// The event's number groups in the number key order, each with its rider and its cover.
Result<nlohmann::json> groups_json(library::Library& library, std::string_view event_id);
nlohmann::json person_json(const faces::Person& person);
nlohmann::json review_item_json(const library::ReviewItem& item);

// ---- image answers (serve/routes_images.cpp)

// A photo or face id as it may appear in an image address: 1 to 79 characters of 0-9, a-f, A-F, "-".
bool asset_id_ok(std::string_view id);
// The photo's thumbnail in its current look; "Foto non trovata." when it has none.
Result<Response> thumb_response(library::Library& library, std::string_view asset_id);
// The photo's 1600-pixel view, in its look unless the query has the parameter "original".
Result<Response> view_response(library::Library& library, std::string_view asset_id, std::string_view query);

// ---- background jobs (serve/jobs.cpp)

enum class JobKind { Import, Analyze, Quality, Faces, Model, Check, Cloud, Export, Xmp };

// "import", "analyze", ...: the text the page's job follower knows.
std::string_view job_kind_text(JobKind kind);

struct JobState {
  bool running = false;
  std::string kind;
  std::string folder;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<nlohmann::json> report;
  std::optional<std::string> error;
};

// (done, total); called on the job thread only.
using JobProgress = std::function<void(std::uint64_t, std::uint64_t)>;
// A job's body: given the job's own library connection, answers its report.
using Job = std::move_only_function<Result<nlohmann::json>(library::Library&, const JobProgress&)>;

struct JobStatus;

// Runs at most one job at a time, on a detached thread with its own library connection.
class Jobs {
 public:
  explicit Jobs(std::filesystem::path library_path);

  // Refused with the running job's sentence while a job runs; the status is then untouched.
  Status start(JobKind kind, std::string folder, Job job);
  // The status as {"done","error","folder","kind","report","running","total"}.
  nlohmann::json snapshot() const;

 private:
  std::filesystem::path library_path_;
  std::shared_ptr<JobStatus> status_;
};

// ---- job bodies and their reports (serve/job_bodies.cpp)
// A constructor only packs its inputs; the body runs later on the job thread with the job's own
// library connection. Reports are JSON objects with every key always present, except where a job
// reports "unreachable": the photos it left as they were because their files cannot be reached,
// present only when above 0 (the page's end message then says how many, and why).

// The report with its "unreachable" count, when there is one to tell.
nlohmann::json with_unreachable(nlohmann::json report, std::uint64_t unreachable);

// Imports the paths (files or folders, as sent) into the event, then gives the default look to
// the event's photos that have none; reports the import's counts.
Job import_work(std::string event_id, std::vector<std::string> paths);

// Reads the race numbers of the event's photos (only those neither locked by hand nor read yet
// when only_new is set), online first when credentials are given, scans the event for faces,
// rebuilds its burst numbers; reports the counts.
Job analyze_work(std::string event_id, std::filesystem::path library_path, bool only_new,
                 faces::ModelSource face_models, std::optional<cloud::Credentials> credentials = std::nullopt,
                 vision::Config vision = {});

// Scans the event's photos for faces (fetching missing face models from the source); reports
// {"faces","people_photos","photos","unreachable"}.
Job faces_work(std::string event_id, std::filesystem::path library_path, faces::ModelSource face_models);

// Measures the event's visible photos, a few ahead on worker threads, storing each result and
// reporting progress in photo order; reports {"errors","measured","unreachable"}.
Job quality_work(std::string event_id);
// Exports the event's visible photos into folders by number under the destination (all numbers
// when none are given); reports {"already","copied","destination","errors","unreachable"}: the
// last "unreachable" lines of "errors" name the photos left out because their files are gone.
Job export_work(std::string event_id, std::string destination, std::optional<std::vector<std::string>> numbers,
                export_::ExportKind kind);

// Writes the keyword sidecars of the event's photos; reports {"errors","skipped","unreachable",
// "written"}, its errors ending as the export's do.
Job xmp_work(std::string event_id);

// Re-reads online the event's photos waiting for it, then rebuilds its burst numbers; reports
// {"done","failed"}. Without credentials nothing is sent, no task changes, and the job fails with
// the online client's sentence naming the three environment variables.
Job cloud_work(std::string event_id, std::optional<cloud::Credentials> credentials);

// Downloads the local number reader's model files into the models folder; reports {"ready": true}.
Job model_work(std::filesystem::path models, vision::Config vision = {});

// Times the local number reader on this computer; reports the saved speed-check record.
Job check_work(std::filesystem::path library_path, vision::Config vision = {});

// Why the online part of a number reading stopped early: kind 0 the service could not be reached,
// 1 it refused for its limit, any other value another refusal.
struct ReadingStop {
  std::int64_t kind = 0;
  std::string message{};
};

// What a number reading produced, as its report tells it.
struct AnalyzeOutcome {
  std::map<std::string, std::uint64_t> counts{};  // reading status text to photos
  std::uint64_t errors = 0;
  std::uint64_t unreachable = 0;  // photos read before whose files are gone, left as they were
  std::uint64_t online = 0;
  std::uint64_t offline = 0;
  std::optional<std::string> local_reader{};  // "basic" or "vision"; none when nothing was read here
  std::optional<ReadingStop> stopped{};
  std::optional<std::uint64_t> people_photos{};  // none when the face scan failed
  std::uint64_t cloud_pending = 0;
};

// The "analyze" report: "reader" names the local reader, "cloud", or "mixed" when photos were
// read both online and here; "stopped" is null or {"kind": "offline"|"limit"|"error", "message"};
// "unreachable" counts the photos left as they were because their files cannot be reached.
nlohmann::json analyze_report(const AnalyzeOutcome& outcome);

// ---- the product web site and the desktop (serve/site.cpp)
// Site addresses are the site base (desktop::site_base) followed by a path.

// Time limits of the requests to the product web site.
struct SiteLimits {
  // The whole update check, request and answer.
  std::chrono::milliseconds update = std::chrono::seconds(20);
  // Each connection attempt of the reachability probe.
  std::chrono::milliseconds probe_connect = std::chrono::seconds(3);
  // The whole support form's request.
  std::chrono::milliseconds support = std::chrono::seconds(30);
};

// Whether version a is newer than b: leading "v"s dropped, dot-separated decimal parts compared
// in order, a missing or unreadable part counting as 0 ("0.5.1.0" is not newer than "0.5.1").
bool newer(std::string_view a, std::string_view b);
// "host:port" that the probe connects to: the port after the host when the address names one,
// else 80 for "http" and 443 for anything else.
std::string probe_address(std::string_view site);
// Whether one TCP connection to the site opens; false at once when VIRETA_FORCE_OFFLINE is set.
bool site_reachable(std::string_view site, std::chrono::milliseconds connect_timeout);
// The operating system and the processor the program runs on, as "linux x86_64".
std::string platform_text();
// Forwards the support form (the request body) with the end of the UI log, when asked for, to the
// site; answers the site's JSON answer.
Result<nlohmann::json> send_support(std::string_view body, const std::filesystem::path& ui_log, std::string_view site,
                                    std::chrono::milliseconds timeout);
// Opens the address in the browser, only under the site or over https; does not wait.
Status open_in_browser(std::string_view address);
// Shows the file selected in its folder in the file manager, and waits for the answer.
Status reveal_in_finder(const std::filesystem::path& file);

// ---- start-up (serve/server.cpp)

// An address where nothing listens: face scans of a server given no hub fail at once.
inline constexpr std::string_view no_face_models_hub = "http://127.0.0.1:1";
// How long the rider screen refuses its PIN after too many wrong ones and after a restart.
inline constexpr std::chrono::seconds default_rider_lockout{60};

// Opens the library, listens on 127.0.0.1 on a port the system picks, starts the server
// thread and answers the page address "http://127.0.0.1:{port}/". The server runs until the
// process ends. Missing face models are fetched from the face models' base address; a phones
// gallery listens where phones_address says; the local number reader uses the vision parameters;
// the rider screen refuses its PIN for rider_lockout after a restart and after too many wrong ones;
// photos are read online with the credentials when there are any (the caller takes them from the
// environment, the server never reads it for them).
Result<std::string> serve_background(const std::filesystem::path& library_path, std::string face_models_base,
                                     gallery::AddressChooser phones_address = gallery::lan_address,
                                     vision::Config vision = {},
                                     std::chrono::seconds rider_lockout = default_rider_lockout,
                                     std::optional<cloud::Credentials> cloud_credentials = std::nullopt);

// Whether the address is the url of a gallery that a server of this process is running now; safe
// from any thread (serve/routes_gallery.cpp).
bool is_gallery_address(std::string_view address);

}  // namespace serve
