// Curation and settings routes over real HTTP on a prepared library, the reader-state route and
// what it reads of the models folder, and the job reports derived from their outcomes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "library.h"
#include "serve.h"
#include "support/answers.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/served_library.h"
#include "support/tempdir.h"
#include "vision.h"

namespace {

using testsupport::body_json;
using testsupport::error_of;
using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::insert_asset;
using testsupport::insert_number;

// Drives the curation, settings, studio and review routes through an HTTP client against a server
// started on a library seeded with one event of three photos, then reads the library back to see
// what changed. The Curation fixture writes its rows before start_server, and column reads one
// field per photo in display order so each test compares whole vectors. Free tests then check
// where the models folder lies and when it counts as ready, which reader program is chosen from
// the environment and PATH, what the model route reports, and how analyze_report turns a reading
// outcome into JSON.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The seeded ids; later vectors show display order starts as a1, a2, a3, and every column
// comparison depends on that.
const std::vector<std::string> photo_ids = {"a1", "a2", "a3"};

class Curation : public testsupport::ServedLibraryTest {
 protected:
  // The inner block ends the library handle before the server starts on the same folder; a2 gets
  // one confirmed number and one in review, which the review route later splits into numbers and
  // candidates.
  void SetUp() override {
    {
      auto lib = library();
      auto made = lib.create_event("Gara", std::nullopt, std::nullopt, false);
      ASSERT_TRUE(made);
      event = *made;
      for (const auto& id : photo_ids) insert_asset(lib, event, id);
      insert_number(lib, event, "a2", "12", "confirmed");
      insert_number(lib, event, "a2", "13", "review");
    }
    start_server();
  }

  // Any status other than 200, or no answer at all, is reported with the path and the raw body;
  // the parsed body is returned for the caller's own comparison.
  json ok_answer(const std::string& path, const json& body) {
    auto answer = api->post(path, body);
    EXPECT_TRUE(answer && answer->status == 200) << path << " " << (answer ? answer->body : "no answer");
    return body_json(answer);
  }

  // Each photo's value of one assets column, in display order.
  std::vector<std::string> column(const std::string& name) {
    auto lib = library();
    std::vector<std::string> values;
    auto photos = lib.assets(event);
    EXPECT_TRUE(photos);
    for (const auto& p : *photos) {
      // A name other than these four matches no branch, so the vector comes back empty.
      if (name == "id") values.push_back(p.id);
      if (name == "hidden") values.push_back(p.hidden ? "1" : "0");
      // "-" stands for a missing value here and for display_name below, so a cleared look or name
      // compares as "-".
      if (name == "look") values.push_back(p.edit_preset.value_or("-"));
      if (name == "name") values.push_back(p.display_name.value_or("-"));
    }
    return values;
  }

  std::string event;
};

// Each case is refused by the first check that fails, so its message names that check; the
// discipline cases show the order, since a bad discipline wins over a missing event, while a good
// one then fails on the event.
TEST_F(Curation, RefusalsComeFromTheFirstFieldThatFails) {
  struct Case {
    const char* path;
    std::string body;
    const char* error;
  };
  // The event id quoted as a JSON string, spliced into the raw bodies below.
  const std::string e = "\"" + event + "\"";
  const std::vector<Case> cases = {
      {"/api/photos/look", "", "Richiesta non valida."},
      {"/api/settings", "{", "Richiesta non valida."},
      {"/api/photos/look", R"({"look":"vivid"})", "Scegli o crea un evento."},
      {"/api/photos/look", R"({"event_id":)" + e + R"(,"look":"sepia"})", "Effetto sconosciuto: sepia"},
      {"/api/photos/hide", R"({"event_id":"   "})", "Scegli o crea un evento."},
      {"/api/photos/order", "{}", "Scegli o crea un evento."},
      {"/api/photos/rename", R"({"name":"x"})", "Manca il campo asset_id."},
      {"/api/photos/rename", R"({"asset_id":"ffff","name":"x"})", "Foto non trovata."},
      {"/api/events/rename", R"({"name":"x"})", "Scegli o crea un evento."},
      {"/api/events/rename", R"({"event_id":"nope","name":"x"})", "Evento non trovato."},
      {"/api/events/rename", R"({"event_id":)" + e + R"(,"name":"   "})", "Scrivi il nome dell'evento."},
      {"/api/events/delete", R"({"event_id":7})", "Scegli o crea un evento."},
      {"/api/events/delete", R"({"event_id":"nope"})", "Evento non trovato."},
      {"/api/event/discipline", R"({"event_id":)" + e + "}", "Manca il campo discipline."},
      // The discipline is refused before the missing event is noticed.
      {"/api/event/discipline", R"({"discipline":" karting "})", "Disciplina sconosciuta: karting"},
      {"/api/event/discipline", R"({"discipline":"Kart"})", "Scegli o crea un evento."},
      {"/api/settings", R"({"settings":{"studio_name":"A","colour":"red"}})", "Impostazione sconosciuta: colour"},
      {"/api/settings", "{}", "Impostazioni non valide."},
  };
  // The streamed path and body name the failing case in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(api->post(c.path, c.body)), c.error) << c.path << " " << c.body;
  }
  // Nothing changed on the way.
  EXPECT_EQ(column("look"), (std::vector<std::string>{"-", "-", "-"}));
  // The settings refusals stored nothing, not even the valid studio_name sent beside the unknown
  // key: the object is still empty.
  auto settings = body_json(api->get("/api/settings"));
  EXPECT_EQ(settings["settings"], json::object());
}

// Every element of the list fails as an id (path-like, not a text, empty, or naming no photo), so
// each route refuses instead of treating the list as absent and acting on the whole event.
TEST_F(Curation, AnIdListWithoutAValidIdIsRefusedNotWidenedToTheEvent) {
  for (const auto& route : {"/api/photos/hide", "/api/photos/look", "/api/photos/order"}) {
    auto refused = api->post(route, json{{"event_id", event}, {"asset_ids", {"../a1", 5, "", "zz"}}, {"look", "bw"}});
    EXPECT_EQ(error_of(refused), "Richiesta non valida.") << route;
  }
  EXPECT_EQ(column("hidden"), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(column("look"), (std::vector<std::string>{"-", "-", "-"}));
  // Invalid elements beside a valid id are dropped without a word.
  auto hid =
      ok_answer("/api/photos/hide", json{{"event_id", event}, {"asset_ids", {"a2", "x/y", 3, std::string(80, 'a')}}});
  EXPECT_EQ(hid, (json{{"changed", 1}}));
  EXPECT_EQ(column("hidden"), (std::vector<std::string>{"0", "1", "0"}));
}

// The first call has no "hidden" field; the second passes the text "no", which still hides because
// only false shows a photo again.
TEST_F(Curation, HideAndShowPhotos) {
  // Without "hidden" the photos are hidden, whatever "hidden" is unless it is false.
  EXPECT_EQ(ok_answer("/api/photos/hide", json{{"event_id", event}, {"asset_ids", {"a1"}}, {"reason", "mossa"}}),
            (json{{"changed", 1}}));
  EXPECT_EQ(ok_answer("/api/photos/hide", json{{"event_id", event}, {"asset_ids", {"a3"}}, {"hidden", "no"}}),
            (json{{"changed", 1}}));
  EXPECT_EQ(column("hidden"), (std::vector<std::string>{"1", "0", "1"}));
  auto lib = library();
  // The reason sent with the hide is stored in hidden_reason.
  auto reason = db::first_text(lib.conn(), "SELECT hidden_reason FROM assets WHERE id = 'a1'");
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "mossa");
  // Both hidden photos are shown again in one call, so changed counts 2.
  EXPECT_EQ(ok_answer("/api/photos/hide", json{{"event_id", event}, {"asset_ids", {"a1", "a3"}}, {"hidden", false}}),
            (json{{"changed", 2}}));
  EXPECT_EQ(column("hidden"), (std::vector<std::string>{"0", "0", "0"}));
}

TEST_F(Curation, LooksForListedPhotosOrTheWholeEvent) {
  // No list and no thumbnails: every photo of the event takes the look.
  EXPECT_EQ(ok_answer("/api/photos/look", json{{"event_id", event}, {"look", "vivid"}}), (json{{"changed", 3}}));
  EXPECT_EQ(column("look"), (std::vector<std::string>{"vivid", "vivid", "vivid"}));
  // An empty look clears it, like a missing one or one that is not a text.
  EXPECT_EQ(ok_answer("/api/photos/look", json{{"event_id", event}, {"asset_ids", {"a1"}}, {"look", ""}}),
            (json{{"changed", 1}}));
  // A look that is not a text clears it, as the empty one did for a1.
  EXPECT_EQ(ok_answer("/api/photos/look", json{{"event_id", event}, {"asset_ids", {"a2"}}, {"look", 3}}),
            (json{{"changed", 1}}));
  // asset_ids given as a plain text is not a list, so the whole event is cleared and changed is 3.
  EXPECT_EQ(ok_answer("/api/photos/look", json{{"event_id", event}, {"asset_ids", "a3"}}), (json{{"changed", 3}}));
  EXPECT_EQ(column("look"), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(Curation, OrderRenameAndEvents) {
  EXPECT_EQ(ok_answer("/api/photos/order", json{{"event_id", event}, {"asset_ids", {"a3", "a1"}}}),
            (json{{"ok", true}}));
  // The listed ids come first in the order given; the unlisted a2 follows them.
  EXPECT_EQ(column("id"), (std::vector<std::string>{"a3", "a1", "a2"}));

  // Both the id and the name are trimmed before use.
  EXPECT_EQ(ok_answer("/api/photos/rename", json{{"asset_id", " a2 "}, {"name", "  Curva 1  "}}), (json{{"ok", true}}));
  EXPECT_EQ(column("name"), (std::vector<std::string>{"-", "-", "Curva 1"}));
  // A name that is not a text clears the display name.
  ok_answer("/api/photos/rename", json{{"asset_id", "a2"}, {"name", 12}});
  EXPECT_EQ(column("name"), (std::vector<std::string>{"-", "-", "-"}));

  // The discipline is trimmed and answered lower-cased.
  EXPECT_EQ(ok_answer("/api/event/discipline", json{{"event_id", event}, {"discipline", " Kart "}}),
            (json{{"discipline", "kart"}}));
  ok_answer("/api/events/rename", json{{"event_id", event}, {"name", " Finale "}});
  auto events = body_json(api->get("/api/events"))["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "Finale");
  EXPECT_EQ(events[0]["discipline"], "kart");

  // After the delete the event list is empty.
  EXPECT_EQ(ok_answer("/api/events/delete", json{{"event_id", event}}), (json{{"ok", true}}));
  EXPECT_EQ(body_json(api->get("/api/events"))["events"], json::array());
}

TEST_F(Curation, SettingsStudioAndReview) {
  // The first read shows the library file in the fixture folder, the six presets with their
  // display names, and no saved settings.
  auto first = body_json(api->get("/api/settings"));
  EXPECT_EQ(first, (json{{"library_path", (dir / "library.sqlite").string()},
                         {"presets",
                          {{{"id", "auto"}, {"name", "Auto"}},
                           {{"id", "vivid"}, {"name", "Vivace"}},
                           {{"id", "sport"}, {"name", "Pista"}},
                           {{"id", "warm"}, {"name", "Caldo"}},
                           {{"id", "cool"}, {"name", "Freddo"}},
                           {{"id", "bw"}, {"name", "Bianco e nero"}}}},
                         {"settings", json::object()},
                         {"version", "0.5.1"}}));
  // studio_name is stored trimmed.
  EXPECT_EQ(ok_answer("/api/settings", json{{"settings", {{"studio_name", " Foto Rossi "}, {"watermark", "1"}}}}),
            (json{{"ok", true}}));
  EXPECT_EQ(body_json(api->get("/api/settings"))["settings"],
            (json{{"studio_name", "Foto Rossi"}, {"watermark", "1"}}));
  auto card = body_json(api->get("/api/studio"));
  EXPECT_EQ(card["studio_name"], "Foto Rossi");
  // The stored text "1" reads back as true on the studio card.
  EXPECT_EQ(card["watermark"], true);

  // Only a2 has numbers, so it alone is listed: confirmed numbers under numbers, review ones under
  // candidates; the filename is empty because this fixture inserts no file rows.
  auto review = body_json(api->get("/api/review?event=" + event));
  EXPECT_EQ(review, (json{{"assets",
                           {{{"candidates", {"13"}},
                             {"filename", ""},
                             {"id", "a2"},
                             {"numbers", {"12"}},
                             {"thumb", "/thumbs/a2?look="}}}},
                          {"count", 1},
                          {"event_id", event}}));
  // A missing event parameter is answered like an unknown one.
  EXPECT_EQ(error_of(api->get("/api/review")), "Evento non trovato.");
  EXPECT_EQ(error_of(api->get("/api/review?event=nope")), "Evento non trovato.");
}

TEST_F(Curation, OnlyGetAndPostOfTheseExactPathsAreAnswered) {
  const std::string not_found = R"({"error":"non trovato"})";
  // A raw client sends PUT and DELETE with the token header set, so the 404 comes from the method
  // and path with credentials present.
  httplib::Client client("127.0.0.1", server->port());
  httplib::Headers token{{"X-Vireta-Token", server->token()}};
  auto put = client.Put("/api/settings", token, "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 404);
  EXPECT_EQ(put->body, not_found);
  auto del = client.Delete("/api/photos/hide", token, "{}", "application/json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
  // A trailing slash, a change of case, or a GET on a POST route are each not found.
  for (const auto& path : {"/api/settings/", "/api/Studio", "/api/photos/look"}) {
    auto answer = api->get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << path;
  }
}

// ---- the local number reader's state

void make_model_files(const fs::path& models, bool with_markers) {
  fs::create_directories(models);
  // Each model file is made at its exact expected size without writing its contents.
  for (const auto& file : vision::model_files) {
    auto path = models / file.name;
    std::ofstream(path).close();
    fs::resize_file(path, file.size);  // sparse: nothing is written
    // With markers, each model file gets a companion named with ".ok" holding 64 characters.
    if (with_markers) write_file(models / (std::string(file.name) + ".ok"), std::string(64, 'a'));
  }
}

TEST(ModelFolder, BesideTheLibraryFileOrInTheCurrentFolder) {
  // The models folder sits beside the library file, or under "." when the path has no folder part.
  EXPECT_EQ(vision::model_dir("/data/Vireta/library.sqlite"), "/data/Vireta/models");
  EXPECT_EQ(vision::model_dir("Vireta/library.sqlite"), "Vireta/models");
  EXPECT_EQ(vision::model_dir("library.sqlite"), "./models");
  // model_bytes is the sum of the two model files' sizes.
  EXPECT_EQ(vision::model_bytes, vision::model_files[0].size + vision::model_files[1].size);
}

// Readiness needs both files at their exact sizes and both markers; the steps below take away one
// condition at a time.
TEST(ModelReady, BothFilesWithTheirSizesAndMarkers) {
  testsupport::TempDir dir;
  auto models = dir / "models";
  EXPECT_FALSE(vision::model_ready(models));
  make_model_files(models, false);
  EXPECT_FALSE(vision::model_ready(models));
  make_model_files(models, true);
  EXPECT_TRUE(vision::model_ready(models));
  // One byte short on the second file is enough to fail.
  fs::resize_file(models / vision::model_files[1].name, vision::model_files[1].size - 1);
  EXPECT_FALSE(vision::model_ready(models));
  // Rebuilding restores the full size first, so the last failure comes from the missing marker
  // alone.
  make_model_files(models, true);
  fs::remove(models / (std::string(vision::model_files[0].name) + ".ok"));
  EXPECT_FALSE(vision::model_ready(models));
}

TEST(ServerBinary, TheEnvironmentThenPath) {
  testsupport::TempDir dir;
  write_file(dir / "bin" / "llama-server", "#!/bin/sh\n");
  write_file(dir / "chosen", "#!/bin/sh\n");
  // PATH holds a missing folder and an empty entry before the bin folder; the search must pass
  // over both.
  ScopedEnv path("PATH", ("/nonexistent::" + (dir / "bin").string()).c_str());
  {
    // A null value unsets the variable for this block, leaving PATH as the only source.
    ScopedEnv chosen("VIRETA_LLAMA_SERVER", nullptr);
    EXPECT_EQ(vision::server_binary(), dir / "bin" / "llama-server");
  }
  {
    ScopedEnv chosen("VIRETA_LLAMA_SERVER", (dir / "chosen").c_str());
    EXPECT_EQ(vision::server_binary(), dir / "chosen");
  }
  {
    // A named program that is missing hides every other place.
    ScopedEnv chosen("VIRETA_LLAMA_SERVER", (dir / "missing").c_str());
    // A variable naming a missing file yields nothing instead of falling back to PATH.
    EXPECT_EQ(vision::server_binary(), std::nullopt);
  }
  ScopedEnv chosen("VIRETA_LLAMA_SERVER", nullptr);
  // The program lies under bin, not directly in the folder now on PATH, so the search finds
  // nothing.
  ScopedEnv empty("PATH", dir.path().c_str());
  EXPECT_EQ(vision::server_binary(), std::nullopt);
}

TEST(ModelRoute, ReportsReadinessTheProgramAndTheSavedCheck) {
  testsupport::TempDir dir;
  write_file(dir / "bin" / "llama-server", "#!/bin/sh\n");
  ScopedEnv chosen("VIRETA_LLAMA_SERVER", (dir / "bin" / "llama-server").c_str());
  make_model_files(dir / "models", true);
  // The saved check in the models folder is returned unchanged as check.
  const json check = {{"cores", 4}, {"devices", json::array()}, {"seconds_per_photo", 2.5}, {"slow", false}};
  write_file(dir / "models" / "computer_check.json", check.dump());
  auto started = testsupport::DevServer::start(dir.path());
  ASSERT_TRUE(started) << started.error();
  auto api = (*started)->client();
  EXPECT_EQ(body_json(api.get("/api/model")),
            (json{{"bytes", 1552463168}, {"check", check}, {"engine", true}, {"ready", true}}));
  write_file(dir / "models" / "computer_check.json", "{broken");
  // A check that does not parse reads as null instead of failing the route.
  EXPECT_EQ(body_json(api.get("/api/model"))["check"], nullptr);
  fs::remove_all(dir / "models");
  // Without the folder, ready turns false and check null, while engine and bytes are unchanged.
  EXPECT_EQ(body_json(api.get("/api/model")),
            (json{{"bytes", 1552463168}, {"check", nullptr}, {"engine", true}, {"ready", false}}));
}

}  // namespace

namespace {

// ---- the number reading's report

TEST(AnalyzeReport, ReaderNamesWhereThePhotosWereRead) {
  struct Case {
    std::uint64_t online, offline;
    std::optional<std::string> local;
    const char* reader;
  };
  // With no online reads the local reader's name is used; no offline reads or no local reader
  // gives cloud; both counts with a local reader give mixed.
  const Case cases[] = {
      {0, 4, "basic", "basic"},  {0, 4, "vision", "vision"}, {0, 0, std::nullopt, "cloud"},
      {5, 3, "vision", "mixed"}, {5, 0, "vision", "cloud"},  {5, 3, std::nullopt, "cloud"},
  };
  for (const auto& c : cases) {
    serve::AnalyzeOutcome outcome{.online = c.online, .offline = c.offline, .local_reader = c.local};
    EXPECT_EQ(serve::analyze_report(outcome)["reader"], c.reader) << c.online << " " << c.offline;
  }
}

TEST(AnalyzeReport, EveryKeyWithTheStopKindAndAFailedFaceScan) {
  serve::AnalyzeOutcome outcome{.counts = {{"CONFIRMED", 3}, {"UNKNOWN", 1}},
                                .errors = 1,
                                .unreachable = 5,
                                .online = 2,
                                .offline = 3,
                                .local_reader = "basic",
                                .stopped = serve::ReadingStop{1, "limite raggiunto"},
                                .people_photos = std::nullopt,
                                .cloud_pending = 4};
  // The serialised report lists every key in alphabetical order, with stop kind 1 written as limit
  // and a failed face scan as null.
  EXPECT_EQ(serve::json_text(serve::analyze_report(outcome)),
            R"({"cloud_pending":4,"counts":{"CONFIRMED":3,"UNKNOWN":1},"errors":1,"offline":3,"online":2,)"
            R"("people_photos":null,"reader":"mixed","stopped":{"kind":"limit","message":"limite raggiunto"},)"
            R"("unreachable":5})");
  // Stop kind 0 is offline, 1 is limit, and 2 or any other value is error.
  for (auto [kind, text] :
       {std::pair<std::int64_t, const char*>{0, "offline"}, {1, "limit"}, {2, "error"}, {9, "error"}}) {
    outcome.stopped = serve::ReadingStop{kind, "m"};
    EXPECT_EQ(serve::analyze_report(outcome)["stopped"]["kind"], text) << kind;
  }
  // Without a stop, stopped is null; a face-scan count is reported as a number.
  outcome.stopped.reset();
  outcome.people_photos = 7;
  auto report = serve::analyze_report(outcome);
  EXPECT_EQ(report["stopped"], nullptr);
  EXPECT_EQ(report["people_photos"], 7);
}

}  // namespace
