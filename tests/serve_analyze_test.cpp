// The number-reading job over real HTTP: photos with race plates imported into the real server,
// read with the real OCR program, the job's report, the photos' statuses afterwards, the only-new
// choice of photos, refused starts, and curation writes answered while a reading runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faces.h"
#include "fixtures.h"
#include "fixtures_plates.h"
#include "library.h"
#include "serve.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/event_library.h"
#include "support/fake_program.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

// The OCR program is slow on a busy machine; a reading is given time enough to end.
constexpr std::chrono::seconds reading_limit{600};

const std::string already_reading = "Una lettura dei numeri è già in corso. Aspetta che finisca.";

class Reading : public testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
    auto made = body_json(api->post("/api/events", json{{"name", "Gara"}}));
    ASSERT_TRUE(made.contains("id")) << made;
    event = made["id"];
  }

  // Writes plate photos (and a file that is no picture, when asked) into a new folder and imports it.
  void import_photos(const std::string& folder, std::vector<std::uint32_t> seeds, bool with_garbage = false) {
    const auto at = dir / folder;
    fs::create_directories(at);
    for (auto seed : seeds) {
      auto spec = fixtures::readable_plate_photo();
      spec.seed = seed;  // every seed gives a different file
      auto jpeg = fixtures::plate_photo_jpeg(spec);
      ASSERT_TRUE(jpeg) << jpeg.error().display();
      ASSERT_TRUE(fixtures::write_bytes(at / ("plate-" + std::to_string(seed) + ".jpg"), *jpeg));
    }
    if (with_garbage) std::ofstream(at / "broken.jpg", std::ios::binary) << "not a picture at all";
    auto answer = api->post("/api/import", json{{"event_id", event}, {"path", at.string()}});
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    auto status = api->wait_for_job(reading_limit);
    ASSERT_EQ(status["error"], nullptr) << status;
  }

  // Starts a reading and waits for its end; the final job status.
  json read_to_end(const json& body) {
    auto answer = api->post("/api/analyze", body);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    auto status = api->wait_for_job(reading_limit);
    EXPECT_EQ(status["kind"], "analyze") << status;
    EXPECT_EQ(status["error"], nullptr) << status;
    return status;
  }

  // Starts the server again on the same library: it finds its OCR program, when it starts one,
  // through the PATH it was started with. A user given runs it.
  void restart_server(std::optional<testsupport::RunAs> user = std::nullopt) {
    api.reset();
    server.reset();  // SIGKILL
    auto started = testsupport::DevServer::start(dir.path(), "127.0.0.1", std::nullopt, user);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }

  // The event's photos by file name.
  std::map<std::string, json> photos() {
    auto listing = body_json(api->get("/api/assets?event=" + event));
    std::map<std::string, json> by_name;
    for (const auto& photo : listing["assets"]) by_name[photo["filename"]] = photo;
    return by_name;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
  std::string event;
};

TEST_F(Reading, ReportsTheReadingAndThePhotosShowIt) {
  import_photos("in", {1, 2}, true);

  auto started = body_json(api->post("/api/analyze", json{{"event_id", event}}));
  EXPECT_EQ(started["kind"], "analyze");
  EXPECT_EQ(started["running"], true);
  auto status = api->wait_for_job(reading_limit);
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(status["done"], 3);
  EXPECT_EQ(status["total"], 3);
  // No face models in this data folder: the face scan fails and only its count is null.
  EXPECT_EQ(status["report"], json::parse(R"({"cloud_pending":0,"counts":{"CONFIRMED":2},"errors":1,"offline":2,)"
                                          R"("online":0,"people_photos":null,"reader":"basic","stopped":null,)"
                                          R"("unreachable":0})"));

  auto listed = photos();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["broken.jpg"]["status"], "ERROR");
  for (const auto* name : {"plate-1.jpg", "plate-2.jpg"}) {
    EXPECT_EQ(listed[name]["status"], "CONFIRMED") << name;
    EXPECT_EQ(listed[name]["numbers"], json::array({"46"})) << name;
    EXPECT_EQ(listed[name]["engine"], "tesseract") << name;
  }
}

TEST_F(Reading, OnlyNewSkipsLockedAndReadPhotosWhenItIsTrue) {
  import_photos("first", {1, 2});
  read_to_end(json{{"event_id", event}});
  std::string locked;
  {
    auto lib = library::Library::open(dir / "library.sqlite");
    ASSERT_TRUE(lib) << lib.error().display();
    locked = photos()["plate-1.jpg"]["id"];
    std::vector<std::string> typed{"7"};
    ASSERT_TRUE(lib->set_manual_numbers(event, locked, typed));
  }
  import_photos("second", {3});
  // A hidden photo not read yet is still new.
  const std::string fresh = photos()["plate-3.jpg"]["id"];
  auto hidden = api->post("/api/photos/hide", json{{"event_id", event}, {"asset_ids", {fresh}}, {"hidden", true}});
  ASSERT_TRUE(hidden && hidden->status == 200);

  struct Case {
    json only_new;
    std::uint64_t total;
    json counts;
  };
  const Case cases[] = {
      {true, 1, {{"CONFIRMED", 1}}},
      // Only the JSON value true asks for new photos: everything is read again, the locked photo counted apart.
      {"true", 3, {{"CONFIRMED", 2}, {"manual_lock", 1}}},
  };
  for (const auto& c : cases) {
    auto status = read_to_end(json{{"event_id", event}, {"only_new", c.only_new}});
    EXPECT_EQ(status["total"], c.total) << c.only_new;
    EXPECT_EQ(status["report"]["counts"], c.counts) << c.only_new;
    EXPECT_EQ(status["report"]["offline"], c.total - (c.counts.contains("manual_lock") ? 1 : 0)) << c.only_new;
  }
  auto listed = photos();
  EXPECT_EQ(listed["plate-1.jpg"]["numbers"], json::array({"7"}));
  EXPECT_EQ(listed["plate-3.jpg"]["numbers"], json::array({"46"}));
}

TEST_F(Reading, StartsWithoutAKnownEventAreRefused) {
  EXPECT_EQ(error_of(api->post("/api/analyze", json{{"event_id", "no-such-event"}})), "Evento non trovato.");
  EXPECT_EQ(error_of(api->post("/api/analyze", json::object())), "Scegli o crea un evento.");
  EXPECT_EQ(body_json(api->get("/api/job"))["kind"], "");
}

TEST_F(Reading, AnEventWithoutPhotosReadsNothingAndScansNothing) {
  auto status = read_to_end(json{{"event_id", event}});
  EXPECT_EQ(status["total"], 0);
  const auto& report = status["report"];
  EXPECT_EQ(report["counts"], json::object());
  EXPECT_EQ(report["errors"], 0);
  EXPECT_EQ(report["offline"], 0);
  // With no photo waiting, the face scan needs no models and succeeds.
  EXPECT_EQ(report["people_photos"], 0);
}

// Writes on the server's connection wait for the job's write transactions instead of failing,
// and no reading is lost to them.
TEST_F(Reading, CurationWritesWhileReadingAreAnsweredAndLoseNothing) {
  const std::vector<std::uint32_t> seeds = {1, 2, 3, 4, 5, 6};
  import_photos("in", seeds);
  std::vector<std::string> ids;
  for (const auto& [name, photo] : photos()) ids.push_back(photo["id"]);
  ASSERT_EQ(ids.size(), seeds.size());

  auto started = api->post("/api/analyze", json{{"event_id", event}});
  ASSERT_TRUE(started && started->status == 200);
  EXPECT_EQ(error_of(api->post("/api/analyze", json{{"event_id", event}})), already_reading);

  for (int i = 0; i < 50; ++i) {
    // Each photo is renamed, hidden, renamed again and shown again, in turn.
    const auto& id = ids[static_cast<std::size_t>(i / 4) % ids.size()];
    auto answer =
        i % 2 == 0
            ? api->post("/api/photos/rename", json{{"asset_id", id}, {"name", "Foto " + std::to_string(i)}})
            : api->post("/api/photos/hide",
                        json{{"event_id", event}, {"asset_ids", {id}}, {"hidden", i % 4 == 1}, {"reason", "prova"}});
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200) << i << " " << answer->body;
  }
  // The writes are only a test of anything while the reading still runs.
  EXPECT_EQ(body_json(api->get("/api/job"))["running"], true);

  auto status = api->wait_for_job(reading_limit);
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(status["report"]["errors"], 0);
  EXPECT_EQ(status["report"]["counts"], json({{"CONFIRMED", seeds.size()}}));
  for (const auto& [name, photo] : photos()) {
    EXPECT_EQ(photo["numbers"], json::array({"46"})) << name;
    EXPECT_NE(photo["display_name"], nullptr) << name;
  }
}

}  // namespace

// A broken OCR program ends the reading with its sentence and takes no photo's numbers.
TEST_F(Reading, BrokenOcrProgramEndsTheJobAndEveryPhotoKeepsItsNumbers) {
  import_photos("in", {1, 2});
  read_to_end(json{{"event_id", event}});
  const json before = body_json(api->get("/api/assets?event=" + event));
  ASSERT_EQ(photos()["plate-1.jpg"]["numbers"], json::array({"46"}));

  testsupport::TempDir nowhere;
  const struct {
    const char* name;
    std::optional<std::string> version_check;  // none: no program on PATH at all
    std::string error;                         // the job's error, or how it starts
    bool real_without_language = false;        // the real program, with an empty data folder
  } cases[] = {
      {"missing", std::nullopt,
       "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato."},
      {"failing --version", "exit 1", "Tesseract non ha risposto. Nessun numero è stato assegnato."},
      {"without its language data", std::nullopt,
       "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Error opening data file", true},
  };
  for (const auto& c : cases) {
    std::optional<testsupport::FakeProgram> fake;
    std::optional<testsupport::ScopedEnv> env;
    if (c.real_without_language) {
      env.emplace("TESSDATA_PREFIX", nowhere.path().c_str());
    } else if (c.version_check) {
      fake.emplace("tesseract", *c.version_check + "\n");
    } else {
      env.emplace("PATH", nowhere.path().c_str());
    }
    ASSERT_NO_FATAL_FAILURE(restart_server()) << c.name;

    auto answer = api->post("/api/analyze", json{{"event_id", event}});
    ASSERT_TRUE(answer && answer->status == 200) << c.name;
    auto status = api->wait_for_job(reading_limit);
    if (c.real_without_language) {
      EXPECT_TRUE(status["error"].is_string() && status["error"].get<std::string>().starts_with(c.error))
          << c.name << status;
    } else {
      EXPECT_EQ(status["error"], c.error) << c.name << status;
    }
    EXPECT_EQ(body_json(api->get("/api/assets?event=" + event)), before) << c.name;
  }
}

// A computer that refuses the reading its threads (a user's limit on processes and threads) ends
// it at once with the system's words and takes no photo's numbers, and the next job starts: threads
// left waiting would hold the reading, and every job after it, for ever.
TEST_F(Reading, AReadingTheComputerRefusesThreadsEndsWithTheSystemsWords) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  const uid_t user = testsupport::user_of_its_own();
  ASSERT_NO_FATAL_FAILURE(restart_server(testsupport::RunAs{user}));
  // Room for a job's thread and one more: the import goes on with what it is given, while the
  // reading asks for a few threads on every core.
  const unsigned idle = testsupport::tasks_of(server->pid());
  ASSERT_NO_FATAL_FAILURE(restart_server(testsupport::RunAs{user, idle + 2}));
  import_photos("in", {1, 2, 3, 4});
  const json before = body_json(api->get("/api/assets?event=" + event));

  auto answer = api->post("/api/analyze", json{{"event_id", event}});
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  const auto status = api->wait_for_job(std::chrono::seconds(120));
  ASSERT_FALSE(status.is_null()) << "the reading never ended";
  EXPECT_EQ(status["error"], "Il computer non ha potuto continuare il lavoro: Resource temporarily unavailable")
      << status;
  EXPECT_EQ(body_json(api->get("/api/assets?event=" + event)), before);

  import_photos("more", {5});
  EXPECT_EQ(photos().size(), 5u);
}

// A failure of the computer takes no photo's numbers. The real program, behind a wrapper that
// passes it the job's check: each run on a photo is killed once it took the photo, as the system
// does when memory runs out, and the job goes on and counts the photos left; or the program breaks
// once it took a photo, and, checked again, ends the job with what it says.
TEST_F(Reading, AFailureOfTheComputerTakesNoPhotosNumbers) {
  import_photos("in", {1, 2});
  read_to_end(json{{"event_id", event}});
  const json before = body_json(api->get("/api/assets?event=" + event));
  ASSERT_EQ(photos()["plate-1.jpg"]["numbers"], json::array({"46"}));

  const std::string broken = (dir / "broken").string();
  const struct {
    const char* name;
    std::string on_a_photo;  // what a run on a photo's file does once it took it
    json error;
  } cases[] = {
      {"killed", "kill -s KILL $$", nullptr},
      {"broken", "touch '" + broken + "'",
       "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Failed loading language 'eng' (stato di "
       "uscita 1)"},
  };
  for (const auto& c : cases) {
    const testsupport::FakeProgram ocr(
        "tesseract",
        "case \"$1\" in --version) exec /usr/bin/tesseract \"$@\";; stdin) ;; *) cat \"$1\" > /dev/null; " +
            c.on_a_photo +
            ";; esac\n"
            "if [ -e '" +
            broken +
            "' ]; then cat > /dev/null; echo \"Failed loading language 'eng'\" >&2; exit 1; fi\n"
            "exec /usr/bin/tesseract \"$@\"\n");
    ASSERT_NO_FATAL_FAILURE(restart_server()) << c.name;

    auto answer = api->post("/api/analyze", json{{"event_id", event}});
    ASSERT_TRUE(answer && answer->status == 200) << c.name;
    auto status = api->wait_for_job(reading_limit);
    EXPECT_EQ(status["error"], c.error) << c.name << status;
    if (c.error.is_null()) {
      EXPECT_EQ(status["report"]["errors"], 2) << c.name << status;
    }
    EXPECT_EQ(body_json(api->get("/api/assets?event=" + event)), before) << c.name;
  }
}

// The server killed in the middle of a reading leaves each photo with one whole reading, old or
// new, and the next reading completes.
TEST_F(Reading, KilledMidReadingEveryPhotoKeepsAWholeReading) {
  const std::vector<std::uint32_t> seeds = {1, 2, 3, 4, 5};
  import_photos("in", seeds);
  auto answer = api->post("/api/analyze", json{{"event_id", event}});
  ASSERT_TRUE(answer && answer->status == 200);
  for (int i = 0; i < 6000; ++i) {  // up to ten minutes for the first photo
    auto job = body_json(api->get("/api/job"));
    if (job["done"].get<int>() >= 1 || job["running"] != true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  api.reset();
  server.reset();  // SIGKILL

  {
    auto lib = library::Library::open(dir / "library.sqlite");
    ASSERT_TRUE(lib) << lib.error().display();
    auto check = lib->conn().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->next());
    EXPECT_EQ(check->row().text(0), "ok");
    // Every number comes from its photo's latest reading, with its observation beside it.
    auto stray = lib->conn().prepare(
        "SELECT COUNT(*) FROM asset_numbers n WHERE n.result_id IS NOT (SELECT r.id FROM recognition_results r "
        "WHERE r.asset_id = n.asset_id ORDER BY r.rowid DESC LIMIT 1) OR NOT EXISTS (SELECT 1 FROM "
        "number_observations o WHERE o.result_id = n.result_id AND o.raw_text = n.display_number)");
    ASSERT_TRUE(stray && stray->next());
    EXPECT_EQ(stray->row().i64(0), 0);
  }

  ASSERT_NO_FATAL_FAILURE(restart_server());
  auto status = read_to_end(json{{"event_id", event}});
  EXPECT_EQ(status["done"], seeds.size());
  EXPECT_EQ(status["report"]["errors"], 0);
  EXPECT_EQ(status["report"]["offline"], seeds.size());
}

namespace {

class FailingReading : public testsupport::EventLibraryTest {};

// A reading replaces a photo's own number rows, the number its person's link wrote included: a
// job that fails after storing photos still writes the linked numbers back.
TEST_F(FailingReading, PhotosOfALinkedPersonKeepTheirNumber) {
  const fs::path gone = dir / "gone";
  // The wrapper's program goes once two photos are stored, while the third one is being read.
  testsupport::FakeProgram ocr("tesseract",
                               "if [ \"$1\" = --version ]; then echo 'tesseract 9-fake'; exit 0; fi\n"
                               "case \"$1 $6\" in *late*' 6') i=0; until [ -e '" +
                                   gone.string() +
                                   "' ] || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done; exit 127;; esac\n"
                                   "if [ \"$1\" = stdin ]; then cat > /dev/null; exit 0; fi\n"
                                   "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop"
                                   "\\twidth\\theight\\tconf\\ttext\\n'\n");
  const fs::path folder = dir / "photos";
  fs::create_directories(folder);
  std::vector<std::string> ids;
  std::uint8_t grey = 40;
  for (const auto* name : {"a.png", "b.png", "late-c.png"}) {
    fixtures::PngSpec spec;
    spec.upright = image::Image{64, 48, 3, std::vector<std::uint8_t>(64 * 48 * 3, grey++)};
    ASSERT_TRUE(fixtures::write_png(folder / name, spec));
    std::vector<std::string> paths{(folder / name).string()};
    ASSERT_TRUE(lib->import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {}));
    auto id = lib->asset_id_for_path(event, (folder / name).string());
    ASSERT_TRUE(id && *id) << name;
    ids.push_back(**id);
  }
  auto person = lib->conn().execute("INSERT INTO people (id, event_id, created_at) VALUES ('A', ?1, 'then')", event);
  ASSERT_TRUE(person);
  for (const auto& id : ids) {
    auto face = lib->conn().execute(
        "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?1, 'A', '[]', 0.9, x'')",
        id);
    ASSERT_TRUE(face);
  }
  ASSERT_TRUE(faces::answer_link(*lib, "A", "7", true));
  for (const auto& id : ids) ASSERT_EQ(*lib->confirmed_numbers(id), std::vector<std::string>{"7"}) << id;

  auto job = serve::analyze_work(event, dir / "library.sqlite", false, faces::ModelSource{"http://127.0.0.1:9"});
  auto report = job(*lib, [&](std::uint64_t done, std::uint64_t) {
    if (done == 2) std::ofstream(gone) << "";
  });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "Tesseract non è partito: No such file or directory");
  // The first two were read again, the third was not; each carries its person's number.
  for (const auto& id : ids) {
    auto latest = lib->latest_recognition(id);
    ASSERT_TRUE(latest) << latest.error().display();
    EXPECT_EQ(latest->has_value(), id != ids.back()) << id;
    EXPECT_EQ(*lib->confirmed_numbers(id), std::vector<std::string>{"7"}) << id;
  }
}

}  // namespace
