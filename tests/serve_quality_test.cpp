// The quality check as a job and the clean-up suggestions over real HTTP, on an event of real
// photographs beside plainly poor frames; and the job's body run directly for its progress and
// its bad files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "fixtures_quality.h"
#include "library.h"
#include "serve.h"
#include "support/answers.h"
#include "support/event_library.h"
#include "support/library_rows.h"
#include "support/served_library.h"

namespace {

using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

// The event's photo ids by file name.
std::map<std::string, std::string> ids_by_name(library::Library& lib, const std::string& event) {
  // Maps each file name to its asset id. Every asset is expected to have exactly one file; an
  // asset whose file list fails or is empty is left out, so the map's size can be checked against
  // the fixture count.
  std::map<std::string, std::string> ids;
  auto photos = lib.assets(event);
  EXPECT_TRUE(photos);
  // An empty vector stands in when the listing fails, so the loop still runs and the EXPECT above
  // records the failure.
  for (const auto& photo : photos.value_or(std::vector<library::AssetRecord>{})) {
    auto files = lib.files_for(photo.id);
    EXPECT_TRUE(files && files->size() == 1);
    // Keyed by file name: two assets with the same file name would keep only the later id.
    if (files && !files->empty()) ids[files->front().filename] = photo.id;
  }
  return ids;
}

// Asserts inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
// when the import fails.
void import_folder(library::Library& lib, const std::string& event, const std::filesystem::path& folder) {
  const std::vector<std::string> paths{folder.string()};
  auto report = lib.import_paths_with_progress(event, paths, nullptr);
  ASSERT_TRUE(report) << report.error().display();
}

// Each test gets the quality fixture set imported into one event named "Gara", with ids by file
// name, and then a running server.
class Cleanup : public testsupport::ServedLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixtures::write_quality_set(dir / "photos"));
    {
      auto lib = library();
      auto made = lib.create_event("Gara", std::nullopt, std::nullopt, false);
      ASSERT_TRUE(made);
      event = *made;
      ASSERT_NO_FATAL_FAILURE(import_folder(lib, event, dir / "photos"));
      id = ids_by_name(lib, event);
      // Every fixture file must have become its own asset.
      ASSERT_EQ(id.size(), fixtures::kQualitySet.size());
    }
    start_server();
  }

  std::string cleanup(const std::string& strictness) {
    // An empty strictness leaves the parameter out, so the server's default is what gets tested.
    auto answer = api->get("/api/cleanup?event=" + event + (strictness.empty() ? "" : "&strictness=" + strictness));
    EXPECT_TRUE(answer && answer->status == 200);
    // Returns the raw body, so tests compare the exact text, including key order and spacing.
    return answer ? answer->body : "";
  }

  json check_quality() {
    auto started = api->post("/api/quality", json{{"event_id", event}});
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
    return api->wait_for_job();
  }

  // Builds one suggestion's exact JSON text. With kBlurred it gives {"id":"<id>","reasons":["mossa
  // o sfocata"]}, and reasons may list several quoted sentences joined by commas.
  std::string suggestion(const std::string& name, const std::string& reasons) {
    return R"({"id":")" + id.at(name) + R"(","reasons":[)" + reasons + "]}";
  }

  std::string event;
  std::map<std::string, std::string> id;
};

// Reason sentences in the order the server is expected to list them for one photo.
constexpr const char* kBlurredAndDark = R"("mossa o sfocata","troppo scura")";
constexpr const char* kBlurredAndBurnt = R"("mossa o sfocata","bruciata")";
constexpr const char* kBlurred = R"("mossa o sfocata")";

TEST_F(Cleanup, QualityCheckThenSuggestionsAtEachStrictness) {
  // Before any check, all 6 photos count in total but none is measured, so there are no
  // suggestions.
  EXPECT_EQ(cleanup(""), R"({"hidden":0,"measured":0,"suggestions":[],"total":6})");
  const json ended = check_quality();
  // The report counts measured photos and read errors; done and total show that progress reached 6
  // of 6.
  EXPECT_EQ(ended["report"], (json{{"errors", 0}, {"measured", 6}}));
  EXPECT_EQ(ended["done"], 6);
  EXPECT_EQ(ended["total"], 6);
  EXPECT_EQ(ended["kind"], "quality");

  // The blurred copy sits between the gentle and the normal ratio of the median photo's sharpness.
  {
    auto lib = library();
    auto photos = lib.assets(event);
    ASSERT_TRUE(photos);
    std::vector<float> sharpness;
    float blurred = 0;
    for (const auto& photo : *photos) {
      auto q = quality::from_text(photo.quality_json.value_or(""));
      // After the check, every one of the six photos must carry quality text that parses.
      ASSERT_TRUE(q) << photo.id;
      sharpness.push_back(q->sharpness);
      if (photo.id == id.at("6-dune-blurred.jpg")) blurred = q->sharpness;
    }
    // With six sorted values, index 3 is the upper of the two middle ones; it is used as the
    // median. For example, a blurred value of 25 over a median of 100 gives 0.25, inside the
    // expected band.
    std::ranges::sort(sharpness);
    const float ratio = blurred / sharpness[3];
    EXPECT_GT(ratio, 0.2f);
    EXPECT_LT(ratio, 0.33f);
  }

  const std::string normal = R"({"hidden":0,"measured":6,"suggestions":[)" +
                             suggestion("1-black.jpg", kBlurredAndDark) + "," +
                             suggestion("2-white.jpg", kBlurredAndBurnt) + "," +
                             suggestion("6-dune-blurred.jpg", kBlurred) + R"(],"total":6})";
  // No strictness, "normal" and "strict" give the same three suggestions. "gentle" drops the
  // blurred dune copy, whose ratio lies above the gentle cut.
  EXPECT_EQ(cleanup(""), normal);
  EXPECT_EQ(cleanup("normal"), normal);
  EXPECT_EQ(cleanup("strict"), normal);
  EXPECT_EQ(cleanup("gentle"), R"({"hidden":0,"measured":6,"suggestions":[)" +
                                   suggestion("1-black.jpg", kBlurredAndDark) + "," +
                                   suggestion("2-white.jpg", kBlurredAndBurnt) + R"(],"total":6})");
}

// Hiding a photo takes it off the suggestions and raises hidden to 1, but its earlier measure
// still counts, so measured stays 6.
TEST_F(Cleanup, HiddenPhotoLeavesSuggestionsButCountsAsMeasured) {
  check_quality();
  auto hide = api->post(
      "/api/photos/hide",
      json{{"event_id", event}, {"asset_ids", {id.at("1-black.jpg")}}, {"hidden", true}, {"reason", "pulizia"}});
  ASSERT_TRUE(hide && hide->status == 200);
  EXPECT_EQ(cleanup("normal"), R"({"hidden":1,"measured":6,"suggestions":[)" +
                                   suggestion("2-white.jpg", kBlurredAndBurnt) + "," +
                                   suggestion("6-dune-blurred.jpg", kBlurred) + R"(],"total":6})");
  // A new check measures the visible photos only.
  EXPECT_EQ(check_quality()["report"], (json{{"errors", 0}, {"measured", 5}}));
}

TEST_F(Cleanup, UnknownEvent) {
  // An unknown event is not an error for the clean-up listing: it answers 200 with every count at
  // zero.
  auto listed = api->get("/api/cleanup?event=nope&strictness=strict");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body, R"({"hidden":0,"measured":0,"suggestions":[],"total":0})");
  EXPECT_EQ(error_of(api->post("/api/quality", json{{"event_id", "nope"}})), "Evento non trovato.");
  // An empty object gets the missing event sentence; a cut-off body gets the invalid request
  // sentence.
  EXPECT_EQ(error_of(api->post("/api/quality", json::object())), "Scegli o crea un evento.");
  EXPECT_EQ(error_of(api->post("/api/quality", std::string("{"))), "Richiesta non valida.");
}

// ---- the job's body on a library of its own

class QualityJob : public testsupport::EventLibraryTest {
 protected:
  using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

  // Builds the quality job for the fixture's event and runs it on the test's own library. Every
  // (done, total) progress call is recorded in order.
  Result<json> run(Calls& calls) {
    auto job = serve::quality_work(event);
    return job(*lib, [&calls](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
  }
};

// Three unreadable files are added as assets directly, with ids taken from their stems (cut,
// empty, bomb): a JPEG cut to a third of its length, an empty file, and a PNG bomb.
TEST_F(QualityJob, BadFilesCountAsErrorsKeepTheirQualityAndTheRestIsMeasured) {
  ASSERT_TRUE(fixtures::write_quality_set(dir / "photos"));
  auto jpeg = fixtures::read_bytes(dir / "photos" / "4-wings.jpg");
  ASSERT_TRUE(jpeg);
  auto bomb = fixtures::png_bomb_bytes();
  ASSERT_TRUE(bomb);
  ASSERT_NO_FATAL_FAILURE(import_folder(*lib, event, dir / "photos"));
  const std::vector<std::pair<std::string, fixtures::Bytes>> bad = {
      {"cut.jpg", fixtures::prefix(*jpeg, jpeg->size() / 3)}, {"empty.jpg", {}}, {"bomb.png", *bomb}};
  for (const auto& [name, bytes] : bad) {
    ASSERT_TRUE(fixtures::write_bytes(dir / name, bytes));
    const std::string asset_id = std::filesystem::path(name).stem().string();
    testsupport::insert_asset(*lib, event, asset_id);
    testsupport::insert_file(*lib, asset_id, (dir / name).string());
  }
  auto photos = lib->assets(event);
  ASSERT_TRUE(photos);
  // Every asset gets the same earlier quality first, so after the run only the unreadable ones
  // should still hold it.
  const std::string earlier = R"({"brightness":1,"clipped_high":0,"clipped_low":0,"sharpness":2})";
  ASSERT_TRUE(lib->conn().execute("UPDATE assets SET quality_json = ?1", earlier));
  // Nine assets: the six fixture photos plus the three bad files.
  const std::uint64_t total = photos->size();

  Calls calls;
  auto report = run(calls);
  ASSERT_TRUE(report) << report.error().display();
  Calls expected;
  // Progress is reported once before the first photo and once after each: (0,9), (1,9) … (9,9).
  for (std::uint64_t i = 0; i <= total; ++i) expected.emplace_back(i, total);
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(*report, (json{{"errors", 3}, {"measured", 6}}));
  auto after = lib->assets(event);
  ASSERT_TRUE(after);
  for (const auto& photo : *after) {
    const bool unreadable = photo.id == "cut" || photo.id == "empty" || photo.id == "bomb";
    // A photo keeps the earlier text exactly when it could not be read.
    EXPECT_EQ(photo.quality_json == earlier, unreadable) << photo.id;
  }
}

// Photos whose card was taken out keep what was measured on them: their thumbnails would measure
// as blurred beside the event's other photos. A photo never measured is measured on its thumbnail.
TEST_F(QualityJob, PhotosWhoseFilesAreGoneKeepTheirMeasurement) {
  ASSERT_TRUE(fixtures::write_quality_set(dir / "photos"));
  ASSERT_NO_FATAL_FAILURE(import_folder(*lib, event, dir / "photos"));
  Calls calls;
  ASSERT_TRUE(run(calls));
  const std::string never = ids_by_name(*lib, event).at("4-wings.jpg");
  // Clears one photo's quality so that it counts as never measured.
  ASSERT_TRUE(lib->conn().execute("UPDATE assets SET quality_json = NULL WHERE id = ?1", never));
  auto before = lib->assets(event);
  ASSERT_TRUE(before);
  // Renaming the folder makes every original file unreachable while the thumbnails stay.
  std::filesystem::rename(dir / "photos", dir / "pulled");

  auto report = run(calls);
  ASSERT_TRUE(report) << report.error().display();
  // Five photos are unreachable and keep their measure; only the cleared one is measured, on its
  // thumbnail.
  EXPECT_EQ(*report, (json{{"errors", 0}, {"measured", 1}, {"unreachable", 5}}));
  auto after = lib->assets(event);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before->size());
  // Compares by position, which relies on assets() listing the photos in the same order both
  // times.
  for (std::size_t i = 0; i < after->size(); ++i) {
    const auto& photo = (*after)[i];
    if (photo.id == never)
      EXPECT_TRUE(photo.quality_json && quality::from_text(*photo.quality_json)) << "measured on its thumbnail";
    else
      EXPECT_EQ(photo.quality_json, (*before)[i].quality_json) << photo.id;
  }
}

TEST_F(QualityJob, AllHiddenMeasuresNothing) {
  ASSERT_TRUE(fixtures::write_quality_set(dir / "photos"));
  ASSERT_NO_FATAL_FAILURE(import_folder(*lib, event, dir / "photos"));
  // With every photo hidden there is nothing to measure; progress gets a single (0,0) call.
  ASSERT_TRUE(lib->conn().execute("UPDATE assets SET hidden = 1"));
  Calls calls;
  auto report = run(calls);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (json{{"errors", 0}, {"measured", 0}}));
  EXPECT_EQ(calls, (Calls{{0, 0}}));
}

// Each measure is stored by one statement, so a job killed at any point leaves whole objects.
TEST_F(QualityJob, KilledJobLeavesWholeQualitiesAndRunsAgain) {
  ASSERT_TRUE(fixtures::write_quality_set(dir / "photos"));
  ASSERT_NO_FATAL_FAILURE(import_folder(*lib, event, dir / "photos"));
  // The child opens its own library on the same file and runs the job. The parent kills it with
  // SIGKILL as soon as at least one measure is stored.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = library::Library::open(dir / "library.sqlite");
    if (own) serve::quality_work(event)(*own, [](std::uint64_t, std::uint64_t) {});
    _exit(0);
  }
  // Counts the photos that hold any quality text.
  const auto stored_count = [this] {
    auto photos = lib->assets(event);
    return photos ? std::ranges::count_if(*photos, [](const auto& photo) { return photo.quality_json.has_value(); })
                  : 0;
  };
  // Polls up to 2000 × 5 ms, about 10 s, for the first stored measure.
  for (int i = 0; i < 2000 && stored_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  auto photos = lib->assets(event);
  ASSERT_TRUE(photos);
  // Whatever the killed job stored must parse as a whole quality object.
  for (const auto& photo : *photos) {
    if (photo.quality_json) {
      EXPECT_TRUE(quality::from_text(*photo.quality_json)) << *photo.quality_json;
    }
  }
  Calls calls;
  // A fresh run measures all six photos again and stores all six.
  auto report = run(calls);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (json{{"errors", 0}, {"measured", 6}}));
  EXPECT_EQ(stored_count(), 6);
}

}  // namespace
