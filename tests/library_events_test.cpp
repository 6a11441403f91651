/*
 * Tests how library::Library creates, reads, renames, configures, lists, picks covers for and
 * deletes events, against a fresh database in a temporary folder. The Events fixture opens the
 * library in SetUp, and its helpers then write rows straight into the tables with SQL. This lets a
 * test build states the public calls can't reach, such as hidden photos, numbers in review, or
 * broken config JSON, before it checks the library's answer. DeleteEvent adds a builder that fills
 * every table and cached image an event can own. Its tests compare per-table row counts and file
 * existence before and after delete_event.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ids.h"
#include "library.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using recognize::Discipline;
using ::testing::ElementsAre;

// Writes one byte so that fs::exists becomes true; the content is never read, and missing parent
// folders are created first.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class Events : public ::testing::Test {
 protected:
  // lib_ stays empty until open succeeds; the ASSERT stops the test here, so every helper that
  // dereferences lib_ relies on SetUp having passed.
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "lib" / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
  }

  library::Library& lib() { return *lib_; }
  db::Connection& conn() { return lib_->conn(); }
  // The library's own thumbnail folder; DeleteEvent puts cached images under it and checks that
  // only the event's own ones disappear.
  const fs::path& thumbs() { return lib_->thumbs_dir(); }

  // Runs one statement with positional ?N arguments; a failed ASSERT inside this void helper only
  // returns from the helper, so the test goes on but is marked failed.
  template <class... Args>
  void sql(const std::string& statement, const Args&... args) {
    auto done = conn().execute(statement, args...);
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }

  // Collects column 0 of every result row as text; arg is bound only when the query contains ?1,
  // so queries without parameters ignore it.
  std::vector<std::string> texts(const std::string& query, const std::string& arg = "") {
    std::vector<std::string> out;
    auto stmt = conn().prepare(query);
    EXPECT_TRUE(stmt) << stmt.error().display();
    if (!stmt) return out;
    if (query.find("?1") != std::string::npos) {
      EXPECT_TRUE(stmt->bind(arg));
    }
    // next() yields a result holding a bool: an error or false (no more rows) both end the loop
    // with what was collected so far.
    for (;;) {
      auto more = stmt->next();
      EXPECT_TRUE(more) << more.error().display();
      if (!more || !*more) return out;
      out.push_back(stmt->row().text(0));
    }
  }

  // Returns the first value, or the marker "<no row>" when the query returned nothing, so an empty
  // result fails the comparison instead of indexing an empty vector.
  std::string scalar(const std::string& query, const std::string& arg = "") {
    auto values = texts(query, arg);
    return values.empty() ? std::string("<no row>") : values.front();
  }

  // Date and location are left unset; on failure the test is marked failed and an empty id comes
  // back, so later lookups on it fail too.
  std::string new_event(const std::string& name = "Gara", bool collapse = false) {
    auto id = lib().create_event(name, std::nullopt, std::nullopt, collapse);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  // content_hash reuses the id (?1 bound twice), which keeps each photo's hash distinct; hidden is
  // stored as 1 or 0.
  std::string add_photo(const std::string& event_id, bool hidden = false) {
    auto id = ids::new_id();
    sql("INSERT INTO assets (id, event_id, content_hash, import_status, created_at, hidden) VALUES (?1, ?2, ?1, "
        "'indexed', 't', ?3)",
        id, event_id, hidden ? 1 : 0);
    return id;
  }

  // grouping_key is given the same value as display_number (?4 used twice); the defaults make a
  // confirmed OCR number.
  void add_number(const std::string& event_id, const std::string& asset_id, const std::string& display,
                  const std::string& state = "confirmed", const std::string& origin = "ocr") {
    sql("INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, 't')",
        ids::new_id(), asset_id, event_id, display, origin, state);
  }

  // Adds only a 'thumb' preview row pointing at path; no file is created here.
  void add_thumb(const std::string& asset_id, const std::string& path) {
    sql("INSERT INTO previews (id, asset_id, kind, path, source, created_at) VALUES (?1, ?2, 'thumb', ?3, "
        "'local_raster', 't')",
        ids::new_id(), asset_id, path);
  }

  // Raw config_json text, so tests can compare the exact serialisation, key order included.
  std::string config(const std::string& event_id) {
    return scalar("SELECT config_json FROM events WHERE id = ?1", event_id);
  }

  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
};

// At creation the name is stored untrimmed, unlike rename_event further down; the sport column
// reads back as motorcycle and the discipline as Moto.
TEST_F(Events, CreatedEventReadsBackAsStored) {
  auto id = lib().create_event("  Trofeo  ", "2024-06-01", "Mugello", false);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(
      scalar("SELECT name || '|' || event_date || '|' || location || '|' || sport FROM events WHERE id = ?1", *id),
      "  Trofeo  |2024-06-01|Mugello|motorcycle");
  EXPECT_EQ(config(*id), R"({"collapse_leading_zeros":false})");
  EXPECT_EQ(scalar("SELECT created_at = updated_at FROM events WHERE id = ?1", *id), "1");
  EXPECT_EQ(lib().discipline(*id), Discipline::Moto);
  EXPECT_EQ(lib().collapse_leading_zeros(*id), false);
  EXPECT_TRUE(lib().ensure_event(*id));
  EXPECT_EQ(lib().event_name(*id).value(), std::optional<std::string>("  Trofeo  "));

  // Absent date and location become SQL NULL, and collapse=true is the only key written to the
  // config.
  auto bare = lib().create_event("Senza data", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(bare);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE id = ?1 AND event_date IS NULL AND location IS NULL", *bare),
            "1");
  EXPECT_EQ(config(*bare), R"({"collapse_leading_zeros":true})");
  EXPECT_EQ(lib().collapse_leading_zeros(*bare), true);
}

// A discipline given at creation goes into the same JSON object as collapse_leading_zeros, with
// collapse_leading_zeros first.
TEST_F(Events, CreatingWithADisciplineWritesBothKeysAtOnce) {
  auto id = lib().create_event("Kart", std::nullopt, std::nullopt, true, Discipline::Kart);
  ASSERT_TRUE(id);
  EXPECT_EQ(config(*id), R"({"collapse_leading_zeros":true,"discipline":"kart"})");
  EXPECT_EQ(lib().discipline(*id), Discipline::Kart);
  EXPECT_EQ(lib().collapse_leading_zeros(*id), true);
}

// Lookups that act on an event fail with EventNotFound, while event_name and event_cover succeed
// with an empty optional.
TEST_F(Events, UnknownEventIsReportedByEveryLookup) {
  const std::string unknown = "no-such-event";
  auto not_found = [](const auto& result) { return !result && result.error().kind() == error::Kind::EventNotFound; };
  EXPECT_TRUE(not_found(lib().ensure_event(unknown)));
  EXPECT_TRUE(not_found(lib().rename_event(unknown, "Nome")));
  EXPECT_TRUE(not_found(lib().discipline(unknown)));
  EXPECT_TRUE(not_found(lib().set_discipline(unknown, Discipline::Kart)));
  EXPECT_TRUE(not_found(lib().collapse_leading_zeros(unknown)));
  EXPECT_TRUE(not_found(lib().delete_event(unknown)));
  EXPECT_EQ(lib().event_name(unknown).value(), std::optional<std::string>());
  EXPECT_EQ(lib().event_cover(unknown).value(), std::optional<std::string>());
}

// Rename trims tab, spaces and U+00A0 at both ends, and a blank name is refused with a Message
// error that leaves the stored name unchanged.
TEST_F(Events, RenameTrimsCutsAndRefusesBlank) {
  auto id = new_event("Vecchio");
  std::string long_name;
  // 120 "è" plus 10 "x" is 130 characters and 250 UTF-8 bytes; the expected result keeps the first
  // 120 characters (240 bytes), so the cut counts characters and never splits an "è".
  for (int i = 0; i < 130; ++i) long_name += i < 120 ? "è" : "x";
  std::string first_120;
  for (int i = 0; i < 120; ++i) first_120 += "è";

  ASSERT_TRUE(lib().rename_event(id, " \t Nuovo nome\u00a0 "));
  EXPECT_EQ(lib().event_name(id).value(), std::optional<std::string>("Nuovo nome"));
  ASSERT_TRUE(lib().rename_event(id, long_name));
  EXPECT_EQ(lib().event_name(id).value(), std::optional<std::string>(first_120));

  auto blank = lib().rename_event(id, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), error::Kind::Message);
  EXPECT_EQ(blank.error().text(), "Scrivi il nome dell'evento.");
  EXPECT_EQ(lib().event_name(id).value(), std::optional<std::string>(first_120));
}

// Case and surrounding spaces are ignored, and an unknown name, a non-string value, a missing key,
// a non-object JSON or text that isn't JSON all read as Moto instead of failing.
TEST_F(Events, DisciplineIsReadLeniently) {
  const std::vector<std::pair<std::string, Discipline>> cases = {
      {R"({"discipline":"kart"})", Discipline::Kart},
      {R"({"collapse_leading_zeros":true,"discipline":"  RuNNing "})", Discipline::Running},
      {R"({"discipline":"Ciclismo"})", Discipline::Moto},
      {R"({"discipline":7})", Discipline::Moto},
      {R"({"collapse_leading_zeros":false})", Discipline::Moto},
      {R"(["discipline","kart"])", Discipline::Moto},
      {"not json", Discipline::Moto},
  };
  auto id = new_event();
  // The same event is reused because each case overwrites config_json completely.
  for (const auto& [text, expected] : cases) {
    sql("UPDATE events SET config_json = ?2 WHERE id = ?1", id, text);
    auto read = lib().discipline(id);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->as_str(), expected.as_str()) << text;
  }
}

// set_discipline keeps the other keys but writes them back in alphabetical order
// (collapse_leading_zeros, discipline, zeta). Broken or non-object config is replaced by an object
// with only the discipline, so collapse then reads false. Numbers with origin 'routine' are
// deleted and OCR ones are kept.
TEST_F(Events, SetDisciplineKeepsOtherKeysAndDropsRoutineNumbers) {
  struct Case {
    std::string before;
    std::string after;
    bool collapse_after;
  };
  const std::vector<Case> cases = {
      {R"({"collapse_leading_zeros":true})", R"({"collapse_leading_zeros":true,"discipline":"kart"})", true},
      {R"({"zeta":[1,2],"discipline":"moto","collapse_leading_zeros":false})",
       R"({"collapse_leading_zeros":false,"discipline":"kart","zeta":[1,2]})", false},
      {"collapse_leading_zeros: true, broken", R"({"discipline":"kart"})", false},
      {R"([true])", R"({"discipline":"kart"})", false},
  };
  // A fresh event per case, so number rows from earlier cases don't add to the ElementsAre check.
  for (const auto& c : cases) {
    auto id = new_event();
    sql("UPDATE events SET config_json = ?2 WHERE id = ?1", id, c.before);
    auto photo = add_photo(id);
    add_number(id, photo, "12", "confirmed", "ocr");
    add_number(id, photo, "34", "confirmed", "routine");

    ASSERT_TRUE(lib().set_discipline(id, Discipline::Kart)) << c.before;
    EXPECT_EQ(config(id), c.after);
    EXPECT_EQ(lib().discipline(id), Discipline::Kart);
    EXPECT_EQ(lib().collapse_leading_zeros(id), c.collapse_after) << c.before;
    EXPECT_THAT(texts("SELECT display_number FROM asset_numbers WHERE event_id = ?1", id), ElementsAre("12"));
  }
}

// Events are listed newest created_at first. photos counts all 4 photos (the hidden one too), and
// hidden counts 1. confirmed_photos is 2 (a and d): the hidden photo and the one whose number is
// in review don't count. riders is 2, the distinct visible confirmed numbers 7 and 8, with 7
// counted once although two photos carry it.
TEST_F(Events, OverviewCountsVisiblePhotosOnlyForNumbers) {
  auto older = new_event("Prima");
  auto newer = new_event("Seconda");
  sql("UPDATE events SET created_at = '2024-01-01T00:00:00Z' WHERE id = ?1", older);
  sql("UPDATE events SET created_at = '2024-02-01T00:00:00Z' WHERE id = ?1", newer);

  auto a = add_photo(newer);
  add_number(newer, a, "7");
  add_number(newer, a, "8");
  auto hidden = add_photo(newer, true);
  add_number(newer, hidden, "9");
  auto reviewed = add_photo(newer);
  add_number(newer, reviewed, "5", "review");
  auto d = add_photo(newer);
  add_number(newer, d, "7");

  auto overview = lib().event_overview();
  ASSERT_TRUE(overview) << overview.error().display();
  ASSERT_EQ(overview->size(), 2u);
  const auto& first = (*overview)[0];
  EXPECT_EQ(first.id, newer);
  EXPECT_EQ(first.name, "Seconda");
  EXPECT_EQ(first.created_at, "2024-02-01T00:00:00Z");
  EXPECT_EQ(first.photos, 4);
  EXPECT_EQ(first.hidden, 1);
  EXPECT_EQ(first.confirmed_photos, 2);
  EXPECT_EQ(first.riders, 2);
  const auto& second = (*overview)[1];
  EXPECT_EQ(second.id, older);
  // The older event has no photos, so every counter is zero.
  EXPECT_EQ(second.photos + second.hidden + second.confirmed_photos + second.riders, 0);
}

// All three get the same created_at, and the test expects reverse creation order: the last one
// created comes first.
TEST_F(Events, OverviewListsEventsOfTheSameSecondLatestFirst) {
  auto one = new_event("Uno");
  auto two = new_event("Due");
  auto three = new_event("Tre");
  sql("UPDATE events SET created_at = '2024-01-01T00:00:00Z'");
  auto overview = lib().event_overview();
  ASSERT_TRUE(overview);
  std::vector<std::string> order;
  for (const auto& e : *overview) order.push_back(e.id);
  EXPECT_THAT(order, ElementsAre(three, two, one));
}

// Only photos with a thumbnail can be the cover. no_thumb is skipped despite its number, and
// hidden is skipped despite its thumbnail and number, so the unnumbered plain wins. A number in
// review doesn't promote a photo, while a visible photo with a confirmed number and a thumbnail
// takes over. An event with no thumbnail has no cover.
TEST_F(Events, CoverPrefersVisibleNumberedPhotosWithThumbnails) {
  auto event = new_event();
  auto no_thumb = add_photo(event);
  add_number(event, no_thumb, "1");
  auto plain = add_photo(event);
  add_thumb(plain, "/t/plain.jpg");
  auto hidden = add_photo(event, true);
  add_thumb(hidden, "/t/hidden.jpg");
  add_number(event, hidden, "2");
  EXPECT_EQ(lib().event_cover(event).value(), std::optional<std::string>(plain));

  auto reviewed = add_photo(event);
  add_thumb(reviewed, "/t/review.jpg");
  add_number(event, reviewed, "3", "review");
  EXPECT_EQ(lib().event_cover(event).value(), std::optional<std::string>(plain));

  auto numbered = add_photo(event);
  add_thumb(numbered, "/t/numbered.jpg");
  add_number(event, numbered, "4");
  EXPECT_EQ(lib().event_cover(event).value(), std::optional<std::string>(numbered));

  auto bare = new_event();
  add_photo(bare);
  EXPECT_EQ(lib().event_cover(bare).value(), std::optional<std::string>());
}

// ---- deletion

const std::vector<std::string> kTables = {
    "events",
    "assets",
    "files",
    "previews",
    "analysis_jobs",
    "recognition_results",
    "number_observations",
    "asset_numbers",
    "manual_corrections",
    "cloud_tasks",
    "export_jobs",
    "riders",
    "people",
    "faces",
    "covers",
};

// What populated_event built, so tests can check exactly these rows and files later.
struct EventFixture {
  std::string id;
  std::vector<std::string> photos;
  // Three paths per photo: thumbnail, analysis image and view image.
  std::vector<fs::path> cached;  // files in the thumbnail folder that belong to the photos
};

class DeleteEvent : public Events {
 protected:
  // An event with every kind of row a photo can have, and its cached images on disk.
  EventFixture populated_event(int photo_count) {
    // Per event: a person, a rider and an export job. Per photo: an original file outside the
    // thumbnail folder, which must survive deletion, three cached images, and rows in each
    // per-photo table.
    EventFixture event{new_event("Da cancellare", true), {}, {}};
    auto person = ids::new_id();
    sql("INSERT INTO people (id, event_id, name, grouping_key, created_at) VALUES (?1, ?2, 'Anna', '7', 't')", person,
        event.id);
    sql("INSERT INTO riders (event_id, grouping_key, name) VALUES (?1, '7', 'Anna')", event.id);
    sql("INSERT INTO export_jobs (id, event_id, destination, options_json, state, created_at, updated_at) VALUES (?1, "
        "?2, '/out', '{}', 'done', 't', 't')",
        ids::new_id(), event.id);
    for (int i = 0; i < photo_count; ++i) {
      auto photo = add_photo(event.id);
      event.photos.push_back(photo);
      sql("INSERT INTO files (id, asset_id, role, path, path_status, filename, extension) VALUES (?1, ?2, "
          "'original', ?3, 'present', 'x.jpg', '.jpg')",
          ids::new_id(), photo, (dir_ / "photos" / (photo + ".jpg")).string());
      touch(dir_ / "photos" / (photo + ".jpg"));
      auto thumb = thumbs() / (photo + ".jpg");
      add_thumb(photo, thumb.string());
      touch(thumb);
      auto analysis = thumbs() / "analysis" / (photo + ".jpg");
      auto view = thumbs() / "view" / (photo + "-vivid-2048.jpg");
      touch(analysis);
      touch(view);
      event.cached.insert(event.cached.end(), {thumb, analysis, view});

      auto old_reading = ids::new_id();
      auto new_reading = ids::new_id();
      // Both results are inserted before the UPDATE, so superseded_by points at a row that already
      // exists.
      for (const auto& reading : {new_reading, old_reading}) {
        sql("INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, "
            "created_at) VALUES (?1, ?2, 'ocr', '5', 'p', 'CONFIRMED', 't')",
            reading, photo);
      }
      // The observation hangs on the superseded result while asset_numbers points at the newer
      // one, so removing only results referenced by numbers would leave rows behind.
      sql("UPDATE recognition_results SET superseded_by = ?2 WHERE id = ?1", old_reading, new_reading);
      sql("INSERT INTO number_observations (id, result_id, raw_text, evidence_json, accepted) VALUES (?1, ?2, '7', "
          "'{}', 1)",
          ids::new_id(), old_reading);
      sql("INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
          "result_id, updated_at) VALUES (?1, ?2, ?3, '7', '7', 'ocr', 'confirmed', ?4, 't')",
          ids::new_id(), photo, event.id, new_reading);
      sql("INSERT INTO manual_corrections (id, asset_id, action, created_at) VALUES (?1, ?2, 'set', 't')",
          ids::new_id(), photo);
      sql("INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, 'queued', 't', "
          "'t')",
          ids::new_id(), photo);
      sql("INSERT INTO analysis_jobs (id, event_id, asset_id, stage, state, priority, available_at, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, 'ocr', 'queued', 1, 't', 't', 't')",
          ids::new_id(), event.id, photo);
      sql("INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, ?3, '[]', 0.9, "
          "x'00')",
          ids::new_id(), photo, person);
    }
    // The cover row needs at least one photo; photos.front() on a zero count would be undefined.
    sql("INSERT INTO covers (event_id, grouping_key, asset_id) VALUES (?1, '7', ?2)", event.id, event.photos.front());
    return event;
  }

  // Counts are kept as text from scalar; comparing whole maps shows any table that changed.
  std::map<std::string, std::string> row_counts() {
    std::map<std::string, std::string> counts;
    for (const auto& table : kTables) counts[table] = scalar("SELECT COUNT(*) FROM " + table);
    return counts;
  }
};

// rows_before is taken after the kept event and before the doomed one, so equal counts afterwards
// mean every doomed row is gone and no kept row was touched.
TEST_F(DeleteEvent, RemovesEveryRowAndCachedImageOfTheEventOnly) {
  auto kept = populated_event(2);
  auto rows_before = row_counts();
  auto doomed = populated_event(3);
  // A preview stored outside the thumbnail folder, and one that climbs out of it.
  auto outside = dir_ / "elsewhere" / "outside.jpg";
  touch(outside);
  add_thumb(doomed.photos[0], outside.string());
  // A preview path that leaves the thumbnail folder through ".."; the check on the database file
  // further down shows it isn't followed.
  auto escaping = thumbs() / ".." / "library.sqlite";
  add_thumb(doomed.photos[1], escaping.string());
  // Files under the thumbnail folder that don't match the event's cached names, including one
  // under faces named after a doomed photo, must survive.
  touch(thumbs() / "view" / "unrelated-file.jpg");
  touch(thumbs() / "faces" / (doomed.photos[0] + ".jpg"));

  ASSERT_TRUE(lib().delete_event(doomed.id)) << "delete failed";

  EXPECT_EQ(row_counts(), rows_before);
  for (const auto& path : doomed.cached) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept.cached) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(dir_ / "lib" / "library.sqlite"));
  EXPECT_TRUE(fs::exists(thumbs() / "view" / "unrelated-file.jpg"));
  EXPECT_TRUE(fs::exists(thumbs() / "faces" / (doomed.photos[0] + ".jpg")));
  for (const auto& photo : doomed.photos) EXPECT_TRUE(fs::exists(dir_ / "photos" / (photo + ".jpg")));
  EXPECT_EQ(lib().event_name(doomed.id).value(), std::optional<std::string>());
  EXPECT_TRUE(lib().event_name(kept.id).value().has_value());
}

// Linking another event's face to this event's person makes the person's deletion fail late, after
// most of the event's rows were already deleted.
TEST_F(DeleteEvent, FailureRollsEverythingBackAndKeepsFiles) {
  auto doomed = populated_event(2);
  auto other = populated_event(1);
  // A face of another event's photo tied to this event's person blocks the person's deletion,
  // which comes late, after most rows of the event were already deleted.
  sql("UPDATE faces SET person_id = (SELECT id FROM people WHERE event_id = ?1) WHERE asset_id = ?2", doomed.id,
      other.photos[0]);
  auto rows_before = row_counts();

  // The Sqlite error plus identical row counts show the whole deletion is undone, and the cached
  // images are still present, so no file is removed when the database work fails.
  auto deleted = lib().delete_event(doomed.id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), error::Kind::Sqlite);
  EXPECT_EQ(row_counts(), rows_before);
  for (const auto& path : doomed.cached) EXPECT_TRUE(fs::exists(path)) << path;
}

// An unknown id fails with EventNotFound before anything is changed, and the other event's rows
// and files stay as they were.
TEST_F(DeleteEvent, UnknownEventChangesNothing) {
  auto kept = populated_event(1);
  auto rows_before = row_counts();
  auto deleted = lib().delete_event("missing");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), error::Kind::EventNotFound);
  EXPECT_EQ(row_counts(), rows_before);
  for (const auto& path : kept.cached) EXPECT_TRUE(fs::exists(path)) << path;
}

}  // namespace
