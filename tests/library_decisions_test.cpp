// The number store's writes of readings: stored decisions, local readings of real photos,
// unreadable photos, online readings, the lock test and the online re-check queue.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fixtures_plates.h"
#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using library::AutoLink;
using recognize::Decision;
using recognize::Discipline;
using testsupport::insert_asset;
using testsupport::insert_keyed_number;
using Strings = std::vector<std::string>;

// The same string is used as both display number and grouping key. The defaults are a score of 72
// and a competitive link.
AutoLink link(const std::string& number, std::int64_t score = 72, bool competitive = true) {
  return AutoLink{number, number, score, competitive};
}

// Builds a Decision with the given status, a fixed engine version text, the confirmed and review
// links, and an optional scene note.
Decision decision(const std::string& status, std::vector<AutoLink> confirmed = {}, std::vector<AutoLink> review = {},
                  std::optional<std::string> scene = std::nullopt) {
  return Decision{status, "tesseract 5.3.0", std::move(confirmed), std::move(review), std::move(scene)};
}

class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "lib" / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
    // A non-collapsing Moto event holding photo p1, which the default arguments of the helpers
    // below refer to.
    event_ = new_event(false);
    insert_asset(lib(), event_, "p1");
  }

  library::Library& lib() { return *lib_; }

  std::string new_event(bool collapse) {
    auto made = lib().create_event("Gara", std::nullopt, std::nullopt, collapse, Discipline::Moto);
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : std::string();
  }

  // Runs raw SQL and fails the test at once if it does not succeed.
  void sql(const std::string& statement) {
    auto done = lib().conn().exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }

  // The single text column of every row, NULL written as "NULL".
  Strings rows(const std::string& query, const std::string& arg = "p1") {
    Strings out;
    auto stmt = lib().conn().prepare(query);
    EXPECT_TRUE(stmt) << query;
    if (!stmt) return out;
    // The argument is bound only when the query contains ?1, so queries without a parameter can
    // use the same helper. The loop ends on the first failed step as well as when the rows run
    // out.
    if (query.find("?1") != std::string::npos) {
      EXPECT_TRUE(stmt->bind(arg));
    }
    for (;;) {
      auto more = stmt->next();
      EXPECT_TRUE(more) << query;
      if (!more || !*more) break;
      out.push_back(stmt->row().opt_text(0).value_or("NULL"));
    }
    return out;
  }

  // Expects exactly one row and returns an empty string when there is none.
  std::string one(const std::string& query, const std::string& arg = "p1") {
    const Strings found = rows(query, arg);
    EXPECT_EQ(found.size(), 1u) << query;
    return found.empty() ? std::string() : found.front();
  }

  // The table name is joined into the SQL, and the single COUNT value is parsed as a number.
  std::size_t count(const std::string& table) { return std::stoul(one("SELECT COUNT(*) FROM " + table)); }

  // Returns the id of the stored recognition result, or an empty string if the save failed.
  std::string save(const Decision& d, const std::string& engine = "tesseract", const std::string& asset = "p1") {
    auto stored = lib().save_automatic(event_, asset, engine, d);
    EXPECT_TRUE(stored) << stored.error().display();
    return stored ? *stored : std::string();
  }

  // "display|key|origin|state|lock" of the photo's numbers, in the order written.
  Strings numbers_of(const std::string& asset = "p1") {
    return rows(
        "SELECT display_number || '|' || grouping_key || '|' || origin || '|' || state || '|' || locked_manual "
        "FROM asset_numbers WHERE asset_id = ?1 ORDER BY rowid",
        asset);
  }

  // "raw|key|evidence|accepted" of every observation, in the order written.
  Strings observations() {
    return rows(
        "SELECT raw_text || '|' || grouping_key || '|' || evidence_json || '|' || accepted FROM number_observations "
        "ORDER BY rowid");
  }

  std::string scene_of(const std::string& asset = "p1") {
    return one("SELECT ifnull(scene, 'NULL') FROM assets WHERE id = ?1", asset);
  }

  Strings tasks(const std::string& asset = "p1") {
    return rows("SELECT state FROM cloud_tasks WHERE asset_id = ?1 ORDER BY rowid", asset);
  }

  // The value is written as given, so tests can set lock values other than 1.
  void lock(const std::string& asset, int value = 1) {
    sql("UPDATE assets SET manual_lock = " + std::to_string(value) + " WHERE id = '" + asset + "'");
  }

  // A number typed by hand, as the typed-number writer leaves it.
  void insert_typed(const std::string& asset, const std::string& number) {
    // Stored with origin manual and then flagged locked_manual, the state the other tests expect a
    // hand-typed number to keep.
    insert_keyed_number(lib(), event_, asset, number, number, "confirmed", "manual");
    sql("UPDATE asset_numbers SET locked_manual = 1 WHERE asset_id = '" + asset + "' AND display_number = '" + number +
        "'");
  }

  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
  std::string event_;
};

TEST_F(Decisions, AConfirmedDecisionStoresItsReadingNumbersAndObservations) {
  const std::string id =
      save(decision("CONFIRMED", {link("12", 72, true), link("7A", 60, false)}, {link("33", -5, false)}, "people"));

  // The result id is a 36-character text, and created_at is a 20-character timestamp.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(one("SELECT id || '|' || engine || '|' || engine_version || '|' || status || '|' || applied || '|' || "
                "ifnull(model_id, 'NULL') || '|' || ifnull(superseded_by, 'NULL') FROM recognition_results"),
            id + "|tesseract|tesseract 5.3.0|CONFIRMED|1|NULL|NULL");
  EXPECT_EQ(one("SELECT policy_version FROM recognition_results"), recognize::policy_version(Discipline::Moto));
  EXPECT_EQ(one("SELECT created_at FROM recognition_results").size(), 20u);

  // Confirmed links become confirmed numbers and review links become review numbers, all with
  // origin auto_local and no lock. Each link also gets an observation whose evidence JSON carries
  // score_bp and competitive, with accepted set to 1 for confirmed and 0 for review links.
  EXPECT_EQ(numbers_of(),
            (Strings{"12|12|auto_local|confirmed|0", "7A|7A|auto_local|confirmed|0", "33|33|auto_local|review|0"}));
  EXPECT_EQ(rows("SELECT DISTINCT result_id FROM asset_numbers UNION ALL SELECT DISTINCT result_id FROM "
                 "number_observations"),
            (Strings{id, id}));
  EXPECT_EQ(observations(), (Strings{"12|12|{\"score_bp\":72,\"competitive\":true}|1",
                                     "7A|7A|{\"score_bp\":60,\"competitive\":false}|1",
                                     "33|33|{\"score_bp\":-5,\"competitive\":false}|0"}));
  // The score is stored as a REAL, so 72 reads back as 72.0. normalized_text repeats the number,
  // and no box is stored.
  EXPECT_EQ(rows("SELECT typeof(uncalibrated_score) || ' ' || uncalibrated_score || ' ' || normalized_text || ' ' || "
                 "ifnull(bbox_json, 'NULL') FROM number_observations ORDER BY rowid"),
            (Strings{"real 72.0 12 NULL", "real 60.0 7A NULL", "real -5.0 33 NULL"}));
  EXPECT_EQ(scene_of(), "people");
}

TEST_F(Decisions, ANewReadingReplacesEveryUnlockedNumberAndLeavesTypedOnes) {
  // Unlocked numbers of every origin, whether auto_local, routine or face, are replaced. The typed
  // 12 stays, the reading's own 12 adds neither a second row nor an observation, and only 9 is
  // added.
  insert_keyed_number(lib(), event_, "p1", "5", "5", "confirmed", "auto_local");
  insert_keyed_number(lib(), event_, "p1", "6", "6", "confirmed", "routine");
  insert_keyed_number(lib(), event_, "p1", "8", "8", "review", "face");
  insert_typed("p1", "12");

  save(decision("CONFIRMED", {link("12"), link("9")}));

  EXPECT_EQ(numbers_of(), (Strings{"12|12|manual|confirmed|1", "9|9|auto_local|confirmed|0"}));
  EXPECT_EQ(observations(), (Strings{"9|9|{\"score_bp\":72,\"competitive\":true}|1"}));
}

TEST_F(Decisions, OnlyConfirmedAndReviewStatusesStoreTheirLinks) {
  // Status is matched exactly, so lowercase "confirmed" stores nothing. Each pass adds an unlocked
  // 5 first, and it is gone afterwards, so unlocked numbers are removed even when no links are
  // stored.
  for (const std::string status : {"UNKNOWN", "PROCESSING_ERROR", "confirmed", ""}) {
    SCOPED_TRACE(status);
    insert_keyed_number(lib(), event_, "p1", "5", "5", "confirmed", "auto_local");
    save(decision(status, {link("12")}, {link("33")}));
    EXPECT_EQ(one("SELECT status FROM recognition_results ORDER BY rowid DESC LIMIT 1"), status);
    EXPECT_TRUE(numbers_of().empty());
    EXPECT_EQ(count("number_observations"), 0u);
  }
  save(decision("REVIEW_REQUIRED", {}, {link("33")}));
  EXPECT_EQ(numbers_of(), (Strings{"33|33|auto_local|review|0"}));
}

TEST_F(Decisions, OnlyTheEngineNamedExactlyCloudWritesCloudNumbers) {
  // Only the exact text "cloud" gives origin auto_cloud. Differences in case or trailing spaces,
  // and any other engine name, give auto_local, and the engine is stored exactly as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cloud", "auto_cloud"},  {"Cloud", "auto_local"},     {"cloud ", "auto_local"},
      {"vision", "auto_local"}, {"tesseract", "auto_local"}, {"", "auto_local"},
  };
  for (const auto& [engine, origin] : cases) {
    save(decision("CONFIRMED", {link("12")}), engine);
    EXPECT_EQ(numbers_of(), (Strings{"12|12|" + origin + "|confirmed|0"})) << '"' << engine << '"';
    EXPECT_EQ(one("SELECT engine FROM recognition_results ORDER BY rowid DESC LIMIT 1"), engine);
  }
}

TEST_F(Decisions, ALockedPhotoGetsOnlyAReadingThatWasNotApplied) {
  insert_typed("p1", "12");
  insert_keyed_number(lib(), event_, "p1", "5", "5", "review", "auto_local");
  sql("UPDATE assets SET scene = 'pack' WHERE id = 'p1'");
  // Any value but 0 keeps the store away from the photo's numbers.
  for (int value : {1, 2}) {
    lock("p1", value);
    save(decision("CONFIRMED", {link("9")}, {link("33")}, "people"));
    EXPECT_EQ(one("SELECT applied FROM recognition_results ORDER BY rowid DESC LIMIT 1"), "0");
    EXPECT_EQ(numbers_of(), (Strings{"12|12|manual|confirmed|1", "5|5|auto_local|review|0"}));
    EXPECT_EQ(count("number_observations"), 0u);
    EXPECT_EQ(scene_of(), "pack");
  }
  EXPECT_EQ(count("recognition_results"), 2u);
}

TEST_F(Decisions, ADecisionWithoutASceneNoteKeepsTheStoredOne) {
  // A decision without a scene keeps the stored note, even for a status that stores no links,
  // while a decision that carries a scene replaces it.
  save(decision("CONFIRMED", {link("12")}, {}, "pack"));
  save(decision("UNKNOWN"));
  EXPECT_EQ(scene_of(), "pack");
  save(decision("CONFIRMED", {}, {}, "people"));
  EXPECT_EQ(scene_of(), "people");
}

TEST_F(Decisions, AnUnknownPhotoOrEventWritesNothing) {
  const std::string other = new_event(false);
  insert_asset(lib(), other, "elsewhere");
  struct Case {
    std::string event, asset;
    error::Kind kind;
  };
  // A photo of another event is reported as not found just like an unknown photo, and an unknown
  // event as EventNotFound. No result or number is written in any case.
  const std::vector<Case> cases = {
      {event_, "nobody", error::Kind::AssetNotFound},
      {event_, "elsewhere", error::Kind::AssetNotFound},
      {"no-such-event", "p1", error::Kind::EventNotFound},
  };
  for (const auto& c : cases) {
    auto stored = lib().save_automatic(c.event, c.asset, "tesseract", decision("CONFIRMED", {link("12")}));
    ASSERT_FALSE(stored) << c.asset;
    EXPECT_EQ(stored.error().kind(), c.kind) << stored.error().display();
  }
  EXPECT_EQ(count("recognition_results"), 0u);
  EXPECT_EQ(count("asset_numbers"), 0u);
}

// Two display forms of one key in one reading: the first stands and the reading is stored.
TEST_F(Decisions, TwoFormsOfOneNumberInOneReadingKeepTheFirst) {
  const std::string collapsing = new_event(true);
  insert_asset(lib(), collapsing, "c1");
  struct Case {
    std::string event;
    std::vector<AutoLink> confirmed, review;
    Strings numbers;
    Strings observed;
  };
  // In the collapsing event 07, 7 and 007 share the key 7. The first form seen wins, confirmed
  // links are taken before review links, and only that form gets an observation. Exact duplicates
  // collapse the same way. The non-collapsing event keeps 07 and 7 as separate keys.
  const std::vector<Case> cases = {
      {collapsing, {link("07"), link("7")}, {}, {"07|7|auto_local|confirmed|0"}, {"07"}},
      {collapsing, {link("7")}, {link("07")}, {"7|7|auto_local|confirmed|0"}, {"7"}},
      {collapsing, {}, {link("007"), link("7")}, {"007|7|auto_local|review|0"}, {"007"}},
      {collapsing, {link("12"), link("12")}, {link("12")}, {"12|12|auto_local|confirmed|0"}, {"12"}},
      {event_,
       {link("07"), link("7")},
       {},
       {"07|07|auto_local|confirmed|0", "7|7|auto_local|confirmed|0"},
       {"07", "7"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    const std::string asset = c.event == event_ ? "p1" : "c1";
    auto stored = lib().save_automatic(c.event, asset, "tesseract", decision("CONFIRMED", c.confirmed, c.review));
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(numbers_of(asset), c.numbers);
    EXPECT_EQ(rows("SELECT raw_text FROM number_observations WHERE result_id = ?1 ORDER BY rowid", *stored),
              c.observed);
  }
}

TEST_F(Decisions, AFailingWriteLeavesNothingOfTheDecision) {
  insert_keyed_number(lib(), event_, "p1", "5", "5", "confirmed", "auto_local");
  sql("UPDATE assets SET scene = 'pack' WHERE id = 'p1'");
  // The second link's observation fails, after the first link was fully written.
  sql("CREATE TEMP TRIGGER refuse_observation BEFORE INSERT ON number_observations WHEN NEW.raw_text = '9' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto stored =
      lib().save_automatic(event_, "p1", "tesseract", decision("CONFIRMED", {link("12"), link("9")}, {}, "people"));
  // Everything is rolled back: no result and no observation, the old 5, and the old scene note.
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), error::Kind::Sqlite);
  EXPECT_EQ(count("recognition_results"), 0u);
  EXPECT_EQ(count("number_observations"), 0u);
  EXPECT_EQ(numbers_of(), (Strings{"5|5|auto_local|confirmed|0"}));
  EXPECT_EQ(scene_of(), "pack");

  // The connection is left outside any transaction: the next reading is stored.
  sql("DROP TRIGGER refuse_observation");
  // Once the trigger is dropped, the same decision is stored in full, which shows no transaction
  // was left open on the connection.
  save(decision("CONFIRMED", {link("12"), link("9")}));
  EXPECT_EQ(numbers_of(), (Strings{"12|12|auto_local|confirmed|0", "9|9|auto_local|confirmed|0"}));
}

TEST_F(Decisions, TheLockIsExactlyAManualLockOfOne) {
  insert_asset(lib(), event_, "p2");
  insert_asset(lib(), event_, "p3");
  lock("p2", 1);
  lock("p3", 2);
  // Only manual_lock = 1 counts as locked; 0 and 2 do not.
  const std::vector<std::pair<std::string, bool>> cases = {{"p1", false}, {"p2", true}, {"p3", false}};
  for (const auto& [asset, locked] : cases) {
    auto answer = lib().is_manual_locked(asset);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, locked) << asset;
  }
  auto unknown = lib().is_manual_locked("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::AssetNotFound);
}

TEST_F(Decisions, AnUnreadablePhotoLosesItsUnlockedNumbersAndKeepsItsSceneNote) {
  insert_keyed_number(lib(), event_, "p1", "5", "5", "confirmed", "routine");
  insert_typed("p1", "12");
  sql("UPDATE assets SET scene = 'pack' WHERE id = 'p1'");

  // The stored result has engine "none", an empty engine version, status PROCESSING_ERROR and
  // applied 1. Unlocked numbers are removed, the typed one and the scene note stay, and no online
  // task is queued.
  ASSERT_TRUE(lib().mark_unreadable(event_, "p1"));

  EXPECT_EQ(one("SELECT engine || '|' || engine_version || '|' || status || '|' || applied FROM recognition_results"),
            "none||PROCESSING_ERROR|1");
  EXPECT_EQ(numbers_of(), (Strings{"12|12|manual|confirmed|1"}));
  EXPECT_EQ(scene_of(), "pack");
  EXPECT_TRUE(tasks().empty());
}

TEST_F(Decisions, AnUnreadableLockedPhotoIsLeftAlone) {
  insert_keyed_number(lib(), event_, "p1", "5", "5", "confirmed", "routine");
  lock("p1");
  // Marking a locked photo succeeds but writes nothing; an unknown photo is reported as not found.
  ASSERT_TRUE(lib().mark_unreadable(event_, "p1"));
  EXPECT_EQ(count("recognition_results"), 0u);
  EXPECT_EQ(numbers_of(), (Strings{"5|5|routine|confirmed|0"}));

  auto unknown = lib().mark_unreadable(event_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::AssetNotFound);
}

TEST_F(Decisions, AnOnlineReadingIsStoredAndClosesTheOpenTasks) {
  ASSERT_TRUE(lib().queue_cloud("p1"));
  Decision online = decision("REVIEW_REQUIRED", {link("12", 9000)}, {link("13", 6000)});
  // Whatever engine text the decision carries is stored as engine_version, and the engine is
  // always recorded as "cloud" with auto_cloud numbers.
  online.engine = "online 2";

  auto status = lib().apply_cloud(event_, "p1", online);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, "REVIEW_REQUIRED");
  EXPECT_EQ(one("SELECT engine || '|' || engine_version || '|' || applied FROM recognition_results"),
            "cloud|online 2|1");
  EXPECT_EQ(numbers_of(), (Strings{"12|12|auto_cloud|confirmed|0", "13|13|auto_cloud|review|0"}));
  // The open pending task is closed as done.
  EXPECT_EQ(tasks(), (Strings{"done"}));

  // Read online without ever being queued: the photo still gets a record of it.
  insert_asset(lib(), event_, "p2");
  ASSERT_TRUE(lib().apply_cloud(event_, "p2", online));
  EXPECT_EQ(tasks("p2"), (Strings{"done"}));
}

TEST_F(Decisions, AnOnlineReadingOfALockedPhotoIsSkipped) {
  insert_typed("p1", "12");
  lock("p1");
  ASSERT_TRUE(lib().queue_cloud("p1"));

  // A locked photo returns the status text "manual_lock", stores no result and moves its open task
  // to skipped_locked.
  auto status = lib().apply_cloud(event_, "p1", decision("CONFIRMED", {link("40", 9000)}));
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, "manual_lock");
  EXPECT_EQ(count("recognition_results"), 0u);
  EXPECT_EQ(numbers_of(), (Strings{"12|12|manual|confirmed|1"}));
  EXPECT_EQ(tasks(), (Strings{"skipped_locked"}));
}

TEST_F(Decisions, AFailedOnlineStoreLeavesTheTasksOpen) {
  const std::string other = new_event(false);
  insert_asset(lib(), other, "elsewhere");
  ASSERT_TRUE(lib().queue_cloud("elsewhere"));
  // The photo belongs to another event, so the apply fails as not found and the queued task stays
  // pending_authorization.
  auto status = lib().apply_cloud(event_, "elsewhere", decision("CONFIRMED", {link("40", 9000)}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), error::Kind::AssetNotFound);
  EXPECT_EQ(tasks("elsewhere"), (Strings{"pending_authorization"}));
}

TEST_F(Decisions, QueueingKeepsOneOpenTaskPerPhoto) {
  ASSERT_TRUE(lib().queue_cloud("p1"));
  ASSERT_TRUE(lib().queue_cloud("p1"));
  EXPECT_EQ(tasks(), (Strings{"pending_authorization"}));
  // A new task has equal created_at and updated_at and a 36-character id, so the query yields "1"
  // followed by "36".
  EXPECT_EQ(one("SELECT (created_at = updated_at) || length(id) FROM cloud_tasks"), "136");

  // "failed" stays open: listed, and no second task.
  ASSERT_TRUE(lib().set_cloud_state("p1", "failed"));
  ASSERT_TRUE(lib().queue_cloud("p1"));
  EXPECT_EQ(tasks(), (Strings{"failed"}));
  EXPECT_EQ(lib().pending_cloud(event_).value_or(Strings{}), (Strings{"p1"}));

  ASSERT_TRUE(lib().set_cloud_state("p1", "done"));
  EXPECT_TRUE(lib().pending_cloud(event_).value_or(Strings{"error"}).empty());
  ASSERT_TRUE(lib().queue_cloud("p1"));
  EXPECT_EQ(tasks(), (Strings{"done", "pending_authorization"}));

  auto unknown = lib().queue_cloud("nobody");
  EXPECT_FALSE(unknown);
}

TEST_F(Decisions, ANewStateReachesEveryOpenTaskAndNoClosedOne) {
  sql("INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES "
      "('t1', 'p1', 'done', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'), "
      "('t2', 'p1', 'pending_authorization', '2024-01-02T00:00:00Z', '2024-01-02T00:00:00Z'), "
      "('t3', 'p1', 'failed', '2024-01-03T00:00:00Z', '2024-01-03T00:00:00Z')");
  // The new state reaches both open tasks, t2 pending and t3 failed, and moves their updated_at
  // forward. The done task t1 is left untouched.
  ASSERT_TRUE(lib().set_cloud_state("p1", "skipped_locked"));
  EXPECT_EQ(rows("SELECT id || ' ' || state || ' ' || (updated_at > created_at) FROM cloud_tasks WHERE asset_id = ?1 "
                 "ORDER BY id"),
            (Strings{"t1 done 0", "t2 skipped_locked 1", "t3 skipped_locked 1"}));
}

TEST_F(Decisions, AFailedStateOnAPhotoWithoutTasksOpensOne) {
  // Setting failed on a photo without tasks creates one, which pending_cloud then lists.
  ASSERT_TRUE(lib().set_cloud_state("p1", "failed"));
  EXPECT_EQ(tasks(), (Strings{"failed"}));
  EXPECT_EQ(lib().pending_cloud(event_).value_or(Strings{}), (Strings{"p1"}));
}

// Real photos imported into a real library and read with the real OCR program.
class LocalReading : public Decisions {
 protected:
  // Each photo gets its own folder so the import picks up only that file. The asset is found by
  // its file name.
  std::string import_photo(const std::string& name, const fixtures::Bytes& jpeg) {
    const fs::path folder = dir_ / "photos" / name;
    fs::create_directories(folder);
    EXPECT_TRUE(fixtures::write_bytes(folder / (name + ".jpg"), jpeg));
    const Strings paths{folder.string()};
    auto report = lib().import_paths_with_progress(event_, paths, nullptr);
    EXPECT_TRUE(report) << report.error().display();
    return one("SELECT asset_id FROM files WHERE filename = ?1", name + ".jpg");
  }
};

TEST_F(LocalReading, APlatePhotoIsReadConfirmedAndNotQueued) {
  auto jpeg = fixtures::plate_photo_jpeg(fixtures::readable_plate_photo());
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  const std::string photo = import_photo("plate", *jpeg);

  // The readable plate photo is read locally as 46 and confirmed, the result records the tesseract
  // engine, and no online task is queued.
  auto status = lib().analyze_with(event_, photo);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, "CONFIRMED");
  EXPECT_EQ(numbers_of(photo), (Strings{"46|46|auto_local|confirmed|0"}));
  const std::string reading = one("SELECT engine || '|' || engine_version FROM recognition_results");
  EXPECT_TRUE(reading.starts_with("tesseract|tesseract ")) << reading;
  EXPECT_TRUE(tasks(photo).empty());
}

TEST_F(LocalReading, APhotoWithoutANumberIsStoredUnknownAndQueuedOnce) {
  auto jpeg = fixtures::jpeg_bytes({});
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  const std::string photo = import_photo("blank", *jpeg);
  insert_keyed_number(lib(), event_, photo, "5", "5", "confirmed", "face");

  // Reading twice stores two UNKNOWN results, removes the unlocked face number, and still leaves
  // only one pending online task.
  for (int round = 0; round < 2; ++round) {
    auto status = lib().analyze_with(event_, photo);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, "UNKNOWN");
  }
  EXPECT_EQ(count("recognition_results"), 2u);
  EXPECT_TRUE(numbers_of(photo).empty());
  EXPECT_EQ(tasks(photo), (Strings{"pending_authorization"}));
}

TEST_F(LocalReading, ALockedPhotoIsNeitherReadNorStored) {
  auto jpeg = fixtures::plate_photo_jpeg(fixtures::readable_plate_photo());
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  const std::string photo = import_photo("plate", *jpeg);
  lock(photo);

  // A locked photo is reported as "manual_lock" before any reading, so no result, number or task
  // is written. An unknown photo is reported as not found.
  auto status = lib().analyze_with(event_, photo);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, "manual_lock");
  EXPECT_EQ(count("recognition_results"), 0u);
  EXPECT_TRUE(numbers_of(photo).empty());
  EXPECT_TRUE(tasks(photo).empty());

  auto unknown = lib().analyze_with(event_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::AssetNotFound);
}

}  // namespace
