// The sharing routes on a server bound in this process: the two gallery slots, their watermarks,
// the QR code, the rider lock and the shell's address check.

#include <gtest/gtest.h>

#include <cstdio>

#include "serve/server.h"
#include "support/gallery_library.h"
#include "text.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Each test starts with one 900×600 photo carrying the number 46 and a server bound in this
// process on that library, with no gallery slot running yet.
class ServeGallery : public testsupport::GalleryLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GalleryLibraryTest::SetUp());
    photo = add_photo("A.JPG", 900, 600);
    type_numbers(photo, {"46"});
    // Port 0 lets the system pick any free port, so the gallery addresses are only known from the
    // answers.
    auto bound = serve::bind(library_path(), "127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().display();
    // Held in an optional so the address-check test can destroy the whole server state partway
    // through.
    state.emplace(std::move(*bound));
    // A fixed chooser makes every phones URL start with the loopback address, whatever network the
    // machine is on.
    state->phones_address = [] { return Result<std::string>(std::string("127.0.0.1")); };
  }

  // The answer's status and body; an error as the 400 the server would send.
  std::pair<int, std::string> call(std::string_view method, std::string_view path, std::string_view body = "") {
    // Turning errors into (400, sentence) lets each refusal be checked with one comparison; a 403
    // or 404 seen through this helper therefore came back as an answer, not as an error.
    auto answer = serve::dispatch(*state, method, path, "", body);
    if (!answer) return {400, serve::user_message(answer.error())};
    return {answer->status, answer->body};
  }

  // Both keys are always present; null marks a slot that is not running.
  json status() { return json::parse(call("GET", "/api/gallery").second); }

  json start(const json& body) {
    auto [code, text] = call("POST", "/api/gallery/start", body.dump());
    EXPECT_EQ(code, 200) << text;
    // On any other status an empty JSON is returned, so a failed start shows up as null fields
    // instead of a parse exception on the error sentence.
    return code == 200 ? json::parse(text) : json();
  }

  // The cache names the served photo gets in the gallery at that url.
  std::vector<std::string> served_names(const std::string& url) {
    // A slot URL ends with "/", as the first test checks, so appending "img/<photo>" gives the
    // photo's route inside that gallery.
    auto answer = testsupport::http_get(testsupport::port_of_url(url), testsupport::path_of_url(url) + "img/" + photo);
    EXPECT_TRUE(answer && answer->status == 200) << url;
    std::vector<std::string> names;
    std::error_code ec;
    // With the error-code overload a missing gallery folder lists as empty, which the watermark
    // test reads as no cached copy made.
    for (const auto& entry : fs::directory_iterator(lib->thumbs_dir() / "gallery", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void save(const json& settings) { ASSERT_TRUE(lib->save_settings(settings)); }

  std::string photo;
  std::optional<serve::ServerState> state;
};

TEST_F(ServeGallery, StartsStopsAndListsTheTwoSlots) {
  // Nothing runs yet, and a start without "where" fills only the screen slot.
  EXPECT_EQ(status(), json({{"phones", nullptr}, {"screen", nullptr}}));
  auto screen = start({{"event_id", event}});
  ASSERT_TRUE(screen["screen"].is_object());
  EXPECT_EQ(screen["screen"]["event_id"], event);
  EXPECT_TRUE(screen["phones"].is_null());
  auto first = start({{"event_id", event}, {"where", "phones"}});
  auto second = start({{"event_id", event}, {"where", "phones"}});
  // Each phones start replaces the phones gallery with a new address and leaves the running screen
  // slot as it was.
  EXPECT_NE(first["phones"]["url"], second["phones"]["url"]);
  EXPECT_EQ(second["screen"], screen["screen"]);
  auto old_url = first["phones"]["url"].get<std::string>();
  // Once replaced, the first phones URL no longer answers at all.
  EXPECT_FALSE(testsupport::http_get(testsupport::port_of_url(old_url), testsupport::path_of_url(old_url)));
  auto url = second["phones"]["url"].get<std::string>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(url.ends_with("/"));

  // Another letter case is not "phones": the screen slot is replaced.
  auto other = start({{"event_id", event}, {"where", "Phones"}});
  EXPECT_NE(other["screen"]["url"], screen["screen"]["url"]);
  // The phones slot keeps the URL from the second phones start.
  EXPECT_EQ(other["phones"]["url"], url);

  // Stopping "phones" clears only that slot.
  auto stopped = json::parse(call("POST", "/api/gallery/stop", R"({"where":"phones"})").second);
  EXPECT_TRUE(stopped["phones"].is_null());
  EXPECT_TRUE(stopped["screen"].is_object());
  // A body with no "where", an unknown one or a null one stops both slots; each round restarts
  // phones so there is something to stop.
  for (auto body : {R"({})", R"({"where":"elsewhere"})", R"({"where":null})"}) {
    start({{"event_id", event}, {"where", "phones"}});
    EXPECT_EQ(json::parse(call("POST", "/api/gallery/stop", body).second),
              json({{"phones", nullptr}, {"screen", nullptr}}))
        << body;
  }
}

TEST_F(ServeGallery, RefusedStarts) {
  // An unparsable body, a blank event id and an unknown event are each refused with their own
  // sentence, and stop checks its body the same way.
  EXPECT_EQ(call("POST", "/api/gallery/start", "not json"), std::pair(400, std::string("Richiesta non valida.")));
  EXPECT_EQ(call("POST", "/api/gallery/start", R"({"event_id":"  "})"),
            std::pair(400, std::string("Scegli o crea un evento.")));
  EXPECT_EQ(call("POST", "/api/gallery/start", R"({"event_id":"no-such-event"})"),
            std::pair(400, std::string("Evento non trovato.")));
  EXPECT_EQ(call("POST", "/api/gallery/stop", "not json"), std::pair(400, std::string("Richiesta non valida.")));
  // The 404 is the route table's own answer for an unknown method; none of these calls left a slot
  // running.
  EXPECT_EQ(call("PUT", "/api/gallery", "{}").first, 404);
  EXPECT_EQ(status(), json({{"phones", nullptr}, {"screen", nullptr}}));
}

TEST_F(ServeGallery, FailingChooserEmptiesARunningPhonesSlot) {
  start({{"event_id", event}, {"where", "phones"}});
  start({{"event_id", event}});
  // An empty address list makes the chooser fail with the no-network sentence.
  state->phones_address = [] { return gallery::choose_lan_address({}); };
  EXPECT_EQ(call("POST", "/api/gallery/start", json({{"event_id", event}, {"where", "phones"}}).dump()),
            std::pair(400, std::string("Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi "
                                       "riprova.")));
  // The failed restart empties the phones slot rather than keeping the old address, while the
  // screen slot runs on.
  auto now = status();
  EXPECT_TRUE(now["phones"].is_null());
  EXPECT_TRUE(now["screen"].is_object());
}

TEST_F(ServeGallery, QrCodeOnlyWhilePhonesRun) {
  start({{"event_id", event}});
  // While only the screen slot runs, the QR route is refused.
  EXPECT_EQ(call("GET", "/gallery-qr.svg"), std::pair(400, std::string("La galleria per i telefoni non è attiva.")));
  auto phones = start({{"event_id", event}, {"where", "phones"}});
  // Called directly to pass a query string and read the headers; the query does not change the
  // image, which is the QR of the phones URL.
  auto answer = serve::dispatch(*state, "GET", "/gallery-qr.svg", "u=whatever", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, *gallery::qr_svg(phones["phones"]["url"].get<std::string>()));
  // Exactly two headers, the SVG content type and then no-store, in this order.
  ASSERT_EQ(answer->headers.size(), 2u);
  EXPECT_EQ(answer->headers[0].value, "image/svg+xml");
  EXPECT_EQ(answer->headers[1].value, "no-store");
}

TEST_F(ServeGallery, WatermarkFollowsTheSlotAndTheStudioCard) {
  // Rebuilds the cached copy's suffix: a dash, eight hex digits of fnv1a of the mark, then ".jpg";
  // 1 + 8 + 4 characters plus the terminator fit the 16-byte buffer.
  auto hash = [](std::string_view text) {
    char name[16];
    std::snprintf(name, sizeof name, "-%08x.jpg", static_cast<unsigned>(gallery::fnv1a(text)));
    return std::string(name);
  };
  // Pins the default mark's name so a change to fnv1a or to this format fails here, before any
  // case runs.
  ASSERT_EQ(hash("Preview"), "-fdda4cf7.jpg");
  struct Case {
    json settings;
    std::string where;
    std::optional<std::string> mark;
  };
  // Phones galleries are always marked, with the default mark when no name is set; screen ones
  // only when watermark is "1" and a name exists; a blank studio name falls back to the
  // photographer's name.
  const Case cases[] = {
      {json::object(), "phones", "Preview"},
      {json::object(), "screen", std::nullopt},
      {{{"studio_name", " Foto Uno "}}, "phones", " Foto Uno "},
      {{{"studio_name", "Foto Uno"}}, "screen", std::nullopt},
      {{{"studio_name", "Foto Uno"}, {"watermark", "1"}}, "screen", "Foto Uno"},
      {{{"studio_name", " "}, {"photographer_name", "Anna"}}, "phones", "Anna"},
      {{{"studio_name", " "}, {"photographer_name", "Anna"}, {"watermark", "1"}}, "screen", "Anna"},
      {{{"watermark", "1"}}, "screen", std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts with no cached copies and the three settings blanked, so only this case's
    // settings are in force.
    fs::remove_all(lib->thumbs_dir() / "gallery", ec);
    save({{"studio_name", ""}, {"photographer_name", ""}, {"watermark", ""}});
    save(c.settings);
    auto started = start({{"event_id", event}, {"where", c.where}});
    auto names = served_names(started[c.where]["url"].get<std::string>());
    // An unmarked gallery serves the photo without writing anything into the gallery folder.
    if (!c.mark) {
      EXPECT_TRUE(names.empty()) << c.settings.dump() << c.where;
      continue;
    }
    // Exactly one cached copy, named by the hash of the trimmed mark.
    ASSERT_EQ(names.size(), 1u) << c.settings.dump() << c.where;
    // Trimmed by the gallery before the hash is taken.
    EXPECT_TRUE(names[0].ends_with(hash(std::string(text::trim(*c.mark))))) << names[0] << " " << c.settings.dump();
  }
}

TEST_F(ServeGallery, RiderLockRefusesTheSharingRoutes) {
  // A rider lock on the fixture's event is set straight on the guard.
  state->guard->rider = serve::RiderLock{event, std::string(32, 'a'), {}, std::nullopt, 0};
  for (auto [method, path] : {std::pair{"GET", "/api/gallery"},
                              {"GET", "/gallery-qr.svg"},
                              {"POST", "/api/gallery/start"},
                              {"POST", "/api/gallery/stop"}}) {
    // Every sharing route answers 403 while locked, the reads as well as start and stop.
    EXPECT_EQ(call(method, path, json({{"event_id", event}}).dump()).first, 403) << path;
  }
  state->guard->rider.reset();
  // Once the lock is gone, no refused start has left a slot running.
  EXPECT_EQ(status(), json({{"phones", nullptr}, {"screen", nullptr}}));
}

TEST_F(ServeGallery, ShellAddressCheckIsTrueOnlyForRunningUrls) {
  auto screen = start({{"event_id", event}})["screen"]["url"].get<std::string>();
  auto phones = start({{"event_id", event}, {"where", "phones"}})["phones"]["url"].get<std::string>();
  // Only the exact URLs of running slots pass; a longer string, another port or an empty string do
  // not.
  EXPECT_TRUE(serve::is_gallery_address(screen));
  EXPECT_TRUE(serve::is_gallery_address(phones));
  EXPECT_FALSE(serve::is_gallery_address(screen + "x"));
  EXPECT_FALSE(serve::is_gallery_address("http://127.0.0.1:1/"));
  EXPECT_FALSE(serve::is_gallery_address(""));
  // Stopping the screen slot drops only its URL.
  call("POST", "/api/gallery/stop", R"({"where":"screen"})");
  EXPECT_FALSE(serve::is_gallery_address(screen));
  EXPECT_TRUE(serve::is_gallery_address(phones));
  // Destroying the server state drops the phones URL too, so the check follows the live server.
  state.reset();
  EXPECT_FALSE(serve::is_gallery_address(phones));
}

}  // namespace
