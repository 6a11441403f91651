/*
 * Tests the curation writes of a library: hiding, ordering, renaming, setting a look and reading
 * it back. The fixture holds event "e" with photos a, b and c and event "other" with photo x, so
 * each test can check that ids from another event are counted and changed only where the code
 * allows. The column helper reads stored values through SQL quote(), so text comes back in single
 * quotes, integers bare and NULL as the word NULL. refuse_updates_of installs a trigger that
 * aborts updates of one photo; it is used to show that a failing list leaves every photo as it
 * was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "edit.h"
#include "fixtures.h"
#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using testsupport::insert_asset;
using testsupport::insert_event;
using testsupport::insert_thumb;
using Ids = std::vector<std::string>;

// Event "e" holds photos a, b, c (imported in that order); event "other" holds x.
class Curation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
    insert_event(lib(), "e");
    insert_event(lib(), "other");
    for (const char* id : {"a", "b", "c"}) insert_asset(lib(), "e", id);
    insert_asset(lib(), "other", "x");
  }

  library::Library& lib() { return *lib_; }

  // One column of one photo, as text; "NULL" for a NULL value.
  std::string column(const std::string& asset_id, const std::string& name) {
    // The column name is joined into the SQL as text, so only fixed names from these tests may be
    // passed. A missing row records a failure and returns an empty string.
    auto stmt = lib().conn().prepare("SELECT quote(" + name + ") FROM assets WHERE id = ?1");
    EXPECT_TRUE(stmt);
    if (!stmt) return {};
    EXPECT_TRUE(stmt->bind(asset_id));
    auto found = stmt->next();
    EXPECT_TRUE(found && *found) << asset_id;
    return found && *found ? stmt->row().text(0) : std::string();
  }

  // Ids in the order lib().assets lists the event's photos; empty if the query fails.
  Ids listed(const std::string& event_id) {
    auto records = lib().assets(event_id);
    EXPECT_TRUE(records);
    Ids ids;
    if (records)
      for (const auto& r : *records) ids.push_back(r.id);
    return ids;
  }

  // Makes every update of the named photo fail, as a database failure midway would.
  void refuse_updates_of(const std::string& asset_id) {
    // The trigger fires BEFORE UPDATE for rows whose new id matches and raises ABORT. The id is
    // spliced into the statement, so it must not contain quotes.
    auto made = lib().conn().exec("CREATE TRIGGER refuse BEFORE UPDATE ON assets WHEN NEW.id = '" + asset_id +
                                  "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(made) << made.error().display();
  }

  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
};

TEST_F(Curation, HidingCountsOnlyPhotosOfTheEvent) {
  // Of the four ids, x belongs to another event and "unknown" does not exist. Neither is changed
  // or counted, so the result is 2.
  auto hidden = lib().set_hidden("e", Ids{"a", "x", "c", "unknown"}, true, "mossa");
  ASSERT_TRUE(hidden) << hidden.error().display();
  EXPECT_EQ(*hidden, 2u);
  EXPECT_EQ(column("a", "hidden"), "1");
  EXPECT_EQ(column("a", "hidden_reason"), "'mossa'");
  EXPECT_EQ(column("c", "hidden"), "1");
  EXPECT_EQ(column("b", "hidden"), "0");
  EXPECT_EQ(column("x", "hidden"), "0");
  EXPECT_EQ(column("x", "hidden_reason"), "NULL");
}

TEST_F(Curation, ShowingClearsTheReasonWhateverIsGiven) {
  ASSERT_TRUE(lib().set_hidden("e", Ids{"a", "b"}, true, "doppia"));
  // Showing a photo sets its reason to NULL and ignores the reason given. b stays hidden with its
  // own reason.
  auto shown = lib().set_hidden("e", Ids{"a"}, false, "ignored");
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(*shown, 1u);
  EXPECT_EQ(column("a", "hidden"), "0");
  EXPECT_EQ(column("a", "hidden_reason"), "NULL");
  EXPECT_EQ(column("b", "hidden_reason"), "'doppia'");
}

TEST_F(Curation, HidingInAnUnknownEventChangesNothingAndReportsIt) {
  auto hidden = lib().set_hidden("unknown", Ids{"a"}, true, std::nullopt);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), error::Kind::EventNotFound);
  EXPECT_EQ(column("a", "hidden"), "0");
}

TEST_F(Curation, OrderPutsTheListFirstAndAnEmptyListRestoresImportOrder) {
  // The listed ids take positions 0 and 1. c is not in the list, keeps a NULL sort_order and is
  // listed after them.
  ASSERT_TRUE(lib().set_order("e", Ids{"b", "a"}));
  EXPECT_EQ(listed("e"), (Ids{"b", "a", "c"}));
  EXPECT_EQ(column("c", "sort_order"), "NULL");

  // An id of another event uses up its position without being moved.
  ASSERT_TRUE(lib().set_order("e", Ids{"x", "c"}));
  EXPECT_EQ(column("c", "sort_order"), "1");
  EXPECT_EQ(column("x", "sort_order"), "NULL");
  EXPECT_EQ(listed("e"), (Ids{"c", "a", "b"}));

  ASSERT_TRUE(lib().set_order("e", Ids{}));
  EXPECT_EQ(listed("e"), (Ids{"a", "b", "c"}));
}

TEST_F(Curation, RenameTrimsCutsAndClears) {
  std::string long_name;
  // Each "à" is two bytes in UTF-8, so the name is 300 bytes long. The stored name is its first
  // 240 bytes, which is 120 of the 150 characters.
  for (int i = 0; i < 150; ++i) long_name += "à";
  struct Case {
    std::string typed, stored;
  };
  // Outer spaces are trimmed, and a name that is empty or only whitespace is stored as NULL.
  for (const auto& c : {Case{"  Curva 3 ", "'Curva 3'"}, Case{long_name, "'" + long_name.substr(0, 240) + "'"},
                        Case{" \t ", "NULL"}, Case{"", "NULL"}}) {
    auto renamed = lib().rename_asset("a", c.typed);
    ASSERT_TRUE(renamed) << renamed.error().display();
    EXPECT_EQ(column("a", "display_name"), c.stored) << c.typed;
  }
  ASSERT_TRUE(lib().rename_asset("x", "Other event"));  // no event check
  EXPECT_EQ(column("x", "display_name"), "'Other event'");

  auto missing = lib().rename_asset("unknown", "Name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::AssetNotFound);
}

TEST_F(Curation, LookWithoutIdsGoesToEveryPhotoOfTheEventHiddenIncluded) {
  ASSERT_TRUE(lib().set_hidden("e", Ids{"b"}, true, std::nullopt));
  // With no ids, the look goes to all three photos of "e", including the hidden b, while x of the
  // other event stays NULL.
  auto changed = lib().set_effect("e", Ids{}, "bw");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 3u);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(column(id, "edit_preset"), "'bw'") << id;
  EXPECT_EQ(column("x", "edit_preset"), "NULL");
}

// Decided on each photo's thumbnail: a look that would not visibly change it is not set there.
TEST_F(Curation, ALookSkipsPhotosWhoseThumbnailItDoesNotVisiblyChange) {
  // The checks confirm that bw visibly changes the marked colour image and leaves a flat grey
  // image unchanged, so the expectations below follow from edit::changes.
  const image::Image colour = fixtures::marked_image(96, 64);
  const image::Image grey{96, 64, 3, std::vector<std::uint8_t>(96 * 64 * 3, 128)};
  ASSERT_TRUE(edit::changes(colour, "bw"));
  ASSERT_FALSE(edit::changes(grey, "bw"));
  ASSERT_TRUE(image::save(colour, dir_ / "colour.jpg"));
  ASSERT_TRUE(image::save(grey, dir_ / "grey.jpg"));
  ASSERT_TRUE(fixtures::write_bytes(dir_ / "broken.jpg", fixtures::garbage_bytes(500)));
  // Read by its content, whatever its name says.
  ASSERT_TRUE(image::save(grey, dir_ / "grey.png"));
  std::filesystem::rename(dir_ / "grey.png", dir_ / "grey-png.jpg");
  const std::pair<const char*, const char*> thumbs[] = {
      {"m", "colour.jpg"}, {"g", "grey.jpg"}, {"u", "broken.jpg"}, {"p", "grey-png.jpg"}};
  for (const auto& [id, file] : thumbs) {
    insert_asset(lib(), "e", id);
    insert_thumb(lib(), id, (dir_ / file).string());
  }
  ASSERT_TRUE(lib().set_effect("e", Ids{"g"}, std::nullopt));
  ASSERT_TRUE(lib().conn().execute("UPDATE assets SET edit_preset = 'warm' WHERE id = 'g'"));

  // Photos m and u, together with a, b and c that have no thumbnail, get bw, which makes 5. g
  // keeps the warm it was given directly, and p stays NULL, because bw would not visibly change
  // their grey thumbnails.
  auto changed = lib().set_effect("e", Ids{}, "bw");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 5u);  // a, b, c without a thumbnail, m, and u whose thumbnail cannot be decoded
  for (const char* id : {"a", "b", "c", "m", "u"}) EXPECT_EQ(column(id, "edit_preset"), "'bw'") << id;
  EXPECT_EQ(column("g", "edit_preset"), "'warm'");
  EXPECT_EQ(column("p", "edit_preset"), "NULL");

  // Clearing is never skipped.
  auto cleared = lib().set_effect("e", Ids{"g", "p"}, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2u);
}

TEST_F(Curation, ClearingTheLookCountsThePhotosOfTheEvent) {
  ASSERT_TRUE(lib().set_effect("e", Ids{}, "warm"));
  // x belongs to the other event and is not counted, so 2 of the 3 ids are cleared.
  auto cleared = lib().set_effect("e", Ids{"a", "c", "x"}, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(column("a", "edit_preset"), "NULL");
  EXPECT_EQ(column("b", "edit_preset"), "'warm'");
  EXPECT_EQ(column("c", "edit_preset"), "NULL");
}

TEST_F(Curation, UnknownLookIsRefusedBeforeAnyChange) {
  ASSERT_TRUE(lib().set_effect("e", Ids{"a"}, "cool"));
  // Look names match exactly: a different case, a leading space or an empty name is refused. The
  // error text ends with the name as given, and the photo keeps the look it had.
  for (const char* look : {"vintage", "Warm", " bw", ""}) {
    auto changed = lib().set_effect("e", Ids{"a"}, std::string_view(look));
    ASSERT_FALSE(changed) << look;
    EXPECT_EQ(changed.error().kind(), error::Kind::Message);
    EXPECT_EQ(changed.error().text(), std::string("Effetto sconosciuto: ") + look);
  }
  EXPECT_EQ(column("a", "edit_preset"), "'cool'");
}

TEST_F(Curation, PresetOfReadsTheStoredLook) {
  ASSERT_TRUE(lib().set_effect("e", Ids{"a"}, "vivid"));
  auto look = lib().preset_of("a");
  ASSERT_TRUE(look) << look.error().display();
  EXPECT_EQ(*look, "vivid");
  auto none = lib().preset_of("b");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, std::nullopt);
  auto missing = lib().preset_of("unknown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::AssetNotFound);
}

// A failure on the last photo of a list leaves the earlier ones as they were.
TEST_F(Curation, AFailingPhotoLeavesTheWholeListUnchanged) {
  // The earlier state, b at position 0 and a in the sport look, is set before the trigger exists.
  ASSERT_TRUE(lib().set_order("e", Ids{"b"}));
  ASSERT_TRUE(lib().set_effect("e", Ids{"a"}, "sport"));
  refuse_updates_of("c");

  // The trigger makes the update of c fail with a Sqlite error. a and b are unchanged afterwards,
  // so each list is written in one transaction that is rolled back as a whole.
  auto hidden = lib().set_hidden("e", Ids{"a", "b", "c"}, true, "x");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), error::Kind::Sqlite);
  for (const char* id : {"a", "b"}) EXPECT_EQ(column(id, "hidden"), "0") << id;

  ASSERT_FALSE(lib().set_order("e", Ids{"a", "c"}));
  EXPECT_EQ(column("a", "sort_order"), "NULL");
  EXPECT_EQ(column("b", "sort_order"), "0");

  ASSERT_FALSE(lib().set_effect("e", Ids{}, "bw"));
  ASSERT_FALSE(lib().set_effect("e", Ids{"a", "c"}, std::nullopt));
  EXPECT_EQ(column("a", "edit_preset"), "'sport'");
  EXPECT_EQ(column("b", "edit_preset"), "NULL");
}

}  // namespace
