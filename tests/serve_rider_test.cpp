// The rider screen over real HTTP: its PIN lock (start, stop, lockouts, the stored record, a
// restart) and rider mode's listing and photos, on the devserver with a short lockout.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <regex>
#include <thread>

#include "serve/server.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/gallery_library.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

// The devserver's lockout is shortened to 3 s; the server's default is 60 s.
constexpr auto lockout = 3s;
constexpr const char* pin_shape = "Il PIN deve avere da 4 a 8 cifre.";
constexpr const char* wrong_pin = "PIN sbagliato.";
constexpr const char* too_many = "Troppi tentativi. Riprova fra un minuto.";
constexpr const char* rider_refusal = R"({"error":"Galleria pilota attiva. Serve il PIN del fotografo."})";

// The record's digest as the test computes it: SHA-256 of "salt:pin", Base64 made URL-safe, unpadded.
std::string expected_digest(const std::string& salt, const std::string& pin) {
  // The digest covers "salt:pin", with the salt first.
  auto text = salt + ":" + pin;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  // Base64 needs 4 × ceil(n/3) characters: a 32-byte digest gives 44, with one "=" that is
  // stripped below to leave 43.
  std::string encoded(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(size));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  // Swaps "+" for "-" and "/" for "_".
  for (auto& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return encoded;
}

// Each test gets a gallery library and a devserver with the short lockout. The optional client is
// rebuilt every time the server starts.
class RiderLock : public testsupport::GalleryLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GalleryLibraryTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_server());
  }

  void start_server() {
    auto started = testsupport::DevServer::start(dir.path(), "127.0.0.1", lockout);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }
  // As a crash would: SIGKILL, then the program again on the same folder.
  void restart_server() {
    // The old server is dropped before its client, then a new one starts on the same folder.
    server.reset();
    api.reset();
    start_server();
  }

  httplib::Result start(const std::string& body) { return api->post("/api/rider/start", body); }
  httplib::Result start_with(const std::string& pin) {
    return api->post("/api/rider/start", json{{"event_id", event}, {"pin", pin}});
  }
  void lock(const std::string& pin = "1234") {
    auto answer = start_with(pin);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, R"({"active":true})");
  }
  httplib::Result stop(const std::string& body) { return api->post("/api/rider/stop", body); }
  httplib::Result stop_with(const std::string& pin) { return api->post("/api/rider/stop", json{{"pin", pin}}); }

  json status() { return body_json(api->get("/api/rider")); }
  bool active() { return status().value("active", false); }
  // The stored lock record, or nullopt when there is none; a failed settings read also counts as a
  // test failure.
  std::optional<std::string> record() {
    auto value = lib->setting("rider_lock");
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  void sql(const std::string& statement) {
    auto done = lib->conn().execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }

  // Sends the right PIN until the lockout lets it through; every refusal meanwhile is the lockout's.
  void stop_after_lockout(const std::string& pin) {
    // The extra 60 s keeps the loop from waiting forever if the lockout never ends.
    auto deadline = std::chrono::steady_clock::now() + lockout + 60s;
    for (;;) {
      auto answer = stop_with(pin);
      ASSERT_TRUE(answer);
      if (answer->status == 200) break;
      ASSERT_EQ(error_of(answer), too_many);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lockout never ended";
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(active());
  }

  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
};

TEST_F(RiderLock, PinMustBeFourToEightAsciiDigits) {
  // Refused: too short, too long, a letter, a space, non-ASCII digits, an embedded NUL, and a 1
  // MiB string.
  const std::string refused[] = {
      "123",
      "123456789",
      "12a4",
      "12 34",
      "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94",  // fullwidth 1234
      "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4",                  // Arabic-Indic 1234
      std::string("12\0"
                  "34",
                  5),
      std::string(1 << 20, '1'),
  };
  for (const auto& pin : refused) {
    // Only the first 20 bytes are traced, so the megabyte PIN does not flood the output.
    SCOPED_TRACE(pin.substr(0, 20));
    EXPECT_EQ(error_of(start_with(pin)), pin_shape);
  }
  EXPECT_FALSE(active());
  EXPECT_EQ(record(), std::nullopt);

  // Spaces around it are not part of it.
  lock(" 1234 ");
  // Spaces are trimmed, but " 1234x" still holds a letter, so it is a wrong PIN rather than the
  // right one.
  EXPECT_EQ(error_of(stop_with(" 1234x")), wrong_pin);
  EXPECT_EQ(stop_with("1234")->body, R"({"active":false})");
}

TEST_F(RiderLock, StartRefusesBadBodies) {
  // Checks run in this order: JSON parse, event_id present, event exists, pin is a non-blank
  // string, pin shape.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "Richiesta non valida."},
      {R"({"pin":"1234"})", "Scegli o crea un evento."},
      {json{{"event_id", "  "}, {"pin", "1234"}}.dump(), "Scegli o crea un evento."},
      {json{{"event_id", "no-such-event"}, {"pin", "1234"}}.dump(), "Evento non trovato."},
      {json{{"event_id", event}}.dump(), "Manca il campo pin."},
      {json{{"event_id", event}, {"pin", "   "}}.dump(), "Manca il campo pin."},
      {json{{"event_id", event}, {"pin", 1234}}.dump(), "Manca il campo pin."},
      {json{{"event_id", event}, {"pin", nullptr}}.dump(), "Manca il campo pin."},
      {json{{"event_id", event}, {"pin", "12"}}.dump(), pin_shape},
  };
  for (const auto& [body, sentence] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(error_of(start(body)), sentence);
  }
  EXPECT_FALSE(active());
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(RiderLock, SecondStartIsRefusedWhateverTheBody) {
  lock();
  // Once a lock is active, start is refused before its body is even parsed.
  const std::string bodies[] = {"not json", "{}", json{{"event_id", event}, {"pin", "5678"}}.dump()};
  for (const auto& body : bodies) {
    EXPECT_EQ(error_of(start(body)), "La galleria pilota è già attiva.") << body;
  }
  // The first PIN still holds.
  EXPECT_EQ(error_of(stop_with("5678")), wrong_pin);
  EXPECT_EQ(stop_with("1234")->status, 200);
}

TEST_F(RiderLock, StopWithoutALockAnswersInactive) {
  // Without a lock, stop answers 200 and inactive whatever the body is, even an empty one.
  for (const std::string body : {"", "not json", "{}", R"({"pin":"0000"})"}) {
    auto answer = stop(body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << body;
    EXPECT_EQ(answer->body, R"({"active":false})") << body;
  }
}

TEST_F(RiderLock, FourWrongPinsThenTheRightOneEndsTheLock) {
  lock();
  // Four wrong PINs are not enough to start a lockout.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(error_of(stop_with("4321")), wrong_pin);
  auto answer = stop_with("1234");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"active":false})");
  EXPECT_FALSE(active());
}

TEST_F(RiderLock, FifthWrongPinStartsALockoutThatCountsNothing) {
  lock();
  // The fifth wrong PIN is still answered as wrong; only the next attempts meet the lockout.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(error_of(stop_with("0000")), wrong_pin) << i;
  // Right or wrong, refused and not counted while the lockout runs.
  EXPECT_EQ(error_of(stop_with("1234")), too_many);
  EXPECT_EQ(error_of(stop_with("0000")), too_many);
  EXPECT_TRUE(active());

  // After it, five more wrong PINs are needed; what is not a PIN is not counted, and neither
  // are the attempts refused during the lockout.
  auto deadline = std::chrono::steady_clock::now() + lockout + 60s;
  // The "0000" that ends this loop is the first wrong PIN counted after the lockout. The three
  // strings below make four, and the "0000" after them makes five.
  while (error_of(stop_with("0000")) == too_many) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(200ms);
  }
  const std::string wrong[] = {
      std::string("12\0"
                  "34",
                  5),
      std::string(1 << 20, '1'),
      "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94",  // fullwidth digits of the right PIN
  };
  for (const auto& pin : wrong) EXPECT_EQ(error_of(stop_with(pin)), wrong_pin);
  // Missing, non-string and unparsable PINs get field or request errors and are not counted.
  EXPECT_EQ(error_of(stop(R"({"pin":"  "})")), "Manca il campo pin.");
  EXPECT_EQ(error_of(stop(R"({"pin":1234})")), "Manca il campo pin.");
  EXPECT_EQ(error_of(stop(R"({"pin":null})")), "Manca il campo pin.");
  EXPECT_EQ(error_of(stop("{")), "Richiesta non valida.");
  EXPECT_EQ(error_of(stop_with("0000")), wrong_pin);  // the fifth since the lockout
  EXPECT_EQ(error_of(stop_with("1234")), too_many);

  ASSERT_NO_FATAL_FAILURE(stop_after_lockout("1234"));
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(RiderLock, RecordHoldsEventSaltAndDigestOnly) {
  lock("2468");
  auto first = record();
  ASSERT_TRUE(first);
  std::smatch parts;
  // The record is "<event>:<32 hex salt>:<43-char digest>".
  ASSERT_TRUE(std::regex_match(*first, parts, std::regex("^" + event + ":([0-9a-f]{32}):([A-Za-z0-9_-]{43})$")))
      << *first;
  EXPECT_EQ(parts[2].str(), expected_digest(parts[1].str(), "2468"));
  EXPECT_EQ(status(), (json{{"active", true}, {"event_id", event}}));

  EXPECT_EQ(stop_with("2468")->status, 200);
  EXPECT_EQ(record(), std::nullopt);

  lock("2468");
  auto second = record();
  ASSERT_TRUE(second);
  // The 34 characters after the event id are ":" plus the salt plus ":", so this compares salts
  // only.
  EXPECT_NE(second->substr(event.size(), 34), first->substr(event.size(), 34)) << "a new salt for every start";
  EXPECT_NE(*second, *first);
  EXPECT_EQ(stop_with("2468")->status, 200);
}

TEST_F(RiderLock, RefusedRecordWriteSetsNoLock) {
  // The trigger aborts writing the lock record. Start must then answer 400 and leave no lock, and
  // /api/job answering 200 shows that rider mode is off.
  sql("CREATE TRIGGER refuse_lock BEFORE INSERT ON settings WHEN NEW.key = 'rider_lock' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto answer = start_with("1234");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_FALSE(active());
  EXPECT_EQ(api->get("/api/job")->status, 200);

  sql("DROP TRIGGER refuse_lock");
  lock();
  EXPECT_TRUE(active());
}

TEST_F(RiderLock, RefusedRecordDeleteKeepsTheLock) {
  lock();
  // With the record delete refused, stop answers 400, and both the lock and rider mode's refusals
  // stay in place.
  sql("CREATE TRIGGER keep_lock BEFORE DELETE ON settings WHEN OLD.key = 'rider_lock' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto answer = stop_with("1234");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(active());
  EXPECT_TRUE(record());
  EXPECT_EQ(api->get("/api/job")->body, rider_refusal);

  sql("DROP TRIGGER keep_lock");
  EXPECT_EQ(stop_with("1234")->status, 200);
  EXPECT_FALSE(active());
}

TEST_F(RiderLock, KilledServerComesBackLockedWithItsPinRefusedForTheLockout) {
  // Right after a restart the lockout is running, so even the right PIN is refused until it ends.
  lock("13579");
  ASSERT_NO_FATAL_FAILURE(restart_server());
  EXPECT_EQ(status(), (json{{"active", true}, {"event_id", event}}));
  EXPECT_EQ(api->get("/api/job")->body, rider_refusal);
  // Started moments ago, so the restart's lockout is still running.
  EXPECT_EQ(error_of(stop_with("13579")), too_many);
  ASSERT_NO_FATAL_FAILURE(stop_after_lockout("13579"));
  EXPECT_EQ(record(), std::nullopt);

  // The stop deleted the record, so the next restart comes back unlocked.
  ASSERT_NO_FATAL_FAILURE(restart_server());
  EXPECT_FALSE(active());
}

// The settings route is refused while a lock is active; with the lock dropped in this process and
// its record left stored, it shows that the route never lists the record.
TEST(RiderRecord, IsNeverListedWithTheSettings) {
  // Binds and runs the server in this process so the test can reach its guard.
  testsupport::TempDir dir;
  std::string event;
  {
    auto lib = library::Library::open(dir / "library.sqlite");
    ASSERT_TRUE(lib);
    auto made = lib->create_event("Gara", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(made);
    event = *made;
    ASSERT_TRUE(lib->save_settings(json{{"studio_name", "Foto Rossi"}}));
  }
  auto bound = serve::bind(dir / "library.sqlite", "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().display();
  auto guard = bound->guard;
  auto server = testsupport::run_in_process(std::move(*bound));
  ASSERT_TRUE(server) << server.error();
  auto api = server->client();
  ASSERT_EQ(api.post("/api/rider/start", json{{"event_id", event}, {"pin", "1234"}})->status, 200);
  {
    // Drops the in-memory lock under its mutex and leaves the stored record, so the settings route
    // answers again.
    std::lock_guard held(guard->rider_mutex);
    guard->rider.reset();
  }
  auto settings = body_json(api.get("/api/settings"))["settings"];
  EXPECT_EQ(settings["studio_name"], "Foto Rossi");
  EXPECT_FALSE(settings.contains("rider_lock")) << settings.dump();
  auto lib = library::Library::open(dir / "library.sqlite");
  ASSERT_TRUE(lib);
  // The record is still stored even though the settings listing left it out.
  EXPECT_TRUE(lib->setting("rider_lock").value());
}

TEST(RiderLockout, LastsAMinuteByDefault) {
  testsupport::TempDir dir;
  auto bound = serve::bind(dir / "library.sqlite", "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().display();
  EXPECT_EQ(bound->rider_lockout, 60s);
  EXPECT_EQ(serve::default_rider_lockout, 60s);
}

// ---- rider mode

class RiderMode : public RiderLock {
 protected:
  // Locked event: warm (7, warm look), two (12 and 7), hidden (7, hidden), plain (no number). A
  // second event holds elsewhere (7). The event is switched back so lock() targets the first one.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GalleryLibraryTest::SetUp());
    warm = add_photo("warm.jpg", 320, 240);
    two = add_photo("two.jpg", 320, 240);
    hidden = add_photo("hidden.jpg", 320, 240);
    plain = add_photo("plain.jpg", 320, 240);
    type_numbers(warm, {"7"});
    type_numbers(two, {"12", "7"});
    type_numbers(hidden, {"7"});
    std::vector<std::string> looked{warm}, hide{hidden};
    ASSERT_TRUE(lib->set_effect(event, looked, "warm"));
    ASSERT_TRUE(lib->set_hidden(event, hide, true, std::nullopt));

    locked_event = event;
    // make_event's id becomes the current event, so add_photo puts elsewhere into the other event.
    other_event = event = make_event(false);
    elsewhere = add_photo("elsewhere.jpg", 320, 240);
    type_numbers(elsewhere, {"7"});
    event = locked_event;

    ASSERT_NO_FATAL_FAILURE(start_server());
  }

  json listing(const std::string& query) {
    auto answer = api->get("/api/assets" + query);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return body_json(answer);
  }
  std::vector<std::string> listed_ids(const std::string& query) {
    std::vector<std::string> ids;
    auto answer = listing(query);
    for (const auto& entry : answer["assets"]) ids.push_back(entry["id"]);
    return ids;
  }
  std::string image(const std::string& target) {
    auto answer = api->get(target);
    EXPECT_TRUE(answer && answer->status == 200) << target << ": " << (answer ? answer->body : "no answer");
    if (!answer) return {};
    EXPECT_EQ(answer->get_header_value("Content-Type"), "image/jpeg") << target;
    return answer->body;
  }

  std::string locked_event, other_event, warm, two, hidden, plain, elsewhere;
};

TEST_F(RiderMode, ListingShowsOnlyNumberedVisiblePhotosWithFixedKeys) {
  lock();
  auto whole = listing("?event=" + locked_event);
  // In rider mode only the two numbered, visible photos are listed. Each entry has fixed keys, an
  // empty filename and no formats.
  EXPECT_EQ(whole["rider"], true);
  EXPECT_TRUE(whole["groups"].is_array());
  EXPECT_EQ(whole["groups"].size(), 2u);
  ASSERT_EQ(whole["assets"].size(), 2u);
  EXPECT_EQ(whole["assets"][0], (json{{"id", warm},
                                      {"numbers", {"7"}},
                                      {"state", "CONFIRMED"},
                                      {"thumb", "/thumbs/" + warm + "?look=warm"},
                                      {"filename", ""},
                                      {"formats", json::array()},
                                      {"manual_lock", false},
                                      {"review_numbers", json::array()}}));
  EXPECT_EQ(whole["assets"][1]["id"], two);
  EXPECT_EQ(whole["assets"][1]["numbers"], (json{"12", "7"}));
  // The look parameter is empty for a photo without an effect.
  EXPECT_EQ(whole["assets"][1]["thumb"], "/thumbs/" + two + "?look=");

  // The event parameter is ignored, so the locked event always answers. The number filter matches
  // exactly, and an empty number filters nothing.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {warm, two}},
      {"?number=", {warm, two}},
      {"?event=" + other_event, {warm, two}},
      {"?number=12", {two}},
      {"?number=7&event=" + other_event, {warm, two}},
      {"?number=99", {}},
  };
  for (const auto& [query, ids] : cases) EXPECT_EQ(listed_ids(query), ids) << query;

  // A numbered photo without a thumbnail has nothing to show.
  ASSERT_TRUE(lib->conn().execute("DELETE FROM previews WHERE asset_id = ?1", two));
  EXPECT_EQ(listed_ids(""), std::vector<std::string>{warm});
}

TEST_F(RiderMode, PhotosOnlyOfTheLockedEventWithANumberAndInTheirLook) {
  // Unlocked first, to compare.
  auto look_thumb = image("/thumbs/" + warm);
  auto look_view = image("/view/" + warm);
  auto original_view = image("/view/" + warm + "?original=1");
  auto plain_thumb = image("/thumbs/" + warm + "?try=none");
  ASSERT_NE(look_view, original_view);
  ASSERT_NE(look_thumb, plain_thumb);

  lock();
  // Under the lock, try=none and original=1 are ignored: the photo's look is always applied.
  EXPECT_EQ(image("/thumbs/" + warm), look_thumb);
  EXPECT_EQ(image("/thumbs/" + warm + "?try=none"), look_thumb);
  EXPECT_EQ(image("/view/" + warm + "?original=1"), look_view);
  EXPECT_FALSE(image("/thumbs/" + two).empty());

  const std::string refused[] = {
      hidden, plain, elsewhere, "", "../" + warm, "..%2F" + warm, "%2F" + warm, std::string(80, 'a'), warm + "/..",
  };
  for (const auto& id : refused) {
    for (const std::string route : {"/thumbs/", "/view/"}) {
      SCOPED_TRACE(route + id);
      EXPECT_EQ(error_of(api->get(route + id)), "Foto non trovata.");
    }
  }

  EXPECT_EQ(stop_with("1234")->status, 200);
  EXPECT_FALSE(image("/thumbs/" + hidden).empty());
}

TEST_F(RiderMode, EverythingElseIsRefused) {
  lock();
  // A raw client that sends the token itself, so each 403 is rider mode's refusal and not a
  // missing token.
  httplib::Client raw("127.0.0.1", server->port());
  const httplib::Headers token{{"X-Vireta-Token", server->token()}};
  const std::pair<std::string, std::string> refused[] = {
      {"POST", "/api/gallery/start"}, {"POST", "/api/gallery/stop"}, {"GET", "/api/gallery"},
      {"GET", "/gallery-qr.svg"},     {"GET", "/api/job"},           {"GET", "/faces/0a-1"},
      {"GET", "/api/settings"},       {"POST", "/api/assets"},       {"POST", "/api/support"},
  };
  for (const auto& [method, target] : refused) {
    SCOPED_TRACE(method + " " + target);
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = token;
    if (method == "POST") {
      request.set_header("Content-Type", "application/json");
      request.body = "{}";
    }
    auto answer = raw.send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, rider_refusal);
  }
  EXPECT_EQ(status()["active"], true);
  // The stop route answers GET with 404; only POST reaches it.
  EXPECT_EQ(api->get("/api/rider/stop")->status, 404);
  EXPECT_EQ(stop_with("1234")->status, 200);
  EXPECT_EQ(api->get("/api/job")->status, 200);
}

}  // namespace
