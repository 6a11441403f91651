// The look-alike review: rare confirmed numbers that look like misreadings of a more frequent
// number go back to review, with every automatic number of their photos, and the photos are queued
// for the online re-check.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using testsupport::insert_asset;
using testsupport::insert_keyed_number;
using Strings = std::vector<std::string>;

// Each test opens a fresh library in a temporary directory and starts with one event, event_.
class Lookalikes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "lib" / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
    event_ = new_event();
  }

  library::Library& lib() { return *lib_; }

  std::string new_event() {
    auto made = lib().create_event("Gara", std::nullopt, std::nullopt, false);
    EXPECT_TRUE(made) << made.error().display();
    // Returns an empty id when the event could not be made, after failing the test.
    return made ? *made : std::string();
  }

  // `photos` new photos of the event, each carrying the number confirmed; answers their ids.
  Strings photos_with(const std::string& event, const std::string& number, int photos,
                      const std::string& origin = "auto_local") {
    Strings ids;
    for (int i = 0; i < photos; ++i) {
      // Ids come from a counter shared across events, so they never repeat within a test.
      const std::string id = "photo-" + std::to_string(++made_);
      insert_asset(lib(), event, id);
      // The number is stored as both display text and grouping key, already confirmed.
      insert_keyed_number(lib(), event, id, number, number, "confirmed", origin);
      ids.push_back(id);
    }
    return ids;
  }

  Strings review() {
    auto photos = lib().review_lookalike_numbers(event_);
    EXPECT_TRUE(photos) << photos.error().display();
    // On failure it returns {"error"}, so any comparison with an expected list fails visibly.
    return photos ? *photos : Strings{"error"};
  }

  // "number state" of the photo's numbers, in text order of the numbers.
  Strings numbers_of(const std::string& asset) {
    Strings out;
    // ORDER BY 1 sorts by the text "number state", so "112" comes before "12".
    auto read = db::for_each_row(
        lib().conn(), "SELECT display_number || ' ' || state FROM asset_numbers WHERE asset_id = ?1 ORDER BY 1",
        [&](const db::Row& row) { out.push_back(row.text(0)); }, asset);
    EXPECT_TRUE(read);
    return out;
  }

  Strings tasks(const std::string& asset) {
    Strings out;
    auto read = db::for_each_row(
        lib().conn(), "SELECT state FROM cloud_tasks WHERE asset_id = ?1 ORDER BY rowid",
        [&](const db::Row& row) { out.push_back(row.text(0)); }, asset);
    EXPECT_TRUE(read);
    return out;
  }

  testsupport::TempDir dir_;
  // Declared after dir_, so the library is closed before the directory is removed.
  std::optional<library::Library> lib_;
  std::string event_;
  int made_ = 0;
};

TEST_F(Lookalikes, RarePhotosOfAFrequentNumbersMisreadingGoBackToReviewWhole) {
  // Twenty photos of 112 against two of 12 make 12 a rare look-alike of 112.
  const Strings frequent = photos_with(event_, "112", 20);
  const Strings rare = photos_with(event_, "12", 2);
  insert_keyed_number(lib(), event_, rare[0], "40", "40", "confirmed", "auto_local");
  insert_keyed_number(lib(), event_, rare[0], "41", "41", "review", "auto_local");
  // rare[1]'s other number has the origin "routine".
  insert_keyed_number(lib(), event_, rare[1], "55", "55", "confirmed", "routine");

  EXPECT_EQ(review(), rare);

  // Every number on rare[0] goes to review, including 40, which was confirmed and is not a
  // look-alike, and 41, which was already in review.
  EXPECT_EQ(numbers_of(rare[0]), (Strings{"12 review", "40 review", "41 review"}));
  // The routine number on rare[1] stays confirmed while 12 goes to review.
  EXPECT_EQ(numbers_of(rare[1]), (Strings{"12 review", "55 confirmed"}));
  for (const auto& photo : rare) EXPECT_EQ(tasks(photo), (Strings{"pending_authorization"})) << photo;
  EXPECT_EQ(numbers_of(frequent[0]), (Strings{"112 confirmed"}));
  EXPECT_TRUE(tasks(frequent[0]).empty());

  // Nothing is left to demote: a second review changes nothing.
  EXPECT_TRUE(review().empty());
  // The second review adds no task, so each photo stays queued once.
  EXPECT_EQ(tasks(rare[0]), (Strings{"pending_authorization"}));
}

TEST_F(Lookalikes, OnlyRareNumbersThatMisreadAMoreFrequentOneArePicked) {
  struct Case {
    std::string frequent;
    int frequent_photos;
    std::string rare;
    int rare_photos;
    bool picked;
  };
  // The cases show the pattern. At most two photos count as rare, and the frequent number must be
  // on more photos. Against 124, 12 and 24 are picked but 14 is not. 81 against 18 is not picked,
  // and a longer rare number such as 112 against 12 never is.
  const std::vector<Case> cases = {
      {"112", 20, "12", 2, true}, {"112", 20, "12", 3, false},  // three photos are not rare
      {"18", 5, "10", 1, true},   {"18", 1, "10", 1, false},    // equal counts
      {"124", 5, "12", 1, true},  {"124", 5, "24", 1, true},   {"124", 5, "14", 1, false},
      {"7A", 3, "1A", 1, true},   {"1234", 3, "23", 2, true},  {"18", 5, "81", 1, false},
      {"12", 5, "112", 1, false}, {"10", 5, "1", 1, true},     {"118", 3, "12", 1, false},
  };
  for (const auto& c : cases) {
    // Each case gets a new event, so counts from earlier cases do not mix in.
    event_ = new_event();
    photos_with(event_, c.frequent, c.frequent_photos);
    const Strings rare = photos_with(event_, c.rare, c.rare_photos);
    EXPECT_EQ(review(), c.picked ? rare : Strings{}) << c.rare << " against " << c.frequent;
  }
}

TEST_F(Lookalikes, TypedAndBurstNumbersStandAndFaceNumbersGoToReview) {
  photos_with(event_, "112", 5);
  const Strings typed = photos_with(event_, "12", 1, "manual");
  // The typed photo is also locked; it must keep its number despite the look-alike.
  ASSERT_TRUE(lib().conn().execute("UPDATE asset_numbers SET locked_manual = 1 WHERE asset_id = ?1", typed[0]));
  const Strings burst = photos_with(event_, "12", 1, "routine");
  const Strings face = photos_with(event_, "12", 1, "face");

  // Manual and routine numbers stand; only the photo read with the "face" origin is returned and
  // demoted.
  EXPECT_EQ(review(), face);
  EXPECT_EQ(numbers_of(typed[0]), (Strings{"12 confirmed"}));
  EXPECT_EQ(numbers_of(burst[0]), (Strings{"12 confirmed"}));
  EXPECT_EQ(numbers_of(face[0]), (Strings{"12 review"}));
  EXPECT_TRUE(tasks(typed[0]).empty());
  EXPECT_TRUE(tasks(burst[0]).empty());
}

TEST_F(Lookalikes, BurstNumbersDoNotMakeANumberFrequent) {
  photos_with(event_, "18", 1);
  // Routine photos are not counted, so 18 has one counted photo, the same as 10, and nothing is
  // picked.
  photos_with(event_, "18", 4, "routine");
  photos_with(event_, "10", 1);
  EXPECT_TRUE(review().empty());
}

TEST_F(Lookalikes, APhotoWithTwoLookalikesIsListedAndQueuedOnce) {
  photos_with(event_, "112", 5);
  photos_with(event_, "18", 5);
  const Strings both = photos_with(event_, "12", 1);
  insert_keyed_number(lib(), event_, both[0], "10", "10", "confirmed", "auto_local");

  // 12 misreads 112 and 10 misreads 18, yet the photo is returned once and gets one task.
  EXPECT_EQ(review(), both);
  EXPECT_EQ(numbers_of(both[0]), (Strings{"10 review", "12 review"}));
  EXPECT_EQ(tasks(both[0]), (Strings{"pending_authorization"}));
}

TEST_F(Lookalikes, OtherEventsAreNeitherCountedNorChanged) {
  const std::string other = new_event();
  photos_with(other, "112", 5);
  const Strings rare_elsewhere = photos_with(other, "12", 1);
  photos_with(event_, "12", 1);
  // Photos of 112 in another event do not make 12 rare here, and that event's own 12 stays
  // confirmed.
  EXPECT_TRUE(review().empty());
  EXPECT_EQ(numbers_of(rare_elsewhere[0]), (Strings{"12 confirmed"}));
}

}  // namespace
