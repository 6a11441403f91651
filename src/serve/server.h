#pragma once
// Inside the server: its state, the request gate and the one server thread. Used by the
// server's own files, its router and routes, and their tests.

#include <httplib.h>

#include "serve/http_server.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faces.h"
#include "gallery/share.h"
#include "library.h"
#include "serve.h"

namespace serve {

// Request bodies larger than this are refused with 413.
inline constexpr std::size_t max_body_bytes = 64u * 1024 * 1024;

// An active rider-screen lock.
struct RiderLock {
  std::string event_id;
  std::string salt;
  std::array<std::uint8_t, 32> hash{};
  // The PIN is refused until then.
  std::optional<std::chrono::steady_clock::time_point> locked_until;
  std::uint32_t failed_attempts = 0;
};

// What every request is checked against. The token and port never change after start, so
// connection threads read them without a lock; the rider lock lives under its mutex.
struct Guard {
  std::string token;
  std::mutex rider_mutex;
  std::optional<RiderLock> rider;
  std::uint16_t port = 0;
};

// The update check's answer, kept for the whole run and shared with the network threads.
struct UpdateCache {
  std::mutex mutex;
  std::optional<nlohmann::json> answer;
};

// Request headers in arrival order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // The raw request target: path and query, undecoded.
  std::string target;
  Headers headers;
  std::string body;
};

// The way back to the connection thread that waits for the answer. Dropped without an
// answer, the client receives an empty 500.
class Reply {
 public:
  explicit Reply(std::promise<Response> promise) : promise_(std::move(promise)) {}
  void send(Response response) { promise_.set_value(std::move(response)); }

 private:
  std::promise<Response> promise_;
};

struct Incoming {
  Request request;
  Reply reply;
};

// Requests in the order their reading finished, for the one server thread.
class RequestQueue {
 public:
  void push(Incoming incoming);
  Incoming pop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Incoming> items_;
};

// The HTTP listener: its connection threads read requests and queue them.
struct Listener {
  HttpServer http;
  RequestQueue queue;
};

// The two gallery slots: at most one running gallery for the second screen and one for phones.
// A sharing request holds the mutex for its whole work; dropping a share stops its gallery.
struct Galleries {
  std::mutex mutex;
  std::optional<gallery::GalleryShare> screen;
  std::optional<gallery::GalleryShare> phones;

  Galleries() = default;
  ~Galleries();
  Galleries(const Galleries&) = delete;
  Galleries& operator=(const Galleries&) = delete;
};

struct ServerState;

// The router: every request that passed the gate and is not a network route.
using Router = std::function<Result<Response>(ServerState& state, std::string_view method, std::string_view path,
                                              std::string_view query, std::string_view body)>;

struct ServerState {
  library::Library library;
  std::filesystem::path library_path;
  // "127.0.0.1:{port}"
  std::string address;
  std::shared_ptr<Guard> guard;
  Jobs jobs;
  std::shared_ptr<UpdateCache> update_cache;
  Router router;
  std::unique_ptr<Listener> listener;
  SiteLimits site_limits{};
  // Where face scans fetch missing face models.
  faces::ModelSource face_models{};
  // The online reading service, read from the environment once at start; none reads on this computer.
  std::optional<cloud::Credentials> cloud_credentials{};
  std::shared_ptr<Galleries> galleries = std::make_shared<Galleries>();
  // Where a phones gallery listens.
  gallery::AddressChooser phones_address = gallery::lan_address;
  // The local number reader's model table, download address and waits.
  vision::Config vision{};
  // How long the rider screen refuses its PIN after the fifth wrong one and after a restart.
  std::chrono::seconds rider_lockout = default_rider_lockout;
};

// Opens the library, listens on the address ("host:port", port 0 lets the system pick), makes
// the token and restores the rider lock. Nothing is answered until run_background.
// Face models come from face_models_base; by default a loopback address that refuses at once.
Result<ServerState> bind(const std::filesystem::path& library_path, std::string_view listen_address,
                         std::string face_models_base = std::string(no_face_models_hub),
                         std::chrono::seconds rider_lockout = default_rider_lockout);
// Starts accepting and the server thread; answers the page address.
Result<std::string> run_background(ServerState state);

// The rider lock recorded by the previous run, if it is still valid, with its PIN refused for the
// lockout; a lock whose event is gone has its record deleted.
Result<std::optional<RiderLock>> restore_rider_lock(library::Library& library, std::chrono::seconds lockout);
// The stored form of a lock: "{event}:{salt}:{digest}", the digest in unpadded URL-safe Base64.
std::string rider_lock_record(const RiderLock& lock);
// SHA-256 of "{salt}:{pin}".
std::array<std::uint8_t, 32> pin_hash(std::string_view salt, std::string_view pin);
// Unpadded URL-safe Base64.
std::string encode_base64url(std::span<const std::uint8_t> bytes);
// Unpadded URL-safe Base64 with no stray trailing bits; none for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

struct Refusal {
  std::uint16_t status;
  std::string_view text;
};

// The first header with that name, ASCII case ignored; a later one of the same name never counts.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);
// The gate's checks (Host, Origin, token, JSON content type) in order; none lets the request pass.
std::optional<Refusal> refusal(const Guard& guard, std::string_view method, std::string_view path,
                               const Headers& headers);
// Compares secrets in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);
// A request that passed the gate: answered here, handed to a network thread, or (body not
// UTF-8) returned as the error with no answer.
Status handle(ServerState& state, Incoming incoming);
// The router entry point.
Result<Response> dispatch(ServerState& state, std::string_view method, std::string_view path, std::string_view query,
                          std::string_view body);

// The three routes that talk to the product web site, each answered on a thread of its own.
enum class NetworkRoute { Support, Online, Update };

struct NetworkCall {
  NetworkRoute route;
  std::string path;
  std::string body;
  std::filesystem::path ui_log;
  std::shared_ptr<UpdateCache> update_cache;
  // The rider-screen lock refuses the support form like every other route.
  std::shared_ptr<Guard> guard;
  SiteLimits limits{};
};

std::optional<NetworkRoute> network_route_of(std::string_view method, std::string_view path);
// Runs on the network thread.
Response answer_network(const NetworkCall& call);

// The update answer {"available","current","latest","url"}. The cache's lock is held for the whole
// check, so concurrent checks wait for the first and share its answer once the site answered JSON.
nlohmann::json update_status(UpdateCache& cache, std::string_view site, std::chrono::milliseconds timeout);

}  // namespace serve
