// The face scan of an event with the stand-in models, grouping faces into people, and the
// photographer's edits of people with the numbers they write onto photos.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <system_error>

#include "faces.h"
#include "fixtures.h"
#include "fixtures_faces.h"
#include "ids.h"
#include "library.h"
#include "support/event_library.h"
#include "support/library_rows.h"
#include "support/processes.h"
#include "support/stub_model_hub.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EventLibraryTest;

template <class... Args>
void run(library::Library& lib, std::string_view sql, const Args&... args) {
  auto done = lib.conn().execute(sql, args...);
  ASSERT_TRUE(done) << done.error().display();
}

std::int64_t count(library::Library& lib, const std::string& sql) {
  auto text = db::first_text(lib.conn(), "SELECT CAST((" + sql + ") AS TEXT)");
  EXPECT_TRUE(text && *text) << sql;
  return text && *text ? std::stoll(**text) : -1;
}

class FaceScan : public EventLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    source.base = hub.base();
    models = dir / "models";
  }

  void import_faces() {
    ASSERT_TRUE(fixtures::write_face_photos(dir / "photos"));
    import({(dir / "photos").string()});
  }
  void import(const std::vector<std::string>& paths) {
    auto report = lib->import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {});
    ASSERT_TRUE(report) << report.error().display();
  }
  std::vector<std::string> photo_ids() {
    auto assets = lib->assets(event);
    EXPECT_TRUE(assets);
    std::vector<std::string> out;
    for (const auto& a : *assets) out.push_back(a.id);
    return out;
  }
  Result<faces::ScanReport> scan() {
    progress.clear();
    return faces::scan_event(*lib, event, models, source, [this](std::uint64_t done, std::uint64_t total) {
      progress.push_back({done, total});
    });
  }

  std::vector<std::string> faces_of_a_scan_since_forgotten();

  // Scans in a child process whose models have started their threads and that may start no
  // more, so each photo is opened in its turn; answers what `judge` makes of the report, 2 when
  // the scan threw, or 3 to 5 when the child could not be made so.
  int scan_without_a_thread_to_spare(const faces::ScanProgress& progress,
                                     const std::function<int(const Result<faces::ScanReport>&)>& judge) {
    return testsupport::exit_code_with_tasks(1000, [&] {
      auto own = library::Library::open(lib->db_path());
      if (!own) return 3;
      // The models start the threads they run on once, for good.
      if (!faces::FaceModels::open(models, source.table)) return 4;
      const rlim_t running = testsupport::tasks_of(::getpid());
      const rlimit no_more{running, running};
      if (::setrlimit(RLIMIT_NPROC, &no_more) != 0) return 5;
      try {
        return judge(faces::scan_event(*own, event, models, source, progress));
      } catch (const std::system_error&) {
        return 2;
      }
    });
  }

  testsupport::StubModelHub hub;
  faces::ModelSource source;
  fs::path models;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(FaceScan, ThreeColoursOnNinePhotosBecomeThreePeople) {
  ASSERT_NO_FATAL_FAILURE(import_faces());
  ASSERT_TRUE(fixtures::write_face_models(models));
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (faces::ScanReport{.photos = 9, .faces = 16, .people_photos = 9}));
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 9}));
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{9, 9}));
  EXPECT_TRUE(hub.requests().empty());

  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 3u);
  EXPECT_EQ((*people)[0].photos.size(), 9u);
  EXPECT_EQ((*people)[1].photos.size(), 5u);
  EXPECT_EQ((*people)[2].photos.size(), 2u);
  for (const auto& p : *people) {
    auto tile = image::decode_file(lib->thumbs_dir() / "faces" / (p.face + ".jpg"));
    ASSERT_TRUE(tile) << p.face;
    EXPECT_EQ(tile->width, 160u);
    EXPECT_EQ(tile->height, 160u);
  }
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM faces WHERE length(embedding) = 512 AND person_id IS NOT NULL"), 16);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM assets WHERE faces_scanned = 1 AND scene = 'people'"), 9);
  auto box = db::first_text(lib->conn(), "SELECT box_json FROM faces ORDER BY rowid LIMIT 1");
  ASSERT_TRUE(box && *box);
  EXPECT_EQ(**box, "[128.0,128.0,64.0,64.0]");

  // Nothing left to scan: no models are needed, nothing changes.
  fs::remove_all(models);
  report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, faces::ScanReport{});
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM people"), 3);
}

TEST_F(FaceScan, NothingPendingNeedsNoModelsAndStillGroupsAndLinks) {
  ASSERT_NO_FATAL_FAILURE(testsupport::insert_asset(*lib, event, "a1"));
  run(*lib, "UPDATE assets SET faces_scanned = 1");
  run(*lib,
      "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES ('f1', 'a1', NULL, '[]', 0.9, "
      "x'0000803f')");
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, faces::ScanReport{});
  EXPECT_FALSE(fs::exists(models));
  EXPECT_FALSE(fs::exists(lib->thumbs_dir() / "faces"));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 1);
  auto unknown = faces::scan_event(*lib, "no-such-event", models, source, [](auto, auto) {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::EventNotFound);
}

TEST_F(FaceScan, MissingModelsAreFetchedFromTheHubFirst) {
  ASSERT_NO_FATAL_FAILURE(import_faces());
  // The hub serves stand-ins; the table carries their digests.
  auto detector = fixtures::face_detector_bytes(source.table.detector);
  auto recogniser = fixtures::face_recogniser_bytes(source.table.recogniser);
  testsupport::TempDir written;
  ASSERT_TRUE(fixtures::write_face_models(written.path(), source.table, {.markers = false}));
  for (auto* m : {&source.table.detector, &source.table.recogniser}) {
    auto digest = library::file_sha256(written / m->name);
    ASSERT_TRUE(digest);
    m->sha256 = *digest;
  }
  hub.put(source.table.detector.repo, source.table.detector.name, {std::string(detector.begin(), detector.end())});
  hub.put(source.table.recogniser.repo, source.table.recogniser.name,
          {std::string(recogniser.begin(), recogniser.end())});
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->faces, 16u);
  EXPECT_EQ(hub.file_requests().size(), 2u);
}

TEST_F(FaceScan, AHubThatFailsLeavesEveryPhotoPending) {
  ASSERT_NO_FATAL_FAILURE(import_faces());
  source.base = "http://127.0.0.1:1";
  auto failed = scan();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Download del riconoscimento volti non riuscito ("))
      << failed.error().text();
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(*faces::pending(*lib, event), 9u);
  // A model without its marker counts as missing and is fetched again.
  ASSERT_TRUE(fixtures::write_face_models(models, source.table, {.markers = false}));
  EXPECT_FALSE(scan());
}

TEST_F(FaceScan, UnreadablePhotosAreScannedWithoutFaces) {
  ASSERT_TRUE(fixtures::write_face_models(models));
  fs::create_directories(dir / "bad");
  auto red_face_at = [](std::uint32_t corner) {
    return fixtures::jpeg_bytes({.width = 0,
                                 .height = 0,
                                 .exif = {},
                                 .quality = 90,
                                 .upright = fixtures::face_photo({{fixtures::face_red, corner, corner}})});
  };
  auto good = red_face_at(128);
  ASSERT_TRUE(good);
  // The vanishing photo differs from the good one, so it is a photo of its own, not a copy.
  auto gone = red_face_at(256);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(fixtures::write_bytes(dir / "bad" / "1_good.jpg", *good));
  ASSERT_TRUE(fixtures::write_bytes(dir / "bad" / "2_cut.jpg", fixtures::prefix(*good, good->size() / 3)));
  ASSERT_TRUE(fixtures::write_bytes(dir / "bad" / "3_garbage.jpg", fixtures::garbage_bytes(5000)));
  ASSERT_TRUE(fixtures::write_bytes(dir / "bad" / "4_gone.jpg", *gone));
  auto bomb = fixtures::png_bomb_bytes(20000, 20000);
  ASSERT_TRUE(bomb);
  ASSERT_TRUE(fixtures::write_bytes(dir / "bad" / "5_huge.png", *bomb));
  import({(dir / "bad").string()});
  fs::remove(dir / "bad" / "4_gone.jpg");
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->photos, 5u);
  EXPECT_EQ(report->photos, count(*lib, "SELECT COUNT(*) FROM assets"));
  // Only the good photo shows its face: the cut one does not decode; the gone one has no file,
  // and waits for the next scan.
  EXPECT_EQ(report->people_photos, 1u);
  EXPECT_EQ(report->faces, 1u);
  EXPECT_EQ(report->unreachable, 1u);
  EXPECT_EQ(*faces::pending(*lib, event), 1u);
}

namespace {

// The stored faces as (photo, box, score) lines, in the photos' order.
std::vector<std::string> stored_faces(library::Library& lib) {
  std::vector<std::string> faces;
  auto read = db::for_each_row(
      lib.conn(),
      "SELECT a.rowid || ' ' || f.box_json || ' ' || f.score FROM faces f JOIN assets a ON a.id = f.asset_id "
      "ORDER BY a.rowid, f.box_json",
      [&](const db::Row& row) { faces.push_back(row.text(0)); });
  EXPECT_TRUE(read);
  return faces;
}

}  // namespace

// The faces a scan with every file there stores; the library forgets them and the scan.
std::vector<std::string> FaceScan::faces_of_a_scan_since_forgotten() {
  EXPECT_TRUE(scan());
  auto found = stored_faces(*lib);
  run(*lib, "DELETE FROM faces");
  run(*lib, "DELETE FROM people");
  run(*lib, "UPDATE assets SET faces_scanned = 0");
  return found;
}

// A card taken out before a scan: the photos are counted apart, keep no faces of their thumbnails
// and stay to scan; once the card is back, the next scan finds what a scan with it there finds.
TEST_F(FaceScan, PhotosWhoseCardIsOutAreSearchedOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(import_faces());
  ASSERT_TRUE(fixtures::write_face_models(models));
  const auto all_there = faces_of_a_scan_since_forgotten();
  ASSERT_EQ(all_there.size(), 16u);

  fs::rename(dir / "photos", dir / "taken out");
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (faces::ScanReport{.photos = 9, .unreachable = 9}));
  EXPECT_EQ(*faces::pending(*lib, event), 9u);
  EXPECT_EQ(stored_faces(*lib), std::vector<std::string>{});

  fs::rename(dir / "taken out", dir / "photos");
  report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (faces::ScanReport{.photos = 9, .faces = 16, .people_photos = 9}));
  EXPECT_EQ(stored_faces(*lib), all_there);
}

// A card taken out between a photo's lookup and its decoding: that photo too waits for the next
// scan. Each photo is opened in its turn (no thread to spare), so the moment is exact: the card
// goes once the first photo is stored, after the second was looked up.
TEST_F(FaceScan, APhotoWhoseCardGoesBeforeItIsDecodedIsSearchedOnceItIsBack) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  ASSERT_NO_FATAL_FAILURE(import_faces());
  ASSERT_TRUE(fixtures::write_face_models(models));
  const auto all_there = faces_of_a_scan_since_forgotten();

  const auto card_out_after_the_first = [&](std::uint64_t done, std::uint64_t) {
    if (done == 1) fs::rename(dir / "photos", dir / "taken out");
  };
  const int code = scan_without_a_thread_to_spare(card_out_after_the_first, [](const auto& report) {
    return report && report->unreachable == 8 && report->people_photos == 1 ? 0 : 1;
  });
  ASSERT_EQ(code, 0) << "1: another report; 2: the scan threw; 3: no library; 4, 5: no models, no limit";
  EXPECT_EQ(*faces::pending(*lib, event), 8u);

  fs::rename(dir / "taken out", dir / "photos");
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->photos, 8u);
  EXPECT_EQ(stored_faces(*lib), all_there);
}

// A RAW photo whose kept reading copy was cut short (a power cut while it was written): the scan
// makes the copy again and searches the photo. With the RAW gone as well, the copy is no longer the
// photo as it can be reached: the photo waits, counted apart, and is searched once its card is back.
TEST_F(FaceScan, ARawWhoseKeptCopyIsCutShortIsSearchedOnACopyMadeAgain) {
  ASSERT_TRUE(fixtures::write_face_models(models));
  fs::create_directories(dir / "photos");
  const fixtures::FakeRawSpec raw{{{1280, 960}}, {}, fixtures::face_photo({{fixtures::face_red, 128, 128}})};
  ASSERT_TRUE(fixtures::write_fake_raw(dir / "photos" / "IMG_1.CR2", raw));
  import({(dir / "photos").string()});
  const auto id = photo_ids().at(0);
  auto made = lib->readable_image(id, library::ImageUse::FindFaces);
  ASSERT_TRUE(made) << made.error().display();
  auto whole = fixtures::read_bytes(*made);
  ASSERT_TRUE(whole);
  const auto cut_copy = [&] { return fixtures::write_bytes(*made, fixtures::prefix(*whole, whole->size() / 3)); };
  const faces::ScanReport searched{.photos = 1, .faces = 1, .people_photos = 1};

  ASSERT_TRUE(cut_copy());
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, searched);
  EXPECT_EQ(fixtures::read_bytes(*made), whole);

  run(*lib, "DELETE FROM faces");
  run(*lib, "UPDATE assets SET faces_scanned = 0");
  ASSERT_TRUE(cut_copy());
  fs::rename(dir / "photos", dir / "taken out");
  report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (faces::ScanReport{.photos = 1, .unreachable = 1}));
  EXPECT_EQ(*faces::pending(*lib, event), 1u);

  fs::rename(dir / "taken out", dir / "photos");
  report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, searched);
}

// A photo whose image the computer could not give (its reading copy could not be written, as on a
// full disk) is not marked scanned: the next scan searches it.
TEST_F(FaceScan, APhotoTheComputerFailedToOpenIsSearchedAtTheNextScan) {
  ASSERT_TRUE(fixtures::write_face_models(models));
  fs::create_directories(dir / "photos");
  ASSERT_TRUE(fixtures::write_fake_raw(dir / "photos" / "IMG_1.CR2", fixtures::FakeRawSpec{{{1616, 1080}}, {}}));
  import({(dir / "photos").string()});
  // A folder where not even root may create a file.
  fs::create_symlink("/sys", lib->thumbs_dir() / "analysis");
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*faces::pending(*lib, event), 1u);

  fs::remove(lib->thumbs_dir() / "analysis");
  report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->photos, 1u);
  EXPECT_EQ(*faces::pending(*lib, event), 0u);
}

// A computer that refuses the scan the thread that opens the next photo ahead (a user's limit on
// threads, reached once the models have their own) only slows it: each photo is opened in its turn,
// and the scan finds what it finds with one.
TEST_F(FaceScan, WithoutAThreadToSpareEachPhotoIsOpenedInItsTurn) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  ASSERT_NO_FATAL_FAILURE(import_faces());
  ASSERT_TRUE(fixtures::write_face_models(models));
  const int code = scan_without_a_thread_to_spare(
      [](std::uint64_t, std::uint64_t) {},
      [](const auto& report) {
        return report && *report == faces::ScanReport{.photos = 9, .faces = 16, .people_photos = 9} ? 0 : 1;
      });
  EXPECT_EQ(code, 0) << "1: another report; 2: the scan threw; 3: no library; 4, 5: no models, no limit";
}

TEST_F(FaceScan, AFailureMidScanKeepsCommittedPhotosAndGroupsNothing) {
  ASSERT_NO_FATAL_FAILURE(import_faces());
  ASSERT_TRUE(fixtures::write_face_models(models));
  auto ids = photo_ids();
  ASSERT_EQ(ids.size(), 9u);
  // The third photo's face rows cannot be stored (a trigger takes no parameters: the id is inline).
  run(*lib, "CREATE TRIGGER refuse BEFORE INSERT ON faces WHEN NEW.asset_id = '" + ids[2] +
                "' BEGIN SELECT RAISE(ABORT, 'disk'); END");
  ASSERT_FALSE(scan());
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM assets WHERE faces_scanned = 1"), 2);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 0);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM people"), 0);

  // The next scan completes the rest into the same people as a scan in one go.
  run(*lib, "DROP TRIGGER refuse");
  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->photos, 7u);
  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 3u);
  EXPECT_EQ((*people)[0].photos.size(), 9u);
}

// A scan killed after its third photo (in a child process, by itself, so the moment is exact).
TEST_F(FaceScan, AKilledScanKeepsWhatItCommittedAndTheNextCompletesIt) {
  ASSERT_NO_FATAL_FAILURE(import_faces());
  ASSERT_TRUE(fixtures::write_face_models(models));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = library::Library::open(dir / "library.sqlite");
    if (own) {
      (void)faces::scan_event(*own, event, models, source, [](std::uint64_t done, std::uint64_t) {
        if (done == 3) ::raise(SIGKILL);
      });
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM assets WHERE faces_scanned = 1"), 3);
  EXPECT_EQ(*faces::pending(*lib, event), 6u);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM faces f JOIN assets a ON a.id = f.asset_id WHERE a.faces_scanned = 0"),
            0);
  std::vector<std::string> stored;
  auto read =
      db::for_each_row(lib->conn(), "SELECT id FROM faces", [&](const db::Row& row) { stored.push_back(row.text(0)); });
  ASSERT_TRUE(read);
  EXPECT_EQ(stored.size(), 3u + 3u + 2u);  // red on all three, green on all three, blue on the first two
  for (const auto& id : stored) EXPECT_TRUE(image::decode_file(lib->thumbs_dir() / "faces" / (id + ".jpg"))) << id;

  auto report = scan();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->photos, 6u);
  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 3u);
  EXPECT_EQ((*people)[0].photos.size(), 9u);
  EXPECT_EQ((*people)[1].photos.size(), 5u);
  EXPECT_EQ((*people)[2].photos.size(), 2u);
}

// ---- grouping

faces::Embedding unit(float x, float y) { return {x, y}; }

TEST(FaceGrouping, ClosestJoinsAtThreshold) {
  std::vector<faces::Centroid> entries = {{"a", {1, 0}, 1}, {"b", {0, 1}, 1}, {"c", {}, 1}};
  struct Case {
    const char* what;
    faces::Embedding e;
    std::set<std::size_t> excluded;
    std::optional<std::size_t> chosen;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"0.45 joins", unit(0.45f, 0), {}, 0},
      {"0.4499999 does not", unit(0.4499999f, 0), {}, std::nullopt},
      {"a tie goes to the later entry", unit(0.6f, 0.6f), {}, 1},
      {"an excluded entry is skipped", unit(0.9f, 0.5f), {0}, 1},
      {"NaN never", unit(nan, 0), {}, std::nullopt},
      {"empty never", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto won = faces::closest(c.e, entries, c.excluded);
    EXPECT_EQ(won ? std::optional<std::size_t>(won->first) : std::nullopt, c.chosen) << c.what;
  }
}

class Grouping : public EventLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    for (auto* a : {"a1", "a2", "a3"}) ASSERT_NO_FATAL_FAILURE(testsupport::insert_asset(*lib, event, a));
  }
  void face(const std::string& id, const std::string& asset, const faces::Embedding& e,
            std::optional<std::string> person = std::nullopt) {
    auto blob = faces::to_blob(e);
    run(*lib,
        "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, ?3, '[]', 0.9, ?4)",
        id, asset, person, db::Blob{blob});
  }
  std::string person_of(const std::string& face) {
    auto p = db::first_text(lib->conn(), "SELECT person_id FROM faces WHERE id = ?1", face);
    EXPECT_TRUE(p && *p) << face;
    return p && *p ? **p : std::string();
  }
};

TEST_F(Grouping, FacesOfOnePhotoNeverShareAPerson) {
  face("f1", "a1", unit(1, 0));
  face("f2", "a1", unit(1, 0));
  face("f3", "a2", unit(1, 0));
  face("f4", "a3", unit(0, 1));
  ASSERT_TRUE(faces::group_faces(*lib, event));
  EXPECT_NE(person_of("f1"), person_of("f2"));
  EXPECT_EQ(person_of("f3"), person_of("f2"));  // the later entry wins the tie
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM people"), 3);
  // A second run adds nothing.
  ASSERT_TRUE(faces::group_faces(*lib, event));
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM people"), 3);
}

TEST_F(Grouping, ExistingPeopleAttractNewFaces) {
  run(*lib, "INSERT INTO people (id, event_id, created_at) VALUES ('p1', ?1, 'then')", event);
  face("f1", "a1", unit(1, 0), "p1");
  // In import order: f3 just misses p1 and starts a person of its own; f2, far from f3, joins p1.
  face("f3", "a2", unit(0.4499999f, 0.893f));
  face("f2", "a3", unit(0.45f, -0.893f));
  ASSERT_TRUE(faces::group_faces(*lib, event));
  EXPECT_EQ(person_of("f2"), "p1");
  EXPECT_NE(person_of("f3"), "p1");
}

TEST_F(Grouping, AFailureMidRunLeavesNothing) {
  face("f1", "a1", unit(1, 0));
  face("f2", "a2", unit(0, 1));
  face("f3", "a3", unit(-1, 0));
  run(*lib,
      "CREATE TRIGGER refuse BEFORE INSERT ON people WHEN (SELECT COUNT(*) FROM people) >= 2 "
      "BEGIN SELECT RAISE(ABORT, 'full'); END");
  ASSERT_FALSE(faces::group_faces(*lib, event));
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM people"), 0);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 0);
}

// ---- person edits and face numbers

class PersonEdits : public EventLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    for (auto* a : {"a1", "a2", "a3", "a4"}) ASSERT_NO_FATAL_FAILURE(testsupport::insert_asset(*lib, event, a));
    run(*lib, "INSERT INTO people (id, event_id, created_at) VALUES ('A', ?1, 'then'), ('B', ?1, 'then')", event);
    int n = 0;
    for (auto [person, asset] : {std::pair{"A", "a1"}, {"A", "a2"}, {"A", "a3"}, {"A", "a4"}, {"B", "a4"}})
      run(*lib,
          "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, ?3, '[]', 0.9, x'')",
          "f" + std::to_string(++n), std::string(asset), std::string(person));
  }
  std::vector<std::string> face_numbers() {
    std::vector<std::string> out;
    auto read = db::for_each_row(
        lib->conn(),
        "SELECT asset_id || ':' || display_number FROM asset_numbers WHERE origin = 'face' ORDER BY asset_id",
        [&](const db::Row& row) { out.push_back(row.text(0)); });
    EXPECT_TRUE(read);
    return out;
  }
  std::optional<std::string> column(const std::string& col, const std::string& person) {
    std::optional<std::string> value;
    auto read = db::for_each_row(
        lib->conn(), "SELECT " + col + " FROM people WHERE id = ?1",
        [&](const db::Row& row) { value = row.opt_text(0); }, person);
    EXPECT_TRUE(read);
    return value;
  }
};

TEST_F(PersonEdits, RenameTrimsAndClears) {
  ASSERT_TRUE(faces::rename(*lib, "A", "  Anna \u00a0"));
  EXPECT_EQ(column("name", "A"), "Anna");
  ASSERT_TRUE(faces::rename(*lib, "A", "   "));
  EXPECT_EQ(column("name", "A"), std::nullopt);
  auto missing = faces::rename(*lib, "nobody", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Persona non trovata.");
}

TEST_F(PersonEdits, ALinkWritesFaceNumbersExceptOnLockedOrReviewedPhotos) {
  testsupport::insert_keyed_number(*lib, event, "a1", "7", "7", "confirmed", "manual");
  testsupport::insert_keyed_number(*lib, event, "a2", "7", "7", "review", "auto_local");
  run(*lib, "UPDATE assets SET manual_lock = 1 WHERE id = 'a3'");
  ASSERT_TRUE(faces::answer_link(*lib, "A", "7", true));
  EXPECT_EQ(column("grouping_key", "A"), "7");
  EXPECT_EQ(face_numbers(), (std::vector<std::string>{"a4:7"}));
  EXPECT_EQ(count(*lib,
                  "SELECT COUNT(*) FROM asset_numbers WHERE origin = 'face' AND state = 'confirmed' AND "
                  "locked_manual = 0 AND result_id IS NULL"),
            1);

  // Another number replaces the link and its face numbers; one nobody carries shows its key.
  ASSERT_TRUE(faces::answer_link(*lib, "A", "0012", true));
  EXPECT_EQ(face_numbers(), (std::vector<std::string>{"a1:0012", "a2:0012", "a4:0012"}));

  auto invalid = faces::answer_link(*lib, "A", "12345", true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), error::Kind::InvalidNumber);
  EXPECT_EQ(column("grouping_key", "A"), "0012");
}

TEST_F(PersonEdits, RejectingAddsTheNumberAsSent) {
  ASSERT_TRUE(faces::answer_link(*lib, "A", "7", false));
  ASSERT_TRUE(faces::answer_link(*lib, "A", "7", false));
  EXPECT_EQ(column("rejected_keys", "A"), "7,7,");
  EXPECT_EQ(column("grouping_key", "A"), std::nullopt);
  EXPECT_EQ(faces::answer_link(*lib, "nobody", "7", false).error().text(), "Persona non trovata.");
}

TEST_F(PersonEdits, MergeMovesFacesAndKeepsTheKeptPersonsOwn) {
  ASSERT_TRUE(faces::rename(*lib, "A", "Anna"));
  run(*lib, "UPDATE people SET grouping_key = '5' WHERE id = 'B'");
  ASSERT_TRUE(faces::merge(*lib, "A", "B"));
  EXPECT_EQ(column("name", "B"), "Anna");
  EXPECT_EQ(column("grouping_key", "B"), "5");
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM people WHERE id = 'A'"), 0);
  EXPECT_EQ(count(*lib, "SELECT COUNT(*) FROM faces WHERE person_id = 'B'"), 5);
  EXPECT_EQ(face_numbers(), (std::vector<std::string>{"a1:5", "a2:5", "a3:5", "a4:5"}));
  auto people = faces::people(*lib, event);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ(people->front().photos.size(), 4u);  // two faces on a4 count once

  const std::string refused = "Si possono unire solo due persone diverse dello stesso evento.";
  EXPECT_EQ(faces::merge(*lib, "B", "B").error().text(), refused);
  auto other = make_event(false);
  run(*lib, "INSERT INTO people (id, event_id, created_at) VALUES ('C', ?1, 'then')", other);
  EXPECT_EQ(faces::merge(*lib, "B", "C").error().text(), refused);
  EXPECT_EQ(faces::merge(*lib, "A", "B").error().text(), "Persona non trovata.");
  EXPECT_EQ(faces::merge(*lib, "B", "A").error().text(), "Persona non trovata.");
}

}  // namespace
