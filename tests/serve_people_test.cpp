// Faces and people over real HTTP: the face scan job with the stand-in models, the people list
// with tiles and suggestions, links that write numbers onto photos, merges, the refusals, and the
// face scan inside a number reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "faces.h"
#include "fixtures_faces.h"
#include "image.h"
#include "library.h"
#include "support/answers.h"
#include "support/library_rows.h"
#include "support/served_library.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

constexpr std::chrono::seconds job_limit{600};

class People : public testsupport::ServedLibraryTest {
 protected:
  // Nine photos of three coloured faces; the 6th and 7th carry the typed number 7 (only red is
  // on them), the 8th has 7 waiting for review.
  void prepare(bool with_models) {
    ASSERT_TRUE(fixtures::write_face_photos(dir / "photos"));
    auto lib = library();
    auto made = lib.create_event("Gara", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(made);
    event = *made;
    std::vector<std::string> paths{(dir / "photos").string()};
    auto imported = lib.import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {});
    ASSERT_TRUE(imported) << imported.error().display();
    for (int k = 1; k <= 9; ++k) {
      auto id = lib.asset_id_for_path(event, (dir / "photos" / ("face_" + std::to_string(k) + ".jpg")).string());
      ASSERT_TRUE(id && *id);
      photo[k] = **id;
    }
    const std::vector<std::string> seven{"7"};
    for (int k : {6, 7}) ASSERT_TRUE(lib.set_manual_numbers(event, photo[k], seven));
    testsupport::insert_keyed_number(lib, event, photo[8], "7", "7", "review");
    if (with_models) {
      ASSERT_TRUE(fixtures::write_face_models(dir / "models"));
    }
    start_server();
  }

  json run_job(const std::string& route) {
    auto answer = api->post(route, json{{"event_id", event}});
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return api->wait_for_job(job_limit);
  }

  json people() { return body_json(api->get("/api/people?event=" + event)); }

  std::set<std::string> face_numbered_photos() {
    auto lib = library();
    std::set<std::string> out;
    auto read = db::for_each_row(lib.conn(), "SELECT asset_id FROM asset_numbers WHERE origin = 'face'",
                                 [&](const db::Row& row) { out.insert(row.text(0)); });
    EXPECT_TRUE(read);
    return out;
  }

  std::string event;
  std::map<int, std::string> photo;
};

TEST_F(People, ScanListLinkAndMerge) {
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  auto before = people();
  EXPECT_EQ(before, json::parse(R"({"people":[],"pending":9})"));

  auto status = run_job("/api/faces/scan");
  EXPECT_EQ(status["kind"], "faces");
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(status["report"], json::parse(R"({"faces":16,"people_photos":9,"photos":9})"));

  auto listed = people();
  EXPECT_EQ(listed["pending"], 0);
  ASSERT_EQ(listed["people"].size(), 3u) << listed;
  std::vector<int> counts;
  for (const auto& p : listed["people"]) {
    counts.push_back(p["photos"]);
    auto tile = api->get(p["face"].get<std::string>());
    ASSERT_TRUE(tile && tile->status == 200) << p;
    auto decoded =
        image::decode(std::span(reinterpret_cast<const std::uint8_t*>(tile->body.data()), tile->body.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 160u);
    EXPECT_EQ(decoded->height, 160u);
  }
  EXPECT_EQ(counts, (std::vector<int>{9, 5, 2}));
  const auto red = listed["people"][0]["id"].get<std::string>();
  const auto green = listed["people"][1]["id"].get<std::string>();
  const auto blue = listed["people"][2]["id"].get<std::string>();
  EXPECT_EQ(listed["people"][0]["suggestion"], "7");
  EXPECT_EQ(listed["people"][1]["suggestion"], nullptr);

  // Yes: confirmed face numbers on red's photos, not on the locked ones nor the one in review.
  auto linked = api->post("/api/people/link", json{{"person_id", red}, {"grouping_key", "7"}, {"yes", true}});
  ASSERT_TRUE(linked && linked->status == 200) << (linked ? linked->body : "no answer");
  EXPECT_EQ(body_json(linked), json::parse(R"({"ok":true})"));
  EXPECT_EQ(face_numbered_photos(),
            (std::set<std::string>{photo[1], photo[2], photo[3], photo[4], photo[5], photo[9]}));
  auto assets = body_json(api->get("/api/assets?event=" + event));
  for (const auto& a : assets["assets"]) {
    if (a["id"] == photo[1]) {
      EXPECT_EQ(a["numbers"], json::array({"7"})) << a;
    }
  }
  listed = people();
  EXPECT_EQ(listed["people"][0]["grouping_key"], "7");
  EXPECT_EQ(listed["people"][0]["suggestion"], nullptr);

  ASSERT_EQ(api->post("/api/people/name", json{{"person_id", green}, {"name", " Giulia "}})->status, 200);
  ASSERT_EQ(api->post("/api/people/merge", json{{"from", blue}, {"into", green}})->status, 200);
  listed = people();
  ASSERT_EQ(listed["people"].size(), 2u);
  EXPECT_EQ(listed["people"][1]["name"], "Giulia");
  EXPECT_EQ(listed["people"][1]["photos"], 5);
}

TEST_F(People, RefusalsAreTheSentences) {
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  run_job("/api/faces/scan");
  auto listed = people();
  ASSERT_FALSE(listed["people"].empty());
  const auto someone = listed["people"][0]["id"].get<std::string>();
  struct Case {
    std::string route;
    json body;
    std::string error;
  };
  const Case cases[] = {
      {"/api/people/name", json{{"person_id", "nobody"}, {"name", "x"}}, "Persona non trovata."},
      {"/api/people/name", json{{"name", "x"}}, "Manca il campo person_id."},
      {"/api/people/merge", json{{"from", someone}, {"into", someone}},
       "Si possono unire solo due persone diverse dello stesso evento."},
      {"/api/people/link", json{{"person_id", someone}, {"grouping_key", "12345"}, {"yes", true}},
       "«12345» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."},
      {"/api/faces/scan", json{{"event_id", "no-such-event"}}, "Evento non trovato."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(api->post(c.route, c.body)), c.error) << c.route << " " << c.body;
}

TEST_F(People, AScanWithoutModelsFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(prepare(false));
  auto status = run_job("/api/faces/scan");
  ASSERT_TRUE(status["error"].is_string()) << status;
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("Download del riconoscimento volti non riuscito ("))
      << status;
  EXPECT_EQ(people()["pending"], 9);
}

// A reading job re-reads the photos and scans for faces; linked people's numbers come back.
TEST_F(People, AReadingKeepsLinkedNumbersAndCountsPeoplePhotos) {
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  run_job("/api/faces/scan");
  const auto red = people()["people"][0]["id"].get<std::string>();
  ASSERT_EQ(api->post("/api/people/link", json{{"person_id", red}, {"grouping_key", "7"}, {"yes", true}})->status, 200);
  auto numbered = face_numbered_photos();

  // One photo waits for the scan again: the reading scans it and counts it.
  auto rescan_one = [&] {
    auto lib = library();
    ASSERT_TRUE(lib.conn().execute("UPDATE assets SET faces_scanned = 0 WHERE id = ?1", photo[9]));
  };
  ASSERT_NO_FATAL_FAILURE(rescan_one());
  auto status = run_job("/api/analyze");
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(status["report"]["people_photos"], 1) << status;
  // The re-read may drop the 8th photo's reading in review, which then takes the face number too.
  auto kept = [&] { return std::ranges::includes(face_numbered_photos(), numbered); };
  EXPECT_TRUE(kept());

  // Without the models the scan fails inside the reading: null, and the links are written back
  // (here even after the face numbers were lost).
  fs::remove_all(dir / "models");
  ASSERT_NO_FATAL_FAILURE(rescan_one());
  ASSERT_TRUE(library().conn().execute("DELETE FROM asset_numbers WHERE origin = 'face'"));
  status = run_job("/api/analyze");
  EXPECT_EQ(status["error"], nullptr) << status;
  EXPECT_EQ(status["report"]["people_photos"], nullptr) << status;
  EXPECT_TRUE(kept());
}

}  // namespace
