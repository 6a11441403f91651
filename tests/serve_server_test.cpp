/*
 * Tests the local HTTP server's request gate, body and header limits, handler threading and error
 * answers, plus how a stored rider-screen lock is restored when the server binds. The Server
 * fixture binds a listener on a loopback port picked by the system and installs a router that
 * answers every request with a fixed 404 JSON body, so a 404 with that body means the request got
 * past the gate. Raw requests go through the Socket helper, so tests can send malformed,
 * duplicated or partial heads; well-formed calls use httplib. A router must be set before start,
 * because start moves the bound state into the background server and empties the fixture's copy.
 * RiderRestore writes a lock record into a fresh library and checks what bind makes of it,
 * building hashes with a local unpadded base64url encoder.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "library.h"
#include "serve/server.h"
#include "support/tempdir.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

// Body of the stub router's answer; an answer carrying exactly this body shows that the gate let
// the request through to routing.
constexpr const char* not_found = R"({"error":"non trovato"})";

// Lowercases the head so the header name matches in any case, and requires a preceding CRLF, so
// the text passed in must still hold the status line. The offset 17 is the length of
// "\r\ncontent-length:", and stoul skips the spaces after the colon. With no such header the
// result is 0; a value that is not a number makes stoul throw.
std::size_t content_length(const std::string& head) {
  auto lower = text::lower_ascii(head);
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(head.substr(at + 17));
}

// A socket that closes itself.
class Socket {
 public:
  // The 30 second receive timeout makes recv fail instead of blocking forever when the server
  // never answers, so a broken gate fails a test rather than hanging it. If socket() fails,
  // connect fails too and connected_ stays false.
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Copying is deleted so that exactly one object owns the descriptor and closes it.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }

  bool connected() const { return connected_; }

  // False once the peer stopped reading.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process; partial writes are resumed by the loop.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer: its head and as many body bytes as its Content-Length says, or all until the close.
  std::string read_answer() {
    std::string all;
    char buffer[65536];
    std::optional<std::size_t> wanted;
    for (;;) {
      auto end = all.find("\r\n\r\n");
      // The expected length is fixed once the blank line arrives: the head's length plus
      // Content-Length. For example, a blank line starting at offset 100 with Content-Length 5
      // gives 100 + 4 + 5 = 109 bytes. Without the header the length is just the head, so the
      // answer returns as soon as the head is complete. Bytes that arrive in the same recv beyond
      // that length are kept.
      if (!wanted && end != std::string::npos) wanted = end + 4 + content_length(all.substr(0, end + 2));
      if (wanted && all.size() >= *wanted) return all;
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A close (0) or a timeout or error (-1) returns whatever has arrived, which may be empty;
      // the refusal tests depend on getting "" back after the server has closed.
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Whether anything (an answer or the close) has arrived, without waiting.
  bool has_news() {
    // A zero timeout makes poll return at once; readable data or an end of stream both count as
    // news.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// The status is read from bytes 9 to 11 of a line such as "HTTP/1.1 404 Not Found". Anything
// shorter than 12 bytes or without a blank line gives status 0 and empty strings. The head keeps
// the CRLF ending its last header, so count_headers and the "\r\n...\r\n" searches in the tests
// also match that last line.
Answer parse_answer(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// Checks only the text right after each CRLF, so the status line is never counted. The name is
// matched ignoring case and must be followed directly by a colon, so a longer name that merely
// starts with it is not counted.
int count_headers(const std::string& head, std::string_view name) {
  int count = 0;
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (text::iequals_ascii(std::string_view(head).substr(at, name.size()), name) &&
        head.compare(at + name.size(), 1, ":") == 0)
      ++count;
  }
  return count;
}

// Each test gets a fresh temporary library. Port 0 lets the system choose a free port, and the
// real port is read back from the guard.
class Server : public testing::Test {
 protected:
  void SetUp() override {
    auto bound = serve::bind(dir / "library.sqlite", "127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().display();
    state.emplace(std::move(*bound));
    // These tests are about the gate: a router that knows no route answers whatever passes it.
    state->router = [](serve::ServerState&, std::string_view, std::string_view, std::string_view,
                       std::string_view) -> Result<serve::Response> { return serve::json_response(404, not_found); };
    // Token and port are copied out here because start moves the state away and resets it.
    token = state->guard->token;
    port = state->guard->port;
  }

  void start() {
    // run_background takes ownership of the bound state and reports the page address, which must
    // name the bound port.
    auto page = serve::run_background(std::move(*state));
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, "http://127.0.0.1:" + std::to_string(port) + "/");
    state.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request on its own connection, closed by the server after the answer.
  Answer exchange(const std::string& request_line, const std::string& headers, std::string_view body = {}) {
    Socket s(port);
    EXPECT_TRUE(s.connected());
    // The caller's headers are sent exactly as given, with no Host added, so each case controls
    // the Host line itself. Connection: close makes the server end the connection, and
    // Content-Length is added only for a non-empty body.
    std::string request = request_line + "\r\n" + headers + "Connection: close\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request.append(body);
    s.send_all(request);
    return parse_answer(s.read_answer());
  }

  // A well-formed request through httplib that carries the current token; the 30 second read
  // timeout matches the raw socket's.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    return client.Get(path.c_str(), {{"X-Vireta-Token", token}});
  }

  testsupport::TempDir dir;
  std::optional<serve::ServerState> state;
  std::string token;
  std::uint16_t port = 0;
};

// Two binds on the same library each get a 32-character lowercase hex token and their own port. A
// library with no stored record gives no rider lock.
TEST_F(Server, TokenIsNewOnEveryStart) {
  auto other = serve::bind(dir / "library.sqlite", "127.0.0.1:0");
  ASSERT_TRUE(other);
  for (const auto& t : {token, other->guard->token}) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(token, other->guard->token);
  EXPECT_NE(port, other->guard->port);
  EXPECT_FALSE(state->guard->rider);
}

TEST_F(Server, BadListenAddressFailsTheStart) {
  const std::string in_use = host();
  // A service name, a missing port and a port above 65535 are malformed; the last address is the
  // fixture's own listener, still bound though not started, so it is already in use.
  for (const std::string address : {"127.0.0.1:http", "127.0.0.1", "127.0.0.1:70000", in_use.c_str()}) {
    auto bound = serve::bind(dir / "library.sqlite", address);
    ASSERT_FALSE(bound) << address;
    EXPECT_EQ(bound.error().kind(), error::Kind::Message) << address;
  }
}

TEST_F(Server, ServeBackgroundAnswersThePageAddress) {
  auto page = serve::serve_background(dir / "library.sqlite", std::string(serve::no_face_models_hub));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->starts_with("http://127.0.0.1:") && page->ends_with("/")) << *page;
  auto other_port = page->substr(17, page->size() - 18);
  httplib::Client client("127.0.0.1", std::stoi(other_port));
  auto answer = client.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// The cases show the order of the checks: Host first, then Origin, then the token on paths under
// "/api/", then the JSON content type on POSTs under "/api/". Only the first Host and the first
// token header count; host, scheme and header names match in any case, but the token must match
// exactly.
TEST_F(Server, GateChecksInOrder) {
  start();
  const std::string h = "Host: " + host() + "\r\n";
  const std::string t = "X-Vireta-Token: " + token + "\r\n";
  // Wraps at 65535 so the port is always a different one.
  const std::string other_port = std::to_string(port == 65535 ? 1 : port + 1);
  const std::string local = R"({"error":"richiesta rifiutata: indirizzo non locale"})";
  const std::string site = R"({"error":"richiesta rifiutata: arriva da un altro sito"})";
  const std::string reload = R"({"error":"richiesta rifiutata: ricarica la pagina"})";
  const std::string json_only = R"({"error":"richiesta rifiutata: serve application/json"})";
  std::string upper_token = token;
  for (auto& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made only of digits has no letters to uppercase, so its first character is replaced to
  // make the copy differ for certain.
  if (upper_token == token) upper_token[0] = 'x';
  struct Case {
    std::string line;
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", h, 404, not_found},
      {"GET / HTTP/1.1", "Host: LOCALHOST:" + std::to_string(port) + "\r\n", 404, not_found},
      {"GET / HTTP/1.1", "", 403, local},
      {"GET / HTTP/1.1", "Host: 127.0.0.1\r\n", 403, local},
      {"GET / HTTP/1.1", "Host: 127.0.0.1:" + other_port + "\r\n", 403, local},
      {"GET / HTTP/1.1", "Host: [::1]:" + std::to_string(port) + "\r\n", 403, local},
      {"GET / HTTP/1.1", "Host: evil.example\r\n", 403, local},
      {"GET / HTTP/1.1", h + "Host: evil.example\r\n", 404, not_found},
      {"GET / HTTP/1.1", "Host: evil.example\r\n" + h, 403, local},
      {"GET / HTTP/1.1", h + "Origin: null\r\n", 403, site},
      {"GET / HTTP/1.1", h + "Origin: http://" + host() + "/\r\n", 403, site},
      {"GET / HTTP/1.1", h + "Origin: https://" + host() + "\r\n", 403, site},
      {"GET / HTTP/1.1", h + "Origin: HTTP://LocalHost:" + std::to_string(port) + "\r\n", 404, not_found},
      {"GET /api/ HTTP/1.1", h, 403, reload},
      {"GET /api/events HTTP/1.1", h + "X-Vireta-Token: " + upper_token + "\r\n", 403, reload},
      {"GET /api/events HTTP/1.1", h + "X-Vireta-Token: " + token.substr(1) + "\r\n", 403, reload},
      {"GET /api/events HTTP/1.1", h + "X-Vireta-Token: wrong\r\n" + t, 403, reload},
      {"DELETE /api/events HTTP/1.1", h, 403, reload},
      {"GET /api/ HTTP/1.1", h + t, 404, not_found},
      {"GET /api/events HTTP/1.1", h + "x-vireta-token: " + token + "\r\n", 404, not_found},
      {"GET /api HTTP/1.1", h, 404, not_found},
      {"GET /favicon.ico HTTP/1.1", h, 404, not_found},
      {"GET /thumbs/abc?look= HTTP/1.1", h, 404, not_found},
      {"GET /view/abc HTTP/1.1", h, 404, not_found},
      {"GET /faces/abc HTTP/1.1", h, 404, not_found},
      {"POST /api/events HTTP/1.1", h + t + "Content-Type: Application/JSON; charset=utf-8\r\n", 404, not_found},
      {"POST /api/events HTTP/1.1", h + t + "Content-Type: text/plain\r\n", 415, json_only},
      {"POST /api/events HTTP/1.1", h + t, 415, json_only},
      {"POST /api/events HTTP/1.1", h + "Content-Type: text/plain\r\n", 403, reload},
      {"PUT /api/events HTTP/1.1", h + t, 404, not_found},
      {"DELETE /api/events HTTP/1.1", h + t, 404, not_found},
      {"POST / HTTP/1.1", h, 404, not_found},
  };
  for (const auto& c : cases) {
    // GET requests go without a body; every other method sends "{}", so they carry a
    // Content-Length.
    auto answer = exchange(c.line, c.headers, c.line.starts_with("GET") ? "" : "{}");
    SCOPED_TRACE(c.line + " | " + c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // Refusals and routed answers alike must carry exactly one Content-Type, and it must be
    // application/json.
    EXPECT_EQ(count_headers(answer.head, "Content-Type"), 1);
    EXPECT_NE(answer.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  }
}

TEST_F(Server, RefusalDoesNotWaitForTheBody) {
  start();
  Socket s(port);
  ASSERT_TRUE(s.connected());
  // The body is announced but never sent: only a gate that refuses before reading it answers 403.
  s.send_all("POST /api/events HTTP/1.1\r\nHost: " + host() +
             "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
  auto answer = parse_answer(s.read_answer());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"error":"richiesta rifiutata: ricarica la pagina"})");
}

// An unread body must never be taken for the next request: a refusal and a 413 close the
// connection, and a new connection is served.
TEST_F(Server, RefusalsCloseTheConnectionAndTheNextConnectionIsServed) {
  start();
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    std::string what;
    std::string head;
    int status;
  };
  const std::string body = R"({"name":"Gara"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // A 65 MiB Content-Length is over the 64 MiB body limit, so that case is refused before any body
  // is read.
  const Case cases[] = {
      {"no token", "POST /api/events HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n" + length, 403},
      {"not json", "POST /api/events HTTP/1.1\r\n" + h + "X-Vireta-Token: " + token + "\r\n" + length, 415},
      {"too large", "POST / HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(65u * 1024 * 1024) + "\r\n", 413},
  };
  for (const auto& c : cases) {
    Socket s(port);
    ASSERT_TRUE(s.connected());
    // The declared body and a second GET go in the same write; a server that skipped the body and
    // went on reading would answer that GET.
    s.send_all(c.head + "\r\n" + body + "GET / HTTP/1.1\r\n" + h + "\r\n");
    auto answer = parse_answer(s.read_answer());
    EXPECT_EQ(answer.status, c.status) << c.what;
    // The refusal must announce the close with exactly one Connection header.
    EXPECT_EQ(count_headers(answer.head, "Connection"), 1) << c.what << answer.head;
    EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << c.what << answer.head;
    // Nothing more arrives on this connection: it is closed, not answering the GET.
    EXPECT_EQ(s.read_answer(), "") << c.what;
    EXPECT_EQ(exchange("GET / HTTP/1.1", h).status, 404) << c.what;
  }
}

// The two bytes inside the JSON string are not valid UTF-8. The server must answer 500 with an
// empty body, write exactly one line to stderr, and go on to serve the next connection.
TEST_F(Server, BodyThatIsNotUtf8GetsAnEmpty500AndTheServerGoesOn) {
  start();
  // Capture starts before both exchanges, so the log line written for the bad body is caught.
  testing::internal::CaptureStderr();
  auto bad = exchange("POST / HTTP/1.1", "Host: " + host() + "\r\n", "{\"a\":\"\xff\xfe\"}");
  auto next = exchange("GET / HTTP/1.1", "Host: " + host() + "\r\n");
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(next.status, 404);
  EXPECT_EQ(next.body, not_found);
  EXPECT_TRUE(log.starts_with("errore: io: ")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(Server, BodiesAreLimitedTo64MiB) {
  start();
  const std::string h = "Host: " + host() + "\r\n";
  const std::size_t limit = 64u * 1024 * 1024;
  const std::string too_large = R"({"error":"Richiesta troppo grande."})";

  // A body of exactly 64 MiB is still accepted and reaches the router.
  auto at_limit = exchange("POST / HTTP/1.1", h, std::string(limit, 'a'));
  EXPECT_EQ(at_limit.status, 404);

  // The client may still be sending when the server refuses and closes, so it sends on its own thread.
  auto refused = [&](std::string head, std::string body) {
    Socket s(port);
    EXPECT_TRUE(s.connected());
    auto sender = std::async(std::launch::async, [&] { return s.send_all(head + body); });
    auto answer = parse_answer(s.read_answer());
    sender.wait();
    return answer;
  };
  std::string over(limit + 1, 'a');
  auto with_length = refused(
      "POST / HTTP/1.1\r\n" + h + "Connection: close\r\nContent-Length: " + std::to_string(over.size()) + "\r\n\r\n",
      over);
  EXPECT_EQ(with_length.status, 413);
  EXPECT_EQ(with_length.body, too_large);

  std::string chunked_body;
  const std::string chunk(1024 * 1024, 'a');
  // Each chunk size is 100000 in hex, which is 1048576, one chunk. The loop runs for sent = 0, 1
  // MiB, ..., 64 MiB, which is 65 chunks or 65 MiB, so the refusal has to come from counting
  // decoded chunk bytes, since there is no Content-Length.
  for (std::size_t sent = 0; sent <= limit; sent += chunk.size()) chunked_body += "100000\r\n" + chunk + "\r\n";
  chunked_body += "0\r\n\r\n";
  auto chunked =
      refused("POST / HTTP/1.1\r\n" + h + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_body);
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, too_large);

  // After both refusals the server still answers a new connection.
  EXPECT_EQ(exchange("GET / HTTP/1.1", h).status, 404);
}

TEST_F(Server, OversizedHeaderIsRefusedAndTheServerGoesOn) {
  start();
  const std::string h = "Host: " + host() + "\r\n";
  // A 20000-byte header and a 20000-byte target must each get a client error rather than a 500 or
  // no answer.
  auto answer = exchange("GET / HTTP/1.1", h + "X-Big: " + std::string(20000, 'x') + "\r\n");
  EXPECT_GE(answer.status, 400);
  EXPECT_LT(answer.status, 500);
  auto long_target = exchange("GET /" + std::string(20000, 'a') + " HTTP/1.1", h);
  EXPECT_GE(long_target.status, 400);
  EXPECT_LT(long_target.status, 500);
  // Just under the listener's limit, a long path still reaches the router.
  EXPECT_EQ(exchange("POST /" + std::string(8100, 'a') + " HTTP/1.1", h, "{}").status, 404);
  EXPECT_EQ(exchange("GET / HTTP/1.1", h).status, 404);
}

TEST_F(Server, UnfinishedRequestDoesNotHoldUpOthers) {
  start();
  Socket stalled_body(port);
  // The first connection announces 100 body bytes but sends 3; the second never finishes its head.
  ASSERT_TRUE(stalled_body.send_all("POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\nabc"));
  Socket stalled_head(port);
  ASSERT_TRUE(stalled_head.send_all("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Half"));
  auto answer = get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  // Answered while both stalled requests are still waiting for their bytes.
  EXPECT_FALSE(stalled_body.has_news());
  EXPECT_FALSE(stalled_head.has_news());
}

// Shows that the router runs one call at a time, always on the same thread, in the order the
// requests arrived.
TEST_F(Server, HandlersRunOneAtATimeOnOneThreadInArrivalOrder) {
  std::promise<void> first_entered;
  std::promise<void> release_first;
  auto released = release_first.get_future().share();
  std::mutex mutex;
  std::vector<std::string> order;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  state->router = [&](serve::ServerState&, std::string_view, std::string_view path, std::string_view,
                      std::string_view) -> Result<serve::Response> {
    // A non-zero count on entry means another call is still inside, which marks the run as
    // overlapped.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      // The mutex guards order and threads, which several router calls touch and the test reads at
      // the end.
      std::lock_guard lock(mutex);
      order.emplace_back(path);
      threads.insert(std::this_thread::get_id());
    }
    // The first request blocks inside the router until the test releases it, holding the handler
    // thread.
    if (path == "/first") {
      first_entered.set_value();
      released.wait();
    }
    inside.fetch_sub(1);
    return serve::ok_json({{"path", path}});
  };
  start();

  auto first = std::async(std::launch::async, [&] { return get("/first"); });
  // The second request is sent only after the first is inside the router, so their order of
  // arrival is fixed.
  first_entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return get("/second"); });
  // While the first handler is blocked, the second cannot finish within 300 ms if handlers run one
  // at a time.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  release_first.set_value();
  ASSERT_TRUE(first.get());
  auto second_answer = second.get();
  ASSERT_TRUE(second_answer);
  EXPECT_EQ(second_answer->body, R"({"path":"/second"})");

  std::vector<std::future<httplib::Result>> many;
  // Eight concurrent requests all succeed; together with the checks below they show no overlap and
  // a single handler thread.
  for (int i = 0; i < 8; ++i)
    many.push_back(std::async(std::launch::async, [&, i] { return get("/n" + std::to_string(i)); }));
  for (auto& m : many) {
    auto r = m.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(threads.size(), 1u);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "/first");
  EXPECT_EQ(order[1], "/second");
}

// An exception thrown by the router becomes a 400 with a generic JSON message, and the server
// keeps serving afterwards.
TEST_F(Server, HandlerThatThrowsAnswersInternalErrorAndTheNextIsServed) {
  state->router = [](serve::ServerState&, std::string_view, std::string_view path, std::string_view query,
                     std::string_view body) -> Result<serve::Response> {
    if (path == "/boom") throw std::logic_error("broken invariant");
    return serve::ok_json({{"path", path}, {"query", query}, {"body", body}});
  };
  start();
  auto boom = get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 400);
  EXPECT_EQ(boom->body, R"({"error":"Errore interno: riprova."})");
  EXPECT_EQ(boom->get_header_value("Content-Type"), "application/json");

  httplib::Client client("127.0.0.1", port);
  // The percent escapes in the path and the query are sent as they are, so the echoed values show
  // whether anything decoded them.
  auto next = client.Post("/api/x%20y?a=%41&b", {{"X-Vireta-Token", token}}, "{\"k\":1}", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  // The router gets the raw path and query, never decoded.
  EXPECT_EQ(next->body, R"({"body":"{\"k\":1}","path":"/api/x%20y","query":"a=%41&b"})");
}

// An error Result from the router becomes a 400 whose JSON body is that error's message.
TEST_F(Server, HandlerErrorIsTheCommonErrorAnswer) {
  state->router = [](serve::ServerState&, std::string_view, std::string_view, std::string_view,
                     std::string_view) -> Result<serve::Response> { return fail(error::Error::event_not_found()); };
  start();
  auto answer = get("/api/assets");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, R"({"error":"Evento non trovato."})");
}

// Texts of different lengths never match, and two empty texts do match.
TEST(SameSecret, ComparesWholeTexts) {
  EXPECT_TRUE(serve::same_secret("0123abcd", "0123abcd"));
  EXPECT_FALSE(serve::same_secret("0123abcd", "0123abce"));
  EXPECT_FALSE(serve::same_secret("0123abcd", "0123abc"));
  EXPECT_FALSE(serve::same_secret("", "a"));
  EXPECT_TRUE(serve::same_secret("", ""));
}

// Of the duplicate names the first entry wins, matching in any case; an absent name gives nullopt.
TEST(HeaderValue, FirstOfTheNameAnyCase) {
  serve::Headers headers{{"host", "a"}, {"HOST", "b"}, {"Origin", "o"}};
  EXPECT_EQ(serve::header_value(headers, "Host"), "a");
  EXPECT_EQ(serve::header_value(headers, "origin"), "o");
  EXPECT_EQ(serve::header_value(headers, "X-Vireta-Token"), std::nullopt);
}

// ---- the rider-screen lock left by the previous run

std::string base64url(const std::vector<std::uint8_t>& bytes) {
  // Bits from each byte are collected in bits, and each group of six is sent out from the top. For
  // {0x01}, count drops to 2 and emits index 0 ('A'), then the 2 leftover bits shifted by 4 give
  // 16 ('Q'), so the result is "AQ". bits wraps harmlessly after a few bytes, because only its low
  // count bits are ever read.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (auto b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  // The 2 or 4 leftover bits are padded with zero bits on the right, and no '=' padding is added.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

std::vector<std::uint8_t> digest_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Fixed, predictable bytes stand in for a hash, kept modulo 256: bytes 0, 1 and 2 are 200, 237
  // and 18.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 200);
  return bytes;
}

// Each test starts from a library holding one event. store and stored open the library separately,
// so bind reads the record from the file and later checks see what bind left there.
class RiderRestore : public testing::Test {
 protected:
  void SetUp() override {
    auto lib = library::Library::open(path());
    ASSERT_TRUE(lib);
    auto id = lib->create_event("Gara", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(id);
    event_id = *id;
  }
  std::filesystem::path path() const { return dir / "library.sqlite"; }

  void store(std::string_view record) {
    auto lib = library::Library::open(path());
    ASSERT_TRUE(lib);
    ASSERT_TRUE(lib->set_rider_lock(record));
  }
  std::optional<std::string> stored() {
    auto lib = library::Library::open(path());
    EXPECT_TRUE(lib);
    // A record is event id, salt and base64url hash joined by colons; stored gives nullopt once
    // the setting is gone.
    auto value = lib->setting("rider_lock");
    EXPECT_TRUE(value);
    return *value;
  }

  testsupport::TempDir dir;
  std::string event_id;
  const std::string salt = "0123456789abcdef0123456789abcdef";
};

// A valid record is restored with no failed attempts and a lock lasting 60 seconds from bind,
// bracketed by the times taken before and after; the record stays stored.
TEST_F(RiderRestore, ValidRecordIsActiveWithItsPinRefusedForAMinute) {
  auto hash = digest_bytes(32);
  store(event_id + ":" + salt + ":" + base64url(hash));
  auto before = std::chrono::steady_clock::now();
  auto bound = serve::bind(path(), "127.0.0.1:0");
  ASSERT_TRUE(bound);
  const auto& lock = bound->guard->rider;
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->event_id, event_id);
  EXPECT_EQ(lock->salt, salt);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), lock->hash.begin(), lock->hash.end()));
  EXPECT_EQ(lock->failed_attempts, 0u);
  ASSERT_TRUE(lock->locked_until);
  EXPECT_GE(*lock->locked_until, before + 60s);
  EXPECT_LE(*lock->locked_until, std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(stored());
}

// A record whose event no longer exists gives no lock, and bind deletes the record.
TEST_F(RiderRestore, RecordOfADeletedEventIsRemoved) {
  store("no-such-event:" + salt + ":" + base64url(digest_bytes(32)));
  auto bound = serve::bind(path(), "127.0.0.1:0");
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->guard->rider);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(RiderRestore, MalformedRecordGivesNoLockAndStays) {
  auto good = base64url(digest_bytes(32));
  std::string trailing_bits = good;
  trailing_bits.back() = 'B';  // the last character's two spare bits set
  // A 32-byte hash is 256 bits, which is 43 unpadded characters. The cases cover a missing hash,
  // '=' padding, an extra field, '+' characters outside the url alphabet, non-zero spare bits,
  // hashes of 31 and 33 bytes, and an empty hash.
  const std::string cases[] = {
      event_id,
      event_id + ":" + salt,
      event_id + ":" + salt + ":" + good + "=",
      event_id + ":" + salt + ":" + good + ":x",
      event_id + ":" + salt + ":" + std::string(43, '+'),
      event_id + ":" + salt + ":" + trailing_bits,
      event_id + ":" + salt + ":" + base64url(digest_bytes(31)),
      event_id + ":" + salt + ":" + base64url(digest_bytes(33)),
      event_id + ":" + salt + ":",
  };
  for (const auto& record : cases) {
    store(record);
    auto bound = serve::bind(path(), "127.0.0.1:0");
    ASSERT_TRUE(bound) << record;
    EXPECT_FALSE(bound->guard->rider) << record;
    // A malformed record is left untouched, unlike a record naming a deleted event.
    EXPECT_EQ(stored(), record);
  }
}

TEST(Base64Url, StrictDecoding) {
  EXPECT_EQ(serve::decode_base64url(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(serve::decode_base64url("-_8"), (std::vector<std::uint8_t>{0xFB, 0xFF}));
  EXPECT_EQ(serve::decode_base64url("AQ"), (std::vector<std::uint8_t>{0x01}));
  // 'A' and 'R' give the twelve bits 000000 010001; the first eight bits form 0x01, but the four
  // leftover bits are not zero, so decoding refuses the text.
  EXPECT_EQ(serve::decode_base64url("AR"), std::nullopt);
  EXPECT_EQ(serve::decode_base64url("AQ=="), std::nullopt);
  // One character holds only 6 bits, not a whole byte, so it cannot be decoded.
  EXPECT_EQ(serve::decode_base64url("A"), std::nullopt);
  EXPECT_EQ(serve::decode_base64url("+/8"), std::nullopt);
}

// Encoding never pads, and decoding each encoded text must give back the original bytes.
TEST(Base64Url, EncodingIsUnpaddedAndDecodesBack) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, ""},
      {{0x01}, "AQ"},
      {{0xFB, 0xFF}, "-_8"},
      {{0xFB, 0xEF, 0xBE}, "----"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "_____w"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(serve::encode_base64url(bytes), text);
    EXPECT_EQ(serve::decode_base64url(text), bytes) << text;
  }
}

}  // namespace
