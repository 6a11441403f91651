// Start-up and the one server thread. The listener's connection threads read each request,
// check it at the gate before its body is read, read the body and queue it; the server
// thread takes the queue in order, so handlers never run side by side and share one library
// connection.

#include "serve/server.h"

#include <netdb.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "ids.h"

namespace serve {
namespace {

struct HostPort {
  std::string host;
  int port;
};

Result<HostPort> split_listen_address(std::string_view address) {
  auto colon = address.rfind(':');
  int port = -1;
  if (colon != std::string_view::npos) {
    auto digits = address.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) port = -1;
  }
  if (port < 0) return fail(error::Error::message("invalid socket address: " + std::string(address)));
  return HostPort{std::string(address.substr(0, colon)), port};
}

Status resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail(error::Error::message(::gai_strerror(rc)));
  ::freeaddrinfo(found);
  return {};
}

// Binds the listener; answers the port the system gave.
Result<int> listen_on(httplib::Server& http, const HostPort& where) {
  if (auto resolved = resolve(where.host); !resolved) return fail(resolved.error());
  // No SO_REUSEPORT: no other process may share the port and take part of the requests.
  http.set_socket_options([](socket_t) {});
  // An answer is written as its head and then its body: without this, each small answer waits
  // for the client's delayed acknowledgement (about 40 ms).
  http.set_tcp_nodelay(true);
  // The page loads whole grids of thumbnails; reconnecting every few answers would cost more
  // than the answers.
  http.set_keep_alive_max_count(1000);
  errno = 0;
  int port = where.port;
  if (port == 0) {
    port = http.bind_to_any_port(where.host);
  } else if (!http.bind_to_port(where.host, port)) {
    port = -1;
  }
  if (port < 0) {
    int bind_errno = errno ? errno : EADDRNOTAVAIL;
    return fail(error::Error::message(std::strerror(bind_errno)));
  }
  return port;
}

Result<std::uint16_t> port_of(const std::string& address) {
  auto digits = std::string_view(address).substr(address.rfind(':') + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || value > 65535) {
    return fail(error::Error::message("porta non valida: " + address));
  }
  return static_cast<std::uint16_t>(value);
}

Request to_request(const httplib::Request& req, std::string body) {
  Headers headers;
  headers.reserve(req.headers.size());
  // Equal names keep their arrival order in httplib's multimap, so the first one stays first.
  for (const auto& [name, value] : req.headers) headers.emplace_back(name, value);
  return Request{req.method, req.target, std::move(headers), std::move(body)};
}

void write_answer(Response answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& h : answer.headers) res.set_header(h.name, h.value);
  res.body = std::move(answer.body);
}

// An answer given before the request's body was read ends the connection.
void close_unread(httplib::Response& res) {
  res.set_header("Connection", "close");
  HttpServer::close_after_answer();
}

// Hands the request to the server thread and waits for its answer.
void queue_and_wait(RequestQueue& queue, const httplib::Request& req, std::string body, httplib::Response& res) {
  std::promise<Response> promise;
  auto answer = promise.get_future();
  queue.push(Incoming{to_request(req, std::move(body)), Reply(std::move(promise))});
  try {
    write_answer(answer.get(), res);
  } catch (const std::future_error&) {
    // The server thread dropped the request without an answer.
    res.status = 500;
  }
}

// Reads the body with the size limit, whatever the transfer coding.
void read_body_and_queue(RequestQueue& queue, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
  std::string body;
  bool too_large = false;
  bool complete = reader([&](const char* data, std::size_t length) {
    if (body.size() + length > max_body_bytes) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (too_large || res.status == 413) {
    write_answer(json_response(413, json_text(nlohmann::json{{"error", "Richiesta troppo grande."}})), res);
    close_unread(res);
  } else if (!complete) {
    res.status = 500;
  } else {
    queue_and_wait(queue, req, std::move(body), res);
  }
}

void wire(Listener& listener, std::shared_ptr<const Guard> guard) {
  auto& http = listener.http;
  http.set_payload_max_length(max_body_bytes);
  http.set_pre_routing_handler([guard](const httplib::Request& req, httplib::Response& res) {
    auto target = std::string_view(req.target);
    auto path = target.substr(0, target.find('?'));
    Headers headers = to_request(req, {}).headers;
    auto refused = refusal(*guard, req.method, path, headers);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    write_answer(json_response(refused->status, json_text(nlohmann::json{{"error", refused->text}})), res);
    close_unread(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Any path: the router, not the listener, decides what exists.
  const std::string any = R"([\s\S]*)";
  auto queue = &listener.queue;
  auto without_body = [queue](const httplib::Request& req, httplib::Response& res) {
    queue_and_wait(*queue, req, {}, res);
  };
  auto with_body = [queue](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    read_body_and_queue(*queue, req, res, reader);
  };
  http.Get(any, without_body);
  http.Options(any, without_body);
  http.Post(any, with_body);
  http.Put(any, with_body);
  http.Patch(any, with_body);
  http.Delete(any, with_body);
}

// The server thread's loop. Nothing escapes it: an unexpected failure costs one request, which
// is then answered with an empty 500, and the loop goes on.
[[noreturn]] void serve_forever(ServerState& state) {
  for (;;) {
    try {
      auto handled = handle(state, state.listener->queue.pop());
      if (!handled) std::cerr << "errore: " << handled.error().display() << '\n';
    } catch (const std::exception& e) {
      std::cerr << "errore: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "errore: eccezione sconosciuta\n";
    }
  }
}

}  // namespace

void RequestQueue::push(Incoming incoming) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(incoming));
  }
  ready_.notify_one();
}

Incoming RequestQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  Incoming next = std::move(items_.front());
  items_.pop_front();
  return next;
}

Result<ServerState> bind(const std::filesystem::path& library_path, std::string_view listen_address,
                         std::string face_models_base, std::chrono::seconds rider_lockout) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto library = library::Library::open(library_path);
  if (!library) return fail(library.error());

  auto where = split_listen_address(listen_address);
  if (!where) return fail(where.error());
  auto listener = std::make_unique<Listener>();
  auto bound = listen_on(listener->http, *where);
  if (!bound) return fail(bound.error());
  auto address = where->host + ":" + std::to_string(*bound);
  auto port = port_of(address);
  if (!port) return fail(port.error());

  auto guard = std::make_shared<Guard>();
  guard->token = ids::new_token();
  guard->port = *port;
  auto rider = restore_rider_lock(*library, rider_lockout);
  if (!rider) return fail(rider.error());
  guard->rider = std::move(*rider);
  wire(*listener, guard);

  ServerState state{std::move(*library),
                    library_path,
                    std::move(address),
                    std::move(guard),
                    Jobs(library_path),
                    std::make_shared<UpdateCache>(),
                    dispatch,
                    std::move(listener)};
  state.face_models.base = std::move(face_models_base);
  state.rider_lockout = rider_lockout;
  return state;
}

Result<std::string> run_background(ServerState state) {
  auto page = "http://" + state.address + "/";
  auto* listener = state.listener.get();
  try {
    std::thread([state = std::move(state)]() mutable { serve_forever(state); }).detach();
    std::thread([listener] {
      try {
        if (!listener->http.listen_after_bind()) std::cerr << "errore: accept failed\n";
      } catch (...) {
        std::cerr << "errore: accept failed\n";
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(error::Error::computer_failed(e.code()));
  }
  return page;
}

Result<std::string> serve_background(const std::filesystem::path& library_path, std::string face_models_base,
                                     gallery::AddressChooser phones_address, vision::Config vision,
                                     std::chrono::seconds rider_lockout,
                                     std::optional<cloud::Credentials> cloud_credentials) {
  auto state = serve::bind(library_path, "127.0.0.1:0", std::move(face_models_base), rider_lockout);
  if (!state) return fail(state.error());
  state->phones_address = std::move(phones_address);
  state->vision = std::move(vision);
  state->cloud_credentials = std::move(cloud_credentials);
  return run_background(std::move(*state));
}

}  // namespace serve
