// The LAN gallery's own HTTP server on 127.0.0.1, spoken to over raw sockets: framing, the
// connection limit, the head and response deadlines, bad requests, and stopping.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "fixtures.h"
#include "gallery/share.h"
#include "support/gallery_library.h"
#include "support/processes.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpAnswer;
using testsupport::RawClient;
using Clock = std::chrono::steady_clock;

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  if (DIR* d = ::opendir(folder)) {
    while (::readdir(d)) ++count;
    ::closedir(d);
  }
  return count;
}

class GalleryServer : public testsupport::GalleryLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GalleryLibraryTest::SetUp());
    photo = add_photo("IMG_1.JPG", 1800, 1200, true);
    type_numbers(photo, {"46"});
  }

  gallery::Limits short_limits() {
    gallery::Limits limits;
    limits.head = 3s;
    limits.response = 2s;
    return limits;
  }

  std::string request(const gallery::GalleryShare& share, const std::string& rest = "") {
    return "GET " + testsupport::path_of_url(share.url()) + rest + " HTTP/1.1\r\nHost: phone\r\n\r\n";
  }

  std::string photo;
};

TEST_F(GalleryServer, PageGoesWithLengthAndTheHeadersInOrder) {
  auto share = start_screen();
  auto answer = testsupport::http_get(testsupport::port_of_url(share.url()), testsupport::path_of_url(share.url()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(answer->chunked);
  EXPECT_NE(answer->head.find("\r\nContent-Length: " + std::to_string(answer->body.size()) + "\r\n"),
            std::string::npos);
  auto at = [&](const std::string& name) { return answer->head.find("\r\n" + name + ": "); };
  EXPECT_LT(at("Server"), at("Date"));
  EXPECT_LT(at("Date"), at("Content-Type"));
  EXPECT_LT(at("Content-Security-Policy"), at("Connection"));
  EXPECT_LT(at("Connection"), at("Content-Length"));
  EXPECT_NE(answer->head.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(GalleryServer, LargeImageGoesChunkedAndEqualToTheFile) {
  auto share = start_screen();
  auto answer = testsupport::http_get(testsupport::port_of_url(share.url()),
                                      testsupport::path_of_url(share.url()) + "img/" + photo);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->chunked);
  auto view = lib->view_image(photo, 1600, true);
  ASSERT_TRUE(view);
  auto file = fixtures::read_bytes(*view);
  ASSERT_TRUE(file);
  ASSERT_GT(file->size(), 200'000u);
  EXPECT_EQ(answer->body, std::string(file->begin(), file->end()));
  for (std::size_t i = 0; i + 1 < answer->chunk_sizes.size(); ++i) EXPECT_EQ(answer->chunk_sizes[i], 8192u);
  EXPECT_EQ(answer->head.find("Content-Length"), std::string::npos);
}

TEST(GalleryWire, ChunkedFrom32768Bytes) {
  for (auto [size, chunked] : {std::pair{32767u, false}, {32768u, true}, {0u, false}}) {
    gallery::Response response{200, {{"Content-Type", "image/jpeg"}}, std::string(size, 'x')};
    auto wire = gallery::wire_response(response, "Sun, 06 Nov 1994 08:49:37 GMT");
    auto parsed = testsupport::parse_answer(wire);
    ASSERT_TRUE(parsed) << size;
    EXPECT_EQ(parsed->chunked, chunked) << size;
    EXPECT_EQ(parsed->body.size(), size);
    if (chunked) {
      EXPECT_EQ(parsed->chunk_sizes, (std::vector<std::size_t>{8192, 8192, 8192, 8192}));
    }
  }
}

TEST_F(GalleryServer, NotFoundHeadIsExactButForTheDate) {
  auto share = start_screen();
  auto answer = testsupport::http_get(testsupport::port_of_url(share.url()), "/elsewhere");
  ASSERT_TRUE(answer);
  auto date = answer->head.find("Date: ");
  ASSERT_NE(date, std::string::npos);
  auto head = answer->head.substr(0, date) + answer->head.substr(answer->head.find("\r\n", date) + 2);
  EXPECT_EQ(head,
            "HTTP/1.1 404 Not Found\r\nServer: vireta-gallery\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Connection: close\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(answer->body, "non trovato");
}

TEST_F(GalleryServer, ThirtyThirdConnectionIsClosedUnansweredUntilOneEnds) {
  auto share = start_screen(std::nullopt, short_limits());
  auto port = testsupport::port_of_url(share.url());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Each idle connection is admitted in order; the 33rd finds all places taken.
  std::this_thread::sleep_for(300ms);
  RawClient extra(port);
  auto started = Clock::now();
  EXPECT_EQ(extra.read_to_close(5s), "");
  EXPECT_TRUE(extra.closed());
  EXPECT_LT(Clock::now() - started, 2s);

  idle.pop_back();
  std::optional<HttpAnswer> served;
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    RawClient next(port);
    next.send(request(share));
    served = testsupport::parse_answer(next.read_to_close(5s));
    if (!served) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  for (auto& client : idle) {
    EXPECT_EQ(client->read_to_close(10s), "");
    EXPECT_TRUE(client->closed());
  }
}

TEST_F(GalleryServer, HeadInPiecesWithinTheDeadlineIsServed) {
  auto share = start_screen(std::nullopt, short_limits());
  RawClient client(testsupport::port_of_url(share.url()));
  auto whole = request(share);
  auto piece = whole.size() / 5 + 1;
  for (std::size_t at = 0; at < whole.size(); at += piece) {
    ASSERT_TRUE(client.send(std::string_view(whole).substr(at, piece)));
    std::this_thread::sleep_for(250ms);
  }
  auto answer = testsupport::parse_answer(client.read_to_close());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(GalleryServer, TrickledHeadIsCutAtTheHeadDeadline) {
  auto limits = short_limits();
  auto share = start_screen(std::nullopt, limits);
  RawClient client(testsupport::port_of_url(share.url()));
  auto started = Clock::now();
  // Each byte comes well within any per-read time-out, yet the whole head never ends in time.
  std::string head = request(share);
  std::size_t sent = 0;
  while (Clock::now() - started < limits.head + 2s && sent < head.size() - 1) {
    if (!client.send(head.substr(sent++, 1))) break;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(client.read_to_close(2s), "");
  EXPECT_TRUE(client.closed());
  EXPECT_GE(Clock::now() - started, limits.head);
}

TEST_F(GalleryServer, HeadLimit) {
  auto share = start_screen();
  auto port = testsupport::port_of_url(share.url());
  {
    RawClient client(port);
    ASSERT_TRUE(
        client.send("GET " + testsupport::path_of_url(share.url()) + " HTTP/1.1\r\nX: " + std::string(9000, 'a')));
    EXPECT_EQ(client.read_to_close(5s), "");
    EXPECT_TRUE(client.closed());
  }
  {
    RawClient client(port);
    auto start = "GET " + testsupport::path_of_url(share.url()) + " HTTP/1.1\r\nX: ";
    auto whole = start + std::string(8190 - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(whole.size(), 8190u);
    ASSERT_TRUE(client.send(whole));
    auto answer = testsupport::parse_answer(client.read_to_close());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

// A gallery whose thread the computer refuses does not start, and says so as the computer's
// failure in the system's words, not as a read error.
TEST_F(GalleryServer, AGalleryRefusedItsThreadTellsTheComputersFailure) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  const auto refused = error::Error::computer_failed(std::make_error_code(std::errc::resource_unavailable_try_again));
  const int code = testsupport::exit_code_with_tasks(1, [&] {
    auto share = gallery::start(library_path(), event, false, std::nullopt, gallery::lan_address, {});
    return !share && share.error() == refused ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "the gallery started, or failed otherwise";
}

TEST_F(GalleryServer, AClientThatNeverReadsGivesItsPlaceBack) {
  auto limits = short_limits();
  limits.connections = 1;
  auto share = start_screen(std::nullopt, limits);
  auto port = testsupport::port_of_url(share.url());
  RawClient client(port, 4096);
  ASSERT_TRUE(client.send(request(share, "img/" + photo)));
  // Making the image is untimed work that a loaded machine slows; until the place is back a
  // second connection is closed unanswered, so ask again.
  std::optional<testsupport::HttpAnswer> answer;
  const auto give_up = std::chrono::steady_clock::now() + limits.response + 20s;
  while (!answer && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(250ms);
    answer = testsupport::http_get(port, testsupport::path_of_url(share.url()));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// A whole image fits in the system's loopback buffers, so the response deadline is shown on a
// socket pair whose writing end holds a few kilobytes.
TEST(GalleryWrite, APeerThatNeverReadsIsGivenUpAtTheDeadline) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string body(4 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gallery::write_all(ends[0], body, start + 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);  // the wait is counted in whole milliseconds
  EXPECT_LT(took, 10s);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(GalleryWrite, APeerThatReadsGetsEveryByte) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::string body(4 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = char('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(ends[1], piece, sizeof piece)) > 0;) received.append(piece, std::size_t(n));
  });
  EXPECT_TRUE(gallery::write_all(ends[0], body, std::chrono::steady_clock::now() + 20s));
  ::close(ends[0]);
  reader.join();
  ::close(ends[1]);
  EXPECT_EQ(received, body);
}

TEST_F(GalleryServer, BadRequestsGetNotFoundOrNothing) {
  auto share = start_screen();
  auto port = testsupport::port_of_url(share.url());
  auto base = testsupport::path_of_url(share.url());
  std::string other_token = base;
  other_token[5] = other_token[5] == '0' ? '1' : '0';
  const std::vector<std::string> lines = {
      "get " + base + " HTTP/1.1",
      "HEAD " + base + " HTTP/1.1",
      "POST " + base + " HTTP/1.1",
      "GET http://127.0.0.1" + base + " HTTP/1.1",
      "GET " + other_token + " HTTP/1.1",
      "GET",
      "GET " + base + "\xff\xfe HTTP/1.1",
      std::string("\x00\x01\x02 garbage", 11),
      "\xc3\x28 " + base,
  };
  for (const auto& line : lines) {
    RawClient client(port);
    ASSERT_TRUE(client.send(line + "\r\n\r\n"));
    auto bytes = client.read_to_close(5s);
    auto answer = testsupport::parse_answer(bytes);
    EXPECT_TRUE(bytes.empty() || (answer && answer->status == 404)) << line;
  }
  auto answer = testsupport::http_get(port, base);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(GalleryServer, PeerResettingMidResponseLeavesTheGalleryServing) {
  // A write to a reset peer must not raise SIGPIPE in the gallery, whatever the program set.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  auto share = start_screen();
  auto port = testsupport::port_of_url(share.url());
  for (int i = 0; i < 3; ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.send(request(share, "img/" + photo)));
    char some[100];
    ASSERT_GT(::recv(client.fd(), some, sizeof some, 0), 0);
    linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::this_thread::sleep_for(300ms);
  auto answer = testsupport::http_get(port, testsupport::path_of_url(share.url()));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(GalleryServer, StopRefusesNewConnectionsWhileARequestInProgressCompletes) {
  std::string old_path;
  std::uint16_t old_port = 0;
  auto share = std::make_unique<gallery::GalleryShare>(start_screen());
  old_port = testsupport::port_of_url(share->url());
  old_path = testsupport::path_of_url(share->url());
  RawClient in_progress(old_port);
  auto whole = request(*share);
  ASSERT_TRUE(in_progress.send(whole.substr(0, 10)));
  std::this_thread::sleep_for(200ms);
  share.reset();

  auto stopped = Clock::now();
  bool refused = false;
  while (!refused && Clock::now() - stopped < 2s) {
    RawClient late(old_port);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);

  ASSERT_TRUE(in_progress.send(whole.substr(10)));
  auto answer = testsupport::parse_answer(in_progress.read_to_close());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  auto again = start_screen();
  EXPECT_NE(testsupport::path_of_url(again.url()), old_path);
  auto old_on_new = testsupport::http_get(testsupport::port_of_url(again.url()), old_path);
  ASSERT_TRUE(old_on_new);
  EXPECT_EQ(old_on_new->status, 404);
}

// Seconds of processor time this process has used, all its threads together.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The sockets among this process's descriptors.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++count;
  }
  return count;
}

// Why the child of the descriptor test stopped, by its exit code.
enum AcceptChild { Served = 0, NoGallery, NoSocket, NoLimit, NoConnect, AnsweredEarly, Spinning, NotServed };

TEST_F(GalleryServer, FailingAcceptsWaitAndServeOnceDescriptorsAreFree) {
  // In a child, so the low limit touches nothing else of the test program.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto share = gallery::start(library_path(), event, false, std::nullopt);
    if (!share) _exit(NoGallery);
    // One answer first, so the gallery's threads are under way before descriptors run out (the
    // sanitizers need some to start a thread), and its side of that connection closed.
    auto first = testsupport::http_get(testsupport::port_of_url(share->url()), testsupport::path_of_url(share->url()));
    if (!first || first->status != 200) _exit(NoGallery);
    const auto deadline = Clock::now() + 10s;
    while (open_sockets() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (open_sockets() != 1) _exit(NoGallery);
    // The clients' descriptors first: connecting takes none, accepting does.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (silent < 0 || client < 0) _exit(NoSocket);
    rlimit normal{};
    ::getrlimit(RLIMIT_NOFILE, &normal);
    // Every number below the lowest free one is taken, so a limit there leaves none to accept with.
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest_free);
    rlimit low = normal;
    low.rlim_cur = rlim_t(lowest_free);
    if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(NoLimit);
    const auto to_gallery = [&](int fd) {
      return ::connect(fd, reinterpret_cast<const sockaddr*>(&share->addr()), sizeof(sockaddr_in)) == 0;
    };
    // An accept already waiting holds the number it will give: a connection that sends nothing
    // takes it and keeps it while the gallery waits for its head.
    if (!to_gallery(silent) || !to_gallery(client)) _exit(NoConnect);
    const std::string head = request(*share);
    if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) _exit(NoConnect);

    const double before = cpu_seconds();
    std::this_thread::sleep_for(1500ms);
    const double used = cpu_seconds() - before;
    pollfd waiting{client, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 0) _exit(AnsweredEarly);
    // Accepting in a loop without a pause would take about all of it.
    if (used > 0.3) _exit(Spinning);

    ::setrlimit(RLIMIT_NOFILE, &normal);
    std::string answer;
    char piece[4096];
    pollfd reading{client, POLLIN, 0};
    while (::poll(&reading, 1, 10'000) > 0) {
      const ssize_t n = ::recv(client, piece, sizeof piece, 0);
      if (n <= 0) break;
      answer.append(piece, std::size_t(n));
    }
    ::close(silent);
    _exit(answer.starts_with("HTTP/1.1 200 OK\r\n") ? Served : NotServed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), Served);
}

// The library is in write-ahead-log mode: another connection's write transaction, held until the
// gallery has answered (were the read waiting on it, it would give up after 5 s with a 404), does
// not stop the gallery's reads, which see the last committed state until the commit.
TEST_F(GalleryServer, AWriteHeldByAnotherConnectionDoesNotStopTheAnswers) {
  auto share = start_screen();
  const auto port = testsupport::port_of_url(share.url());
  const std::string groups = testsupport::path_of_url(share.url()) + "api/groups";
  ASSERT_TRUE(lib->conn().execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(lib->conn().execute("UPDATE events SET name = 'Gara bloccata' WHERE id = ?1", event));
  auto during = testsupport::http_get(port, groups);
  ASSERT_TRUE(lib->conn().execute("COMMIT"));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_NE(during->body.find("\"event\":\"Gara\""), std::string::npos) << during->body;
  auto after = testsupport::http_get(port, groups);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(after->body.find("\"event\":\"Gara bloccata\""), std::string::npos) << after->body;
}

// What the gallery does when the library cannot answer (a busy or broken database): a 404 for that
// request, and the next one is served.
TEST_F(GalleryServer, ALibraryFailureAnswers404ThenTheGalleryServesOn) {
  auto share = start_screen();
  const auto port = testsupport::port_of_url(share.url());
  const std::string groups = testsupport::path_of_url(share.url()) + "api/groups";
  ASSERT_TRUE(lib->conn().execute("ALTER TABLE events RENAME TO events_away"));
  auto failing = testsupport::http_get(port, groups);
  ASSERT_TRUE(lib->conn().execute("ALTER TABLE events_away RENAME TO events"));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 404);
  auto after = testsupport::http_get(port, groups);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(GalleryLimits, Defaults) {
  gallery::Limits limits;
  EXPECT_EQ(limits.head, 10s);
  EXPECT_EQ(limits.response, 30s);
  EXPECT_EQ(limits.connections, 32u);
  EXPECT_EQ(gallery::head_limit, 8192u);
  EXPECT_EQ(gallery::chunked_from, 32768u);
  EXPECT_EQ(gallery::chunk_size, 8192u);
}

class GalleryStart : public testsupport::GalleryLibraryTest {};

TEST_F(GalleryStart, FailuresLeaveNothingRunning) {
  auto no_network = [] { return gallery::choose_lan_address({}); };
  auto folder = dir / "folder";
  std::filesystem::create_directories(folder);
  // Once, so that what the libraries open for the whole run is open before counting.
  (void)gallery::start(library_path(), event, true, std::nullopt, no_network);
  auto fds = entries("/proc/self/fd");
  auto threads = entries("/proc/self/task");

  auto as_folder = gallery::start(folder, event, false, std::nullopt);
  EXPECT_FALSE(as_folder);
  auto unknown = gallery::start(library_path(), "no-such-event", false, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::EventNotFound);
  auto offline = gallery::start(library_path(), event, true, std::nullopt, no_network);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display(),
            "Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova.");
  auto elsewhere = gallery::start(library_path(), event, true, std::nullopt,
                                  [] { return Result<std::string>(std::string("not an address")); });
  EXPECT_FALSE(elsewhere);

  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
}

TEST_F(GalleryStart, NoDescriptorLeftIsAnError) {
  // In a child, so the low limit touches nothing else of the test program.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low{0, 0};
    ::getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    auto share = gallery::start(library_path(), event, false, std::nullopt);
    _exit(share ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
