// The product web site's services against a stub site on 127.0.0.1, the browser through a fake
// `xdg-open`, and the file manager on a private session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop.h"
#include "library.h"
#include "serve/server.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/fake_program.h"
#include "support/file_manager_stub.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/stub_site.h"
#include "support/tempdir.h"

namespace {

using testsupport::body_json;
using testsupport::error_of;
using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::StubSite;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---- fixed values

TEST(SiteDefaults, TimeLimitsAndBaseAddress) {
  serve::SiteLimits limits;
  EXPECT_EQ(limits.update, 20s);
  EXPECT_EQ(limits.probe_connect, 3s);
  EXPECT_EQ(limits.support, 30s);
  EXPECT_EQ(desktop::default_site_base, "https://vireta.example");
  EXPECT_EQ(serve::program_version, "0.5.1");
}

TEST(Newer, ComparesNumericPartsWithMissingPartsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.10.0", "0.5.1", true},
      {"v0.6", "0.5.1", true},
      {"0.5.1.1", "0.5.1", true},
      {"1.0-beta", "0.5.1", true},
      {"vv0.6.0", "0.5.1", true},
      {"0.5", "0.5.1", false},
      {"0.5.1", "0.5.1", false},
      {"0.5.1.0", "0.5.1", false},
      {"0.5.1", "0.5.1.0", false},
      {"V1", "0.5.1", false},  // only lower-case v is dropped: "V1" reads 0
      {"+1", "0.9", true},
      {"0.5.x", "0.5.0", false},
      {"99999999999999999999", "1", false},
      {"", "0", false},
      {"0.4.9", "0.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ProbeAddress, PortFromTheAddressOrItsScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://vireta.example", "vireta.example:443"}, {"http://vireta.example/path", "vireta.example:80"},
      {"HTTP://vireta.example", "vireta.example:443"},  {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"vireta.example", "vireta.example:443"},         {"ftp://vireta.example", "vireta.example:443"},
  };
  for (auto [site, address] : cases) EXPECT_EQ(serve::probe_address(site), address) << site;
}

TEST(PlatformText, NamesThisSystemAndProcessor) {
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(serve::platform_text(), std::string("linux ") + system.machine);
}

// ---- the update check

struct UpdateCase {
  const char* what;
  StubSite::Answer site;
  json latest;
  bool available;
  bool cached;
};

TEST(UpdateStatus, AnswersAndWhatIsKeptForTheRun) {
  const UpdateCase cases[] = {
      {"newer with a v", {200, R"({"version":"v0.6.0"})"}, "v0.6.0", true, true},
      {"same", {200, R"({"version":"0.5.1"})"}, "0.5.1", false, true},
      {"an extra zero part", {200, R"({"version":"0.5.1.0"})"}, "0.5.1.0", false, true},
      {"no version text", {200, R"({"version":6})"}, nullptr, false, true},
      {"not an object", {200, R"(["0.6"])"}, nullptr, false, true},
      {"error status", {500, R"({"version":"0.6"})"}, nullptr, false, false},
      {"not JSON", {200, "<html>"}, nullptr, false, false},
  };
  for (const auto& c : cases) {
    StubSite site;
    site.answer_latest(c.site);
    serve::UpdateCache cache;
    auto answer = serve::update_status(cache, site.base(), 5s);
    EXPECT_EQ(
        answer,
        (json{
            {"available", c.available}, {"current", "0.5.1"}, {"latest", c.latest}, {"url", site.base() + "/scarica"}}))
        << c.what;
    site.answer_latest({200, R"({"version":"9.0"})"});
    auto again = serve::update_status(cache, site.base(), 5s);
    EXPECT_EQ(site.latest_requests(), c.cached ? 1 : 2) << c.what;
    EXPECT_EQ(again["latest"], c.cached ? answer["latest"] : json("9.0")) << c.what;
  }
}

TEST(UpdateStatus, ASiteThatIsDownOrStallsGivesNoVersion) {
  serve::UpdateCache cache;
  auto down = "http://127.0.0.1:" + std::to_string(closed_port());
  EXPECT_EQ(serve::update_status(cache, down, 5s),
            (json{{"available", false}, {"current", "0.5.1"}, {"latest", nullptr}, {"url", down + "/scarica"}}));
  EXPECT_FALSE(cache.answer);

  StubSite site;
  site.answer_latest({200, R"({"version":"0.6"})", 25s});
  auto start = std::chrono::steady_clock::now();
  auto answer = serve::update_status(cache, site.base(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(answer["latest"], nullptr);
  EXPECT_FALSE(cache.answer);
}

TEST(UpdateStatus, ConcurrentChecksShareOneRequest) {
  StubSite site;
  site.answer_latest({200, R"({"version":"0.7.0"})", 300ms});
  serve::UpdateCache cache;
  std::vector<std::future<json>> checks;
  for (int i = 0; i < 6; ++i) {
    checks.push_back(std::async(std::launch::async, [&] { return serve::update_status(cache, site.base(), 5s); }));
  }
  for (auto& check : checks) EXPECT_EQ(check.get()["latest"], "0.7.0");
  EXPECT_EQ(site.latest_requests(), 1);
}

// ---- the reachability probe

class Listening {
 public:
  Listening() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listening() { ::close(fd_); }
  std::string site() const { return "http://127.0.0.1:" + std::to_string(port_) + "/any/path"; }
  int connections() {
    int count = 0;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(fd);
    return count;
  }

 private:
  int fd_;
  std::uint16_t port_;
};

TEST(SiteReachable, OneConnectionUnlessForcedOffline) {
  ScopedEnv online("VIRETA_FORCE_OFFLINE", nullptr);
  Listening listener;
  EXPECT_TRUE(serve::site_reachable(listener.site(), 3s));
  EXPECT_EQ(listener.connections(), 1);
  {
    ScopedEnv offline("VIRETA_FORCE_OFFLINE", "");
    EXPECT_FALSE(serve::site_reachable(listener.site(), 3s));
    EXPECT_EQ(listener.connections(), 0);
  }
  EXPECT_FALSE(serve::site_reachable("http://127.0.0.1:" + std::to_string(closed_port()), 3s));
  EXPECT_FALSE(serve::site_reachable("http://127.0.0.1:notaport", 3s));
}

// ---- the support form

class Support : public testing::Test {
 protected:
  json send(const std::string& body) {
    auto answer = serve::send_support(body, dir / "ui.log", site.base(), 5s);
    EXPECT_TRUE(answer) << answer.error().display();
    auto bodies = site.support_bodies();
    return bodies.empty() ? json() : json::parse(bodies.back());
  }
  testsupport::TempDir dir;
  StubSite site;
};

TEST_F(Support, SendsTheFormAsGivenWithTheSystemAndVersion) {
  site.answer_support({200, R"({"ticket":42})"});
  auto answer =
      serve::send_support(R"({"message":" Aiuto ","email":5,"include_log":false})", dir / "ui.log", site.base(), 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ticket", 42}}));
  ASSERT_EQ(site.support_bodies().size(), 1u);
  EXPECT_EQ(json::parse(site.support_bodies()[0]), (json{{"email", 5},
                                                         {"lang", nullptr},
                                                         {"log", ""},
                                                         {"message", " Aiuto "},
                                                         {"os", serve::platform_text()},
                                                         {"version", "0.5.1"}}));
}

TEST_F(Support, TheLogsLast32000BytesOnlyWhenAskedWithJsonTrue) {
  // 40,000 bytes whose cut falls inside a three-byte character.
  std::string log = std::string(7'999, 'a') + "\xE2\x82\xAC" + std::string(31'998, 'z');
  ASSERT_EQ(log.size(), 40'000u);
  std::ofstream(dir / "ui.log", std::ios::binary) << log;
  auto sent = send(R"({"message":"m","include_log":true,"lang":"it"})");
  EXPECT_EQ(sent["lang"], "it");
  EXPECT_EQ(sent["log"], "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(31'998, 'z'));
  EXPECT_EQ(send(R"({"message":"m","include_log":"true"})")["log"], "");

  std::ofstream(dir / "ui.log", std::ios::binary | std::ios::trunc) << std::string(100, 'b');
  EXPECT_EQ(send(R"({"include_log":true})")["log"], std::string(100, 'b'));
  fs::remove(dir / "ui.log");
  EXPECT_EQ(send(R"({"include_log":true})")["log"], "");
}

TEST_F(Support, RefusalsAndASiteThatDoesNotTakeIt) {
  auto not_json = serve::send_support("{message", dir / "ui.log", site.base(), 5s);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(serve::user_message(not_json.error()), "Richiesta non valida.");
  EXPECT_TRUE(site.support_bodies().empty());

  const std::string not_sent = "Messaggio non inviato: riprova più tardi.";
  auto down = serve::send_support("{}", dir / "ui.log", "http://127.0.0.1:" + std::to_string(closed_port()), 5s);
  ASSERT_FALSE(down);
  EXPECT_EQ(serve::user_message(down.error()), not_sent);
}

// The page translates the site's own refusal only when it is one of the sentences it knows.
TEST_F(Support, TheSitesRefusalIsShownOnlyWhenItIsAKnownSentence) {
  struct Case {
    StubSite::Answer answer;
    std::string shown;
  };
  const std::string not_sent = "Messaggio non inviato: riprova più tardi.";
  const std::vector<Case> cases = {
      {{429, R"({"error":"Troppi messaggi in un'ora: riprova più tardi."})"},
       "Troppi messaggi in un'ora: riprova più tardi."},
      {{400, R"({"error":"Scrivi cosa è successo."})"}, "Scrivi cosa è successo."},
      {{400, R"({"error":"Serve un'email valida per risponderti."})"}, "Serve un'email valida per risponderti."},
      {{503, R"({"error":"Il modulo di assistenza non è disponibile: riprova più tardi."})"},
       "Il modulo di assistenza non è disponibile: riprova più tardi."},
      {{503, R"({"error":"busy"})"}, not_sent},
      {{429, R"({"error":"Troppi messaggi in un'ora: riprova più tardi. "})"}, not_sent},
      {{400, R"({"error":["Scrivi cosa è successo."]})"}, not_sent},
      {{500, ""}, not_sent},
      {{500, "<html>Scrivi cosa è successo.</html>"}, not_sent},
      {{200, "grazie"}, not_sent},
  };
  for (const auto& c : cases) {
    site.answer_support(c.answer);
    auto refused = serve::send_support(R"({"message":"m"})", dir / "ui.log", site.base(), 5s);
    ASSERT_FALSE(refused) << c.answer.body;
    EXPECT_EQ(serve::user_message(refused.error()), c.shown) << c.answer.status << " " << c.answer.body;
  }
  EXPECT_EQ(site.support_bodies().size(), cases.size());
}

// ---- the three routes on the server, each on a thread of its own

class SiteRoutes : public testing::Test {
 protected:
  void start(bool rider_locked = false) {
    auto bound = serve::bind(dir / "library.sqlite", "127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().display();
    bound->site_limits.update = 1s;
    if (rider_locked) {
      serve::RiderLock lock;
      lock.event_id = "e";
      bound->guard->rider = std::move(lock);
    }
    auto server = testsupport::run_in_process(std::move(*bound));
    ASSERT_TRUE(server) << server.error();
    api.emplace(server->client());
  }
  testsupport::TempDir dir;
  StubSite site;
  ScopedEnv site_url{"VIRETA_SITE_URL", site.base().c_str()};
  std::optional<testsupport::ApiClient> api;
};

TEST_F(SiteRoutes, AStalledSiteDoesNotDelayTheServer) {
  start();
  site.answer_latest({200, R"({"version":"0.6"})", 25s});
  auto update = std::async(std::launch::async, [this] {
    httplib::Client client("127.0.0.1", api->port());
    return client.Get("/api/update", {{"X-Vireta-Token", api->token()}});
  });
  while (site.latest_requests() == 0) std::this_thread::sleep_for(5ms);
  auto asked = std::chrono::steady_clock::now();
  auto job = api->get("/api/job");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  auto answered = update.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(body_json(answered),
            (json{{"available", false}, {"current", "0.5.1"}, {"latest", nullptr}, {"url", site.base() + "/scarica"}}));
}

TEST_F(SiteRoutes, UpdateOnlineAndSupport) {
  start();
  site.answer_latest({200, R"({"version":"0.6.0"})"});
  EXPECT_EQ(body_json(api->get("/api/update"))["available"], true);
  EXPECT_EQ(body_json(api->get("/api/online")), (json{{"online", true}}));
  {
    ScopedEnv offline("VIRETA_FORCE_OFFLINE", "1");
    EXPECT_EQ(body_json(api->get("/api/online")), (json{{"online", false}}));
  }
  std::ofstream(dir / "ui.log") << "riga del registro\n";
  auto sent = api->post("/api/support", json{{"message", "Aiuto"}, {"include_log", true}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(body_json(sent), (json{{"ok", true}}));
  ASSERT_EQ(site.support_bodies().size(), 1u);
  EXPECT_EQ(json::parse(site.support_bodies()[0])["log"], "riga del registro\n");
  EXPECT_EQ(error_of(api->post("/api/support", std::string("[1,"))), "Richiesta non valida.");
}

TEST_F(SiteRoutes, SupportIsRefusedWhileTheRiderScreenIsLocked) {
  start(true);
  auto refused = api->post("/api/support", json{{"message", "x"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"Galleria pilota attiva. Serve il PIN del fotografo."})");
  EXPECT_TRUE(site.support_bodies().empty());
  // The probe and the update check still answer.
  EXPECT_EQ(body_json(api->get("/api/online")), (json{{"online", true}}));
}

// ---- the browser

TEST(OpenInBrowser, OnlyTheSiteOrHttpsAndTheAddressAsOneArgument) {
  testsupport::TempDir reports;
  auto report = reports / "report";
  testsupport::FakeProgram browser("xdg-open", "{ printf '%s\\n' \"$#\" \"$1\"; } >> \"" + report.string() + "\"\n");
  ScopedEnv site("VIRETA_SITE_URL", "http://vireta.test");

  for (const char* refused : {"http://elsewhere.test/", "http://vireta.testing/", "file:///etc/passwd",
                              "HTTPS://vireta.test", "-https://x", "javascript:alert(1)"}) {
    auto opened = serve::open_in_browser(refused);
    ASSERT_FALSE(opened) << refused;
    EXPECT_EQ(serve::user_message(opened.error()), "Link non valido.") << refused;
  }
  const std::string tricky = "https://x.test/a b?q=\"1\";$(touch /tmp/no)&-v";
  std::string expected;
  // One at a time: the browser is not waited for, so the reports could otherwise interleave.
  for (const auto& allowed : std::vector<std::string>{"http://vireta.test", "http://vireta.test/scarica", tricky}) {
    ASSERT_TRUE(serve::open_in_browser(allowed)) << allowed;
    expected += "1\n" + allowed + "\n";
    for (auto until = std::chrono::steady_clock::now() + 10s;
         read_file(report) != expected && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(read_file(report), expected);
  }

  ScopedEnv nowhere("PATH", browser.dir().c_str());
  fs::remove(browser / "xdg-open");
  auto failed = serve::open_in_browser("https://x.test/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(serve::user_message(failed.error()), "Il browser non si è aperto: No such file or directory");
}

// ---- the file manager: POST "/api/reveal" against a file manager on a private session bus

using testsupport::FileManagerStub;

class Reveal : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    fs::create_directories(photos / "gara 1");
    std::ofstream(shown_path) << "jpeg";
    auto lib = library::Library::open(dir / "library.sqlite");
    ASSERT_TRUE(lib);
    auto event = lib->create_event("Gara", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(event);
    for (const char* id : {"a1", "a2", "a3"}) testsupport::insert_asset(*lib, *event, id);
    testsupport::insert_file(*lib, "a1", shown_path.string());
    testsupport::insert_file(*lib, "a2", (photos / "moved.jpg").string());
  }
  void start_server() {
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }
  testsupport::TempDir dir;
  testsupport::TempDir photos;
  fs::path shown_path = photos / "gara 1" / "-a \"b\" c.jpg";
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
};

TEST_F(Reveal, ThePhotosFileIsShownAsOneItem) {
  FileManagerStub manager(false);
  start_server();
  auto shown = api->post("/api/reveal", json{{"asset_id", "a1"}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(body_json(shown), (json{{"ok", true}}));
  gchar* uri = g_filename_to_uri(shown_path.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
  g_free(uri);

  EXPECT_EQ(error_of(api->post("/api/reveal", json{{"asset_id", "a2"}})), "Il file non è più in quella cartella.");
  EXPECT_EQ(error_of(api->post("/api/reveal", json{{"asset_id", "a3"}})), "Foto non trovata.");
  EXPECT_EQ(error_of(api->post("/api/reveal", json::object())), "Manca il campo asset_id.");
  EXPECT_EQ(manager.shown().size(), 1u);
}

TEST_F(Reveal, AFileManagerThatRefusesOrNoSessionBus) {
  {
    FileManagerStub manager(true);
    start_server();
    EXPECT_EQ(error_of(api->post("/api/reveal", json{{"asset_id", "a1"}})), "Finder non ha mostrato il file.");
    server.reset();
  }
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vireta-test-bus");
  start_server();
  EXPECT_TRUE(error_of(api->post("/api/reveal", json{{"asset_id", "a1"}})).starts_with("Finder non si è aperto: "));
}

}  // namespace
