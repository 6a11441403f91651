// The request gate: only the page this server served, on this computer, reaches the API.

#include <openssl/crypto.h>

#include <system_error>
#include <thread>

#include "serve/server.h"
#include "text.h"

namespace serve {
namespace {

// Both views point into the request's target string, which must outlive them.
struct Target {
  std::string_view path;
  std::string_view query;
};

// "/api/x?a=1" splits into "/api/x" and "a=1". Only the first "?" splits, and a target without "?"
// gets an empty query.
Target split_target(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

bool is_local_host(std::string_view host, std::uint16_t port) {
  auto value = text::lower_ascii(host);
  auto suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  auto value = text::lower_ascii(origin);
  auto suffix = ":" + std::to_string(port);
  return value == "http://127.0.0.1" + suffix || value == "http://localhost" + suffix;
}

// Runs one network route on its own thread, so the server thread never waits on the site.
void start_network_thread(NetworkCall call, Reply reply) {
  // The lambda owns the call and the reply. Because the thread is detached and never joined, it
  // must catch everything itself.
  std::thread([call = std::move(call), reply = std::move(reply)]() mutable {
    try {
      reply.send(answer_network(call));
    } catch (...) {
      // Dropping the reply answers the client; nothing may escape a detached thread.
    }
  }).detach();
}

// A handler that stops abruptly must not end the server thread.
Result<Response> guarded_route(ServerState& state, const Request& request, Target target) {
  // Any exception from the router becomes an error result, which handle then sends as an error
  // response.
  try {
    return state.router(state, request.method, target.path, target.query, request.body);
  } catch (...) {
    return fail(error::Error::message("Errore interno: riprova."));
  }
}

}  // namespace

// Names compare without regard to ASCII case, and the first match wins; the returned view points
// into headers.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

// Unequal lengths fail at once; for equal lengths, CRYPTO_memcmp takes the same time wherever the
// bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks run in a fixed order and the first failure is returned: Host; then Origin, if sent (a
// request without Origin passes this step); then the token for "/api/" paths; then, for API POSTs,
// a JSON content type, where "application/json; charset=utf-8" passes. A refused content type
// gives 415, and every other refusal gives 403.
std::optional<Refusal> refusal(const Guard& guard, std::string_view method, std::string_view path,
                               const Headers& headers) {
  auto host = header_value(headers, "Host");
  if (!host || !is_local_host(*host, guard.port)) return Refusal{403, "richiesta rifiutata: indirizzo non locale"};
  auto origin = header_value(headers, "Origin");
  if (origin && !is_own_origin(*origin, guard.port)) {
    return Refusal{403, "richiesta rifiutata: arriva da un altro sito"};
  }
  bool api = path.starts_with("/api/");
  if (api) {
    auto token = header_value(headers, "X-Vireta-Token");
    if (!token || !same_secret(*token, guard.token)) return Refusal{403, "richiesta rifiutata: ricarica la pagina"};
  }
  if (api && method == "POST") {
    auto type = header_value(headers, "Content-Type");
    if (!type || !text::lower_ascii(*type).starts_with("application/json")) {
      return Refusal{415, "richiesta rifiutata: serve application/json"};
    }
  }
  return std::nullopt;
}

// Only these three method and path pairs go to a network thread; every other request goes through
// the router.
std::optional<NetworkRoute> network_route_of(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/api/support") return NetworkRoute::Support;
  if (method == "GET" && path == "/api/online") return NetworkRoute::Online;
  if (method == "GET" && path == "/api/update") return NetworkRoute::Update;
  return std::nullopt;
}

Status handle(ServerState& state, Incoming incoming) {
  auto& request = incoming.request;
  // The body is checked as UTF-8 before any routing, so no handler sees invalid text.
  if (!text::is_valid_utf8(request.body)) {
    return fail(error::Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  auto target = split_target(request.target);
  if (auto route = network_route_of(request.method, target.path)) {
    // The log path sits beside the library: a library at "/data/lib.db" gives "/data/ui.log". The
    // body is moved into the call because the thread answers later.
    NetworkCall call{*route,
                     std::string(target.path),
                     std::move(request.body),
                     state.library_path.parent_path() / "ui.log",
                     state.update_cache,
                     state.guard,
                     state.site_limits};
    // Creating the thread can throw std::system_error, and this request then fails with that
    // error's code.
    try {
      start_network_thread(std::move(call), std::move(incoming.reply));
    } catch (const std::system_error& e) {
      return fail(error::Error::computer_failed(e.code()));
    }
    // The network thread sends the reply, so nothing is sent here.
    return {};
  }
  auto answer = guarded_route(state, request, target);
  // Every non-network request gets an answer: either the route's response or its error turned into
  // a response.
  incoming.reply.send(answer ? std::move(*answer) : error_response(answer.error()));
  return {};
}

}  // namespace serve
