// The router over real HTTP: the devserver program (or the server in this process where a test
// sets its state up first) on a real library in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop.h"
#include "fixtures.h"
#include "library.h"
#include "page_assets.h"
#include "serve/server.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using testsupport::body_json;
using testsupport::error_of;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::ApiClient;

// This exact body and the JSON Content-Type are returned by every unmatched method and path.
constexpr const char* not_found = R"({"error":"non trovato"})";
// This exact body is the 403 answer to each request refused while the rider lock is on.
constexpr const char* rider_refusal = R"({"error":"Galleria pilota attiva. Serve il PIN del fotografo."})";

// The length must match exactly, and only lowercase hex digits pass, so uppercase is refused. The
// token check uses length 32.
bool is_lower_hex(const std::string& text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The text is taken by value so the four dashes can be overwritten in place. Dashes at 8, 13, 18
// and 23 become '0', and then all 36 characters must be lowercase hex.
bool is_uuid(std::string text) {
  if (text.size() != 36) return false;
  for (std::size_t at : {8, 13, 18, 23}) {
    if (text[at] != '-') return false;
    text[at] = '0';
  }
  return is_lower_hex(text, 36);
}

// A photo of its own: the time in its EXIF makes its bytes differ from every other index.
void put_photo(const fs::path& path, int index) {
  fs::create_directories(path.parent_path());
  fixtures::JpegSpec spec;
  spec.width = 320;
  spec.height = 240;
  // 32 bytes hold the 19 characters of "YYYY:MM:DD HH:MM:SS" and the terminator.
  char when[32];
  // Minutes and seconds come from the index. For example, index 75 gives "14:01:15". Indices 3600
  // apart would repeat, while the tests use small ones.
  std::snprintf(when, sizeof when, "2024:05:18 14:%02d:%02d", index / 60 % 60, index % 60);
  spec.exif.datetime_original = when;
  auto written = fixtures::write_jpeg(path, spec);
  ASSERT_TRUE(written) << written.error().display();
}

// The devserver runs on dir before each test. Source photos go in the separate photos folder, so
// imports read from outside the library folder.
class Devserver : public testing::Test {
 protected:
  void SetUp() override { start(); }

  // This is kept apart from SetUp so a derived fixture can write library state first and start the
  // server afterwards.
  void start() {
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }

  // EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. The file
  // opened here is the same library.sqlite the running server uses.
  library::Library open_library() {
    auto lib = library::Library::open(dir / "library.sqlite");
    EXPECT_TRUE(lib) << lib.error().display();
    return std::move(*lib);
  }

  // The new event's id is returned, or "" if the answer has no id.
  std::string new_event(const std::string& name = "Gara") {
    auto answer = api->post("/api/events", json{{"name", name}});
    EXPECT_TRUE(answer && answer->status == 200);
    return body_json(answer).value("id", "");
  }

  json events() {
    auto answer = api->get("/api/events");
    EXPECT_TRUE(answer && answer->status == 200);
    return body_json(answer)["events"];
  }

  testsupport::TempDir dir;
  testsupport::TempDir photos;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<ApiClient> api;
};

// ---- the page and its icon

TEST_F(Devserver, PageCarriesThisRunsTokenAndItsHeaders) {
  // The advertised address is built from the port the server actually got.
  ASSERT_EQ(server->address(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");
  // The page itself is fetched without the token header.
  auto answer = api->get_without_token("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Content-Type must appear once, not just hold the right value.
  EXPECT_EQ(answer->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(answer->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "frame-ancestors 'none'");

  const auto& token = server->token();
  EXPECT_TRUE(is_lower_hex(token, 32)) << token;
  // The placeholder must be replaced everywhere the page is served.
  EXPECT_EQ(answer->body.find("__VIRETA_TOKEN__"), std::string::npos);
  // Apart from the token, the page is the embedded one byte for byte.
  std::string expected(page::main_html());
  // 16 is the length of "__VIRETA_TOKEN__". Only its first occurrence in the embedded page is
  // swapped for the token.
  expected.replace(expected.find("__VIRETA_TOKEN__"), 16, token);
  EXPECT_EQ(answer->body, expected);

  // A new run has a new token, and the old page's token is refused there.
  auto second = testsupport::DevServer::start(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->token(), token);
  // The client is built from the second server's port but the first server's token, and the second
  // server refuses it.
  auto stale = ApiClient((*second)->port(), token).get("/api/job");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 403);
}

TEST_F(Devserver, IconIsTheEmbeddedPng) {
  auto answer = api->get_without_token("/favicon.ico");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(answer->body, desktop::icon_png);
  // The PNG signature check guards against both sides being empty.
  EXPECT_TRUE(answer->body.starts_with("\x89PNG\r\n\x1a\n"));
}

// ---- the table

TEST_F(Devserver, PathsAreComparedExactlyAndTheRestIsNotFound) {
  // A raw httplib client is used so any method can be sent. The valid token ensures that each 404
  // comes from routing rather than from a refused token.
  httplib::Client raw("127.0.0.1", server->port());
  const httplib::Headers token{{"X-Vireta-Token", server->token()}};
  struct Case {
    std::string method;
    std::string target;
  };
  // These cover a trailing slash, a different case, a wrong method on a known path, a bare prefix,
  // and unknown subpaths. Each one must get not_found.
  const Case cases[] = {
      {"POST", "/"},           {"GET", "/index.html"}, {"POST", "/favicon.ico"},      {"GET", "/api/events/"},
      {"GET", "/API/EVENTS"},  {"PUT", "/api/events"}, {"DELETE", "/api/events"},     {"GET", "/api/"},
      {"GET", "/api/nothing"}, {"GET", "/api/rider/"}, {"GET", "/api/rider/nothing"}, {"GET", "/api/riderx"},
      {"POST", "/api/job"},    {"POST", "/thumbs/0a"}, {"DELETE", "/view/0a"},        {"GET", "/thumbs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = raw.send([&] {
      httplib::Request r;
      r.method = c.method;
      r.path = c.target;
      r.headers = token;
      // The comma operator makes the if apply to both the header and the body. Every non-GET
      // request carries "{}" as JSON, so a refusal cannot come from a missing body.
      if (c.method != "GET") r.set_header("Content-Type", "application/json"), r.body = "{}";
      return r;
    }());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, not_found);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  }
}

// ---- the job status

TEST_F(Devserver, JobStatusNeedsTheTokenAndIsTheExactRecord) {
  // Without the token, the request gets 403 and the reload message instead of the job.
  auto refused = api->get_without_token("/api/job");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"richiesta rifiutata: ricarica la pagina"})");
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");

  // Keys are in alphabetical order, as nlohmann::json's default object keeps them. The GETs on
  // /api/import and /api/analyze return the same record as /api/job.
  const std::string idle = R"({"done":0,"error":null,"folder":"","kind":"","report":null,"running":false,"total":0})";
  for (const auto* path : {"/api/job", "/api/import", "/api/analyze"}) {
    auto answer = api->get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->body, idle) << path;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  }
}

// ---- events

TEST_F(Devserver, NewEventTrimsItsNameAndTakesItsDiscipline) {
  struct Case {
    std::string body;
    std::string name;
    std::string discipline;
  };
  const Case cases[] = {
      {R"({"name":"  Gara di Monza \u00a0"})", "Gara di Monza", "moto"},
      {R"({"name":"Kart Cup","discipline":"Kart"})", "Kart Cup", "kart"},
      {R"({"name":"Maratona","discipline":" running "})", "Maratona", "running"},
      {R"({"name":"Air show","discipline":"AVIATION","other":1})", "Air show", "aviation"},
  };
  for (const auto& c : cases) {
    auto answer = api->post("/api/events", c.body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << c.body << " " << answer->body;
    auto id = body_json(answer)["id"].get<std::string>();
    // The answer is exactly the id object, with no other fields.
    EXPECT_EQ(answer->body, R"({"id":")" + id + R"("})");
    EXPECT_TRUE(is_uuid(id)) << id;
    // The library is reopened for each case to read what the server stored.
    auto lib = open_library();
    EXPECT_EQ(lib.event_name(id).value(), c.name);
    EXPECT_EQ(lib.discipline(id).value().as_str(), c.discipline);
  }
}

TEST_F(Devserver, NewEventRefusalsCreateNothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The name must be a non-blank string inside a JSON object. A bad discipline is echoed as sent,
  // so " Karting " keeps its spaces. A non-string or null discipline echoes as empty instead of
  // defaulting. An empty body or form text is not JSON.
  const Case cases[] = {
      {R"({"name":"   "})", "Scrivi il nome dell'evento."},
      {R"({})", "Scrivi il nome dell'evento."},
      {R"({"name":42})", "Scrivi il nome dell'evento."},
      {R"(["Gara"])", "Scrivi il nome dell'evento."},
      {R"({"name":"Gara","discipline":"karting"})", "Disciplina sconosciuta: karting"},
      {R"({"name":"Gara","discipline":" Karting "})", "Disciplina sconosciuta:  Karting "},
      {R"({"name":"Gara","discipline":3})", "Disciplina sconosciuta: "},
      {R"({"name":"Gara","discipline":null})", "Disciplina sconosciuta: "},
      {"", "Richiesta non valida."},
      {"name=Gara", "Richiesta non valida."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(api->post("/api/events", c.body)), c.error) << c.body;
  }
  // None of the refusals created an event.
  EXPECT_EQ(events(), json::array());
}

TEST_F(Devserver, EventListCountsWhatWaitsForReadingAndReview) {
  // Events are created in this order, and the listing must put busy first.
  auto empty = new_event("Vuoto");
  auto busy = new_event("Piena");
  {
    auto lib = open_library();
    using namespace testsupport;
    // unread: no reading; review: a candidate, or a reading that asks for review; nowhere: confirmed,
    // hidden, locked by hand.
    const std::string ids[] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"};
    for (const auto& id : ids) insert_asset(lib, busy, id);
    insert_number(lib, busy, "a2", "12", "confirmed");
    insert_number(lib, busy, "a2", "13", "review");
    insert_reading(lib, "a3", "REVIEW_REQUIRED", "basic");
    insert_reading(lib, "a4", "UNKNOWN", "basic");
    insert_number(lib, busy, "a5", "7", "confirmed");
    insert_reading(lib, "a5", "REVIEW_REQUIRED", "basic");
    insert_number(lib, busy, "a6", "8", "review");  // hidden below
    insert_number(lib, busy, "a7", "9", "review");  // locked below
    insert_reading(lib, "a8", "CONFIRMED", "basic");
    insert_reading(lib, "a8", "REVIEW_REQUIRED", "basic");  // the latest reading decides
    // Hiding a6 and locking a7 keep their review candidates out of the review count.
    ASSERT_TRUE(lib.conn().execute("UPDATE assets SET hidden = 1 WHERE id = 'a6'"));
    ASSERT_TRUE(lib.conn().execute("UPDATE assets SET manual_lock = 1 WHERE id = 'a7'"));
    // Only a5 gets a thumbnail row, and the cover is expected as "/thumbs/a5". No file is written
    // at that path.
    insert_thumb(lib, "a5", (dir / "library.thumbs" / "a5.jpg").string());
  }
  auto list = events();
  ASSERT_EQ(list.size(), 2u);
  // Newest first.
  EXPECT_EQ(list[0]["id"], busy);
  EXPECT_EQ(list[1]["id"], empty);
  EXPECT_EQ(list[0]["photos"], 8);
  EXPECT_EQ(list[0]["hidden"], 1);
  // Traced: 8 photos, one hidden (a6). Unread is a1 only, since a4's UNKNOWN reading counts as
  // read. Review is a2's candidate, a3's reading and a8's latest reading. a5's confirmed number
  // keeps its review reading out of review.
  EXPECT_EQ(list[0]["confirmed_photos"], 2);
  EXPECT_EQ(list[0]["unread_photos"], 1);  // a1
  EXPECT_EQ(list[0]["review_photos"], 3);  // a2, a3, a8
  EXPECT_EQ(list[0]["cover"], "/thumbs/a5");
  EXPECT_EQ(list[0]["discipline"], "moto");

  const auto& none = list[1];
  EXPECT_EQ(none["name"], "Vuoto");
  EXPECT_EQ(none["photos"], 0);
  EXPECT_EQ(none["unread_photos"], 0);
  EXPECT_EQ(none["review_photos"], 0);
  EXPECT_TRUE(none["cover"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : none.items()) keys.push_back(key);
  // Keys are listed in nlohmann's alphabetical order, so any added or dropped field fails the
  // test, including "riders", which is otherwise unchecked.
  EXPECT_EQ(keys, (std::vector<std::string>{"confirmed_photos", "cover", "created_at", "discipline", "hidden", "id",
                                            "name", "photos", "review_photos", "riders", "unread_photos"}));

  // A photo's newest reading that cannot be read as text ends the list with the database error.
  ASSERT_TRUE(open_library().conn().execute(
      "UPDATE recognition_results SET status = X'00' WHERE rowid = (SELECT MAX(rowid) FROM recognition_results)"));
  EXPECT_TRUE(error_of(api->get("/api/events")).starts_with("Errore della libreria: ")) << api->get("/api/events")->body;
}

// ---- import

TEST_F(Devserver, ImportRunsAsAJobAndReportsItsCounts) {
  auto event = new_event();
  const fs::path card = photos / "card";
  // Six distinct photos plus 3000 bytes of garbage named as a JPEG.
  for (int i = 0; i < 6; ++i) put_photo(card / ("IMG_" + std::to_string(i) + ".JPG"), i);
  ASSERT_TRUE(fixtures::write_bytes(card / "cut.jpg", fixtures::garbage_bytes(3000)));

  // The padded event id is trimmed. The answer to the start is the job record itself, with report
  // and error still null.
  auto started = api->post("/api/import", json{{"event_id", " " + event + " "}, {"path", card.string()}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  auto status = body_json(started);
  EXPECT_EQ(status["kind"], "import");
  EXPECT_EQ(status["folder"], card.string());
  EXPECT_TRUE(status["report"].is_null());
  EXPECT_TRUE(status["error"].is_null());

  auto done = api->wait_for_job();
  // A null result means no finished job was seen.
  ASSERT_FALSE(done.is_null());
  EXPECT_TRUE(done["error"].is_null()) << done;
  auto report = done["report"];
  // All 7 files are seen, added and made into photos. Only 6 get thumbnails: cut.jpg's failure
  // goes to thumbnail_errors as "path: message", not to read_errors.
  EXPECT_EQ(report["files_seen"], 7);
  EXPECT_EQ(report["files_added"], 7);
  EXPECT_EQ(report["assets_created"], 7);
  EXPECT_EQ(report["thumbnails"], 6);
  EXPECT_EQ(report["skipped_paths"], 0);
  EXPECT_EQ(report["raw_without_preview"], 0);
  EXPECT_EQ(report["read_errors"], json::array());
  ASSERT_EQ(report["thumbnail_errors"].size(), 1u);
  EXPECT_TRUE(report["thumbnail_errors"][0].get<std::string>().starts_with((card / "cut.jpg").string() + ": "));
  EXPECT_EQ(done["done"], 7);
  EXPECT_EQ(done["total"], 7);
  EXPECT_EQ(done["folder"], card.string());

  auto list = events();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["photos"], 7);
  // Nothing has been read yet, so all 7 imported photos count as unread.
  EXPECT_EQ(list[0]["unread_photos"], 7);
  ASSERT_TRUE(list[0]["cover"].is_string());
  // The cover URL is fetched without the token and answers as a JPEG.
  auto cover = api->get_without_token(list[0]["cover"].get<std::string>());
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 200);
  EXPECT_EQ(cover->get_header_value("Content-Type"), "image/jpeg");

  // The same folder again adds nothing.
  ASSERT_EQ(api->post("/api/import", json{{"event_id", event}, {"path", card.string()}})->status, 200);
  auto again = api->wait_for_job();
  EXPECT_EQ(again["report"]["skipped_paths"], 7);
  EXPECT_EQ(again["report"]["assets_created"], 0);
}

TEST_F(Devserver, DroppedItemsNameTheJobByTheirCount) {
  auto event = new_event();
  const fs::path card = photos / "card";
  for (int i = 0; i < 3; ++i) put_photo(card / ("IMG_" + std::to_string(i) + ".JPG"), i);
  put_photo(photos / "loose" / "ONE.JPG", 10);

  struct Case {
    json paths;
    std::string folder;
    int created;
  };
  // A single dropped file names the job by its own path. Several items name it by their count, and
  // the non-string 5 is left out of that count: 3, not 4.
  const Case cases[] = {
      {json::array({(photos / "loose" / "ONE.JPG").string()}), (photos / "loose" / "ONE.JPG").string(), 1},
      {json::array({(card / "IMG_0.JPG").string(), 5, (card / "IMG_1.JPG").string(), (card / "IMG_2.JPG").string()}),
       "3 elementi trascinati", 3},
  };
  for (const auto& c : cases) {
    // "paths" wins over "path" when it is an array.
    auto started = api->post("/api/import", json{{"event_id", event}, {"paths", c.paths}, {"path", "/nowhere"}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    EXPECT_EQ(body_json(started)["folder"], c.folder);
    auto done = api->wait_for_job();
    EXPECT_EQ(done["folder"], c.folder);
    // Each case creates one photo per string path it gives.
    EXPECT_EQ(done["report"]["assets_created"], c.created) << done;
  }
}

TEST_F(Devserver, ImportRefusalsStartNoJob) {
  auto event = new_event();
  put_photo(photos / "card" / "A.JPG", 1);
  const std::string card = (photos / "card").string();
  const std::string file = (photos / "card" / "A.JPG").string();
  struct Case {
    json body;
    std::string error;
  };
  // A non-string event id counts as missing. A "paths" value that is not an array falls back to
  // the missing "path". A file given as "path" is refused as not found. An array that is empty or
  // holds only non-strings has nothing to import. One missing entry refuses the whole array. The
  // event id is checked before the path.
  const Case cases[] = {
      {json::object(), "Scegli o crea un evento."},
      {json{{"event_id", "   "}, {"path", card}}, "Scegli o crea un evento."},
      {json{{"event_id", 7}, {"path", card}}, "Scegli o crea un evento."},
      {json{{"event_id", event}}, "Scrivi il percorso della cartella."},
      {json{{"event_id", event}, {"path", "  "}}, "Scrivi il percorso della cartella."},
      {json{{"event_id", event}, {"paths", "not an array"}}, "Scrivi il percorso della cartella."},
      {json{{"event_id", "no-such-event"}, {"path", card}}, "Evento non trovato."},
      {json{{"event_id", event}, {"path", file}}, "File o cartella non trovati. Controlla il percorso."},
      {json{{"event_id", event}, {"paths", json::array()}}, "Nessun file da importare."},
      {json{{"event_id", event}, {"paths", json::array({7})}}, "Nessun file da importare."},
      {json{{"event_id", event}, {"paths", json::array({file, card + "/missing"})}},
       "File o cartella non trovati. Controlla il percorso."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(api->post("/api/import", c.body)), c.error) << c.body;
  // After every refusal, the job record is still idle.
  EXPECT_EQ(api->get("/api/job")->body,
            R"({"done":0,"error":null,"folder":"","kind":"","report":null,"running":false,"total":0})");
}

// The first import leaves both photos without a preset. One gets "bw" directly, and the default
// becomes "warm". The second import gives "warm" to every photo still without one, including B
// from the first import, while "bw" stays.
TEST_F(Devserver, ImportGivesTheDefaultLookToEveryPhotoWithoutOne) {
  auto event = new_event();
  put_photo(photos / "first" / "A.JPG", 1);
  put_photo(photos / "first" / "B.JPG", 2);
  put_photo(photos / "second" / "C.JPG", 3);

  ASSERT_EQ(api->post("/api/import", json{{"event_id", event}, {"path", (photos / "first").string()}})->status, 200);
  ASSERT_TRUE(api->wait_for_job()["error"].is_null());
  std::string looked;
  {
    auto lib = open_library();
    auto listed = lib.assets(event);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& a : *listed) EXPECT_FALSE(a.edit_preset);
    looked = listed->front().id;
    ASSERT_TRUE(lib.set_effect(event, std::vector<std::string>{looked}, "bw"));
    // Settings are written straight to the library while the server runs, and the next import sees
    // them.
    ASSERT_TRUE(lib.save_settings(json{{"default_preset", "warm"}}));
  }

  ASSERT_EQ(api->post("/api/import", json{{"event_id", event}, {"path", (photos / "second").string()}})->status, 200);
  ASSERT_TRUE(api->wait_for_job()["error"].is_null());
  auto lib = open_library();
  auto listed = lib.assets(event);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& a : *listed) {
    EXPECT_EQ(a.edit_preset, a.id == looked ? "bw" : "warm") << a.id;
  }
}

// ---- one job at a time

TEST(OneJob, AnImportIsRefusedWhileAnotherJobRuns) {
  // No devserver is used here: the server is bound in this process so a job can be started before
  // it serves.
  testsupport::TempDir dir;
  // Port 0 lets the system pick a free port.
  auto bound = serve::bind(dir / "library.sqlite", "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().display();
  auto event = bound->library.create_event("Gara", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(event);
  std::promise<void> release;
  auto released = release.get_future().share();
  // This quality job blocks on the shared future until the test releases it, and then returns a
  // quality-shaped result.
  ASSERT_TRUE(bound->jobs.start(serve::JobKind::Quality, "", [released](library::Library&, const serve::JobProgress&) {
    released.wait();
    return Result<json>(json{{"errors", 0}, {"measured", 0}});
  }));
  // The bound server, with its running job, is moved into the in-process runner.
  auto server = testsupport::run_in_process(std::move(*bound));
  ASSERT_TRUE(server) << server.error();
  auto api = server->client();

  fs::create_directories(dir / "card");
  auto refused = api.post("/api/import", json{{"event_id", *event}, {"path", (dir / "card").string()}});
  // The refusal names the kind of the job that is running.
  EXPECT_EQ(error_of(refused), "Un controllo della qualità è già in corso. Aspetta che finisca.");
  auto running = body_json(api.get("/api/job"));
  EXPECT_EQ(running["kind"], "quality");
  EXPECT_EQ(running["running"], true);

  // Releasing the future ends the quality job. Only after that is an import accepted and run.
  release.set_value();
  auto done = api.wait_for_job();
  EXPECT_EQ(done["kind"], "quality");
  auto started = api.post("/api/import", json{{"event_id", *event}, {"path", (dir / "card").string()}});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(api.wait_for_job()["kind"], "import");
}

// ---- the rider screen

TEST_F(Devserver, RiderStatusWithoutALock) {
  auto answer = api->get("/api/rider");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // With no lock set, the rider status is inactive and event_id is null.
  EXPECT_EQ(answer->body, R"({"active":false,"event_id":null})");
}

class RiderLocked : public Devserver {
 protected:
  // This replaces Devserver::SetUp, so the lock and the studio name are written before the server
  // starts.
  void SetUp() override {
    {
      auto lib = open_library();
      auto locked = lib.create_event("Bloccata", std::nullopt, std::nullopt, false);
      auto other = lib.create_event("Altra", std::nullopt, std::nullopt, false);
      ASSERT_TRUE(locked && other);
      event = *locked;
      ASSERT_TRUE(lib.save_settings(json{{"studio_name", "Foto Rossi"}}));
      // A record as the lock's start writes it: event, salt, 32-byte digest in unpadded Base64url.
      ASSERT_TRUE(lib.set_rider_lock(event + ":0123456789abcdef0123456789abcdef:" + std::string(42, 'A') + "Q"));
    }
    start();
  }
  std::string event;
};

TEST_F(RiderLocked, OnlyTheRiderScreensRequestsAreServed) {
  auto status = api->get("/api/rider");
  ASSERT_TRUE(status);
  // While locked, the status reports the locked event.
  EXPECT_EQ(status->body, R"({"active":true,"event_id":")" + event + R"("})");

  EXPECT_EQ(api->get_without_token("/")->status, 200);
  EXPECT_EQ(api->get_without_token("/favicon.ico")->status, 200);

  auto list = api->get("/api/events");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  // The event list is cut down to the locked event's id and name, and "Altra" is left out.
  EXPECT_EQ(list->body, R"({"events":[{"id":")" + event + R"(","name":"Bloccata"}]})");

  auto card = api->get("/api/studio");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->status, 200);
  EXPECT_EQ(body_json(card)["studio_name"], "Foto Rossi");

  httplib::Client raw("127.0.0.1", server->port());
  const httplib::Headers token{{"X-Vireta-Token", server->token()}};
  struct Case {
    std::string method;
    std::string target;
  };
  // Even an unknown path or a trailing slash gets the rider refusal rather than 404, so the lock
  // is checked before routes are matched.
  const Case refused[] = {
      {"POST", "/api/events"}, {"GET", "/api/job"},      {"GET", "/api/import"},  {"POST", "/api/import"},
      {"GET", "/api/people"},  {"GET", "/api/settings"}, {"GET", "/faces/0a"},    {"POST", "/api/assets"},
      {"PUT", "/api/studio"},  {"GET", "/api/nothing"},  {"GET", "/api/events/"}, {"DELETE", "/api/events"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = raw.send([&] {
      httplib::Request r;
      r.method = c.method;
      r.path = c.target;
      r.headers = token;
      // Non-GET requests again carry a JSON body, so the 403 comes from the lock.
      if (c.method != "GET") r.set_header("Content-Type", "application/json"), r.body = "{}";
      return r;
    }());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, rider_refusal);
  }
  // The refused creation did not happen.
  auto lib = open_library();
  // Both events are still there, and the refused POST /api/events added none.
  EXPECT_EQ(lib.event_overview().value().size(), 2u);
}

}  // namespace
