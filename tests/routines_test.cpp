/*
 * Tests the gymnastics routine filler in two layers. fill is a pure walk over Entry values in time
 * order, each an instant in milliseconds with a mark: a number, none, several numbers, or blocked.
 * It returns the indexes of unnumbered photos that take a number. apply does the same for an
 * event's photos in the library and rebuilds the event's rows of origin 'routine'. The Routines
 * fixture opens a library in a temporary directory with a gymnastics event, gym; helpers add
 * photos with stored capture times and confirmed numbers before apply runs and routine rows are
 * read back.
 */
#include "routines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using recognize::Discipline;
using routines::Blocked;
using routines::Empty;
using routines::Entry;
using routines::Number;
using routines::Pair;
using routines::Several;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::insert_asset;
using testsupport::insert_event;
using testsupport::insert_keyed_number;
using Routine = std::pair<std::string, std::string>;  // photo id, display number

// ---- the pure run walk

struct FillCase {
  const char* name;
  std::vector<Entry> entries;
  // The expected pairs of an index into entries and the display number, in entry order.
  std::vector<Pair> pairs;
};

// Builds an entry at ms milliseconds; the mark is moved in.
Entry at(std::int64_t ms, routines::Mark mark) { return Entry{ms, std::move(mark)}; }

// A run opens at a number. It pairs the empty photos after it only when the next numbered photo
// carries the same number and no step between consecutive entries exceeds 20000 ms. A blocked
// photo is skipped without ending the run, several numbers end it, and each closing number opens
// the next run.
TEST(Fill, PairsTheEmptyPhotosOfARunClosedByItsOwnNumber) {
  const Number n46{"46"};
  const Number n93{"93"};
  const std::vector<FillCase> cases = {
      {"nothing", {}, {}},
      {"between two of one number",
       {at(0, n46), at(5000, Empty{}), at(10000, Empty{}), at(15000, n46)},
       {{1, "46"}, {2, "46"}}},
      {"long pause before the empties", {at(0, n46), at(21000, Empty{}), at(26000, Empty{}), at(31000, n46)}, {}},
      {"long pause between the empties", {at(0, n46), at(5000, Empty{}), at(26000, Empty{}), at(31000, n46)}, {}},
      {"long pause before the closing number", {at(0, n46), at(5000, Empty{}), at(10000, Empty{}), at(31000, n46)}, {}},
      {"a blocked photo is passed over",
       {at(0, n46), at(5000, Empty{}), at(10000, Blocked{}), at(15000, Empty{}), at(20000, n46)},
       {{1, "46"}, {3, "46"}}},
      {"several numbers end the run",
       {at(0, n46), at(5000, Empty{}), at(10000, Several{}), at(15000, Empty{}), at(20000, n46)},
       {}},
      {"two different numbers", {at(0, n46), at(5000, Empty{}), at(10000, Empty{}), at(15000, n93)}, {}},
      {"empties before any number", {at(0, Empty{}), at(5000, Empty{}), at(10000, n46)}, {}},
      {"empties after the last number", {at(0, n46), at(5000, Empty{}), at(10000, Empty{})}, {}},
      {"gaps of exactly 20 s", {at(0, n46), at(20000, Empty{}), at(40000, n46)}, {{1, "46"}}},
      {"a gap of 20.001 s", {at(0, n46), at(20000, Empty{}), at(40001, n46)}, {}},
      {"a chain of one number",
       {at(0, n46), at(1000, Empty{}), at(2000, n46), at(3000, Empty{}), at(4000, n46)},
       {{1, "46"}, {3, "46"}}},
      {"another number starts a new run",
       {at(0, n46), at(1000, Empty{}), at(2000, n93), at(3000, Empty{}), at(4000, n93)},
       {{3, "93"}}},
      {"a number after a long pause starts a new run",
       {at(0, n46), at(30000, n46), at(35000, Empty{}), at(40000, n46)},
       {{2, "46"}}},
      {"a number after several numbers starts a new run",
       {at(0, n46), at(1000, Several{}), at(2000, n46), at(3000, Empty{}), at(4000, n46)},
       {{3, "46"}}},
      {"equal instants", {at(0, n46), at(0, Empty{}), at(0, n46)}, {{1, "46"}}},
  };
  // Each case compares the whole result, so an extra or missing pair fails.
  for (const auto& c : cases) EXPECT_EQ(routines::fill(c.entries), c.pairs) << c.name;
}

// ---- apply on a library

class Routines : public ::testing::Test {
 protected:
  // Each test gets a fresh library file. The event is switched to gymnastics because apply leaves
  // other disciplines alone, as the moto test shows.
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
    insert_event(lib(), "gym");
    ASSERT_TRUE(lib().set_discipline("gym", Discipline::Gymnastics));
  }

  // lib_ is filled by SetUp; calling lib() before that dereferences an empty optional.
  library::Library& lib() { return *lib_; }

  template <class... Args>
  void sql(const std::string& statement, const Args&... args) {
    // Arguments bind to ?1, ?2 in order. An ASSERT inside a void helper returns only from the
    // helper, so the caller keeps running after a failure.
    auto done = lib().conn().execute(statement, args...);
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }

  // A photo of the event, imported after the ones before it; captured_at as stored (or NULL).
  void photo(const std::string& id, std::optional<std::string> captured_at, const std::string& event_id = "gym") {
    // insert_asset fixes the import order that breaks ties between equal capture times. The UPDATE
    // then stores captured_at as raw text, or NULL for nullopt, so tests can plant missing or
    // unreadable times.
    insert_asset(lib(), event_id, id);
    sql("UPDATE assets SET captured_at = ?2 WHERE id = ?1", id, captured_at);
  }
  // A photo captured `seconds` (may carry milliseconds) after 10:00:00 on one day.
  void photo_at(const std::string& id, const std::string& seconds, const std::string& event_id = "gym") {
    // Seconds are appended to a fixed minute, so "06.007" stores 10:00:06.007.
    photo(id, "2024-05-01T10:00:" + seconds, event_id);
  }
  // Stores the number as both display text and grouping key in state confirmed; the origin
  // defaults to a local automatic read.
  void confirmed(const std::string& id, const std::string& number, const std::string& origin = "auto_local",
                 const std::string& event_id = "gym") {
    insert_keyed_number(lib(), event_id, id, number, number, "confirmed", origin);
  }

  // The smallest run: a (10:00:00) and c (10:00:10) read 46 and b between them has no number; in a
  // gymnastics event the routine gives b 46. Ids take the prefix.
  void run_of_46(const std::string& event_id = "gym", const std::string& prefix = "") {
    photo_at(prefix + "a", "00", event_id);
    photo_at(prefix + "b", "05", event_id);
    photo_at(prefix + "c", "10", event_id);
    confirmed(prefix + "a", "46", "auto_local", event_id);
    confirmed(prefix + "c", "46", "auto_local", event_id);
  }

  // Fails the test if apply reports an error.
  void apply(const std::string& event_id = "gym") {
    auto applied = routines::apply(lib(), event_id);
    ASSERT_TRUE(applied) << applied.error().display();
  }

  // Reads back only rows of origin 'routine' for the event, sorted by asset id so that ElementsAre
  // can compare them in a fixed order.
  std::vector<Routine> routine_numbers(const std::string& event_id = "gym") {
    std::vector<Routine> found;
    auto read = db::for_each_row(
        lib().conn(),
        "SELECT asset_id, display_number FROM asset_numbers WHERE event_id = ?1 AND origin = 'routine' "
        "ORDER BY asset_id",
        [&](const db::Row& row) { found.emplace_back(row.text(0), row.text(1)); }, event_id);
    EXPECT_TRUE(read) << read.error().display();
    return found;
  }

  testsupport::TempDir dir_;
  // Stays empty until SetUp opens the library into it.
  std::optional<library::Library> lib_;
};

// Each case clears photos and numbers, then places a, b and c. The closing 46 is entered with
// origin manual, so a hand-entered number closes the run like an automatic read.
TEST_F(Routines, APhotoBetweenTwoOfOneNumberWithinTwentySecondsGetsIt) {
  struct Case {
    const char* first;
    const char* middle;
    const char* last;
    bool paired;
  };
  // Sub-second times whose 20 s gaps come out above 20.0 in floating-point seconds.
  const std::vector<Case> cases = {
      {"00", "10", "30", true},
      {"00", "10", "30.5", false},
      {"06.007", "26.007", "46.007", true},
      {"06.007", "26.008", "36.008", false},
      {"06.007", "16.007", "36.008", false},
  };
  // 06.007, 26.007 and 46.007 are exact 20000 ms steps and pair. Moving one end by a millisecond
  // makes a 20001 ms step, and nothing pairs.
  for (const auto& c : cases) {
    sql("DELETE FROM asset_numbers");
    sql("DELETE FROM assets");
    photo_at("a", c.first);
    photo_at("b", c.middle);
    photo_at("c", c.last);
    confirmed("a", "46");
    confirmed("c", "46", "manual");
    apply();
    if (c.paired) {
      EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"b", "46"})) << c.first << " " << c.middle << " " << c.last;
    } else {
      EXPECT_THAT(routine_numbers(), IsEmpty()) << c.first << " " << c.middle << " " << c.last;
    }
  }
}

// Both b and c lie between a and d, which share key 7 although their origins differ (face and
// manual). Each routine row copies display 07 and key 7 in state confirmed, is not locked and has
// no result id. Each gets a fresh 36-character id with a 4 at position 15, the layout of a random
// UUID, and both rows share one updated_at.
TEST_F(Routines, TheRoutineRowCopiesAnEventRowOfTheKey) {
  photo_at("a", "00");
  photo_at("b", "05");
  photo_at("c", "06");
  photo_at("d", "10");
  insert_keyed_number(lib(), "gym", "a", "07", "7", "confirmed", "face");
  insert_keyed_number(lib(), "gym", "d", "07", "7", "confirmed", "manual");
  apply();

  auto stmt = lib().conn().prepare(
      "SELECT asset_id, event_id, display_number, grouping_key, state, locked_manual, result_id IS NULL, "
      "length(id), substr(id, 15, 1), updated_at FROM asset_numbers WHERE origin = 'routine' ORDER BY asset_id");
  ASSERT_TRUE(stmt);
  std::vector<std::string> rows;
  std::vector<std::string> times;
  for (;;) {
    // more says whether a row is ready; a failed step ends the test through the ASSERT.
    auto more = stmt->next();
    ASSERT_TRUE(more);
    if (!*more) break;
    auto r = stmt->row();
    rows.push_back(r.text(0) + " " + r.text(1) + " " + r.text(2) + " " + r.text(3) + " " + r.text(4) + " " + r.text(5) +
                   " " + r.text(6) + " " + r.text(7) + " " + r.text(8));
    times.push_back(r.text(9));
  }
  EXPECT_THAT(rows, ElementsAre("b gym 07 7 confirmed 0 1 36 4", "c gym 07 7 confirmed 0 1 36 4"));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], times[1]);
}

TEST_F(Routines, PhotosThatDoNotTakePartArePassedOver) {
  // a 46 | b candidate to review | c locked by hand | d | e hidden, two numbers | f no time |
  // g not a date | h | i 46
  photo_at("a", "00");
  photo_at("b", "02");
  photo_at("c", "04");
  photo_at("d", "06");
  photo_at("e", "08");
  photo("f", std::nullopt);
  photo("g", "ieri");
  photo_at("h", "10");
  photo_at("i", "12");
  confirmed("a", "46");
  insert_keyed_number(lib(), "gym", "b", "47", "47", "review");
  sql("UPDATE assets SET manual_lock = 1 WHERE id = 'c'");
  confirmed("e", "46");
  confirmed("e", "93");
  sql("UPDATE assets SET hidden = 1 WHERE id = 'e'");
  confirmed("i", "46");
  // Only d and h get 46. The others neither receive a number nor break the run from a to i: b (a
  // review candidate), c (locked), e (hidden, with two numbers), f (no time) and g (an unreadable
  // time).
  apply();
  EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"d", "46"}, Routine{"h", "46"}));
}

// b is visible and carries 46 and 93, so it ends a's run. Since only a number opens a run, c
// between b and d receives nothing.
TEST_F(Routines, AVisiblePhotoWithSeveralNumbersEndsTheRun) {
  photo_at("a", "00");
  photo_at("b", "02");
  photo_at("c", "04");
  photo_at("d", "06");
  confirmed("a", "46");
  confirmed("b", "46");
  confirmed("b", "93");
  confirmed("d", "46");
  apply();
  EXPECT_THAT(routine_numbers(), IsEmpty());
}

TEST_F(Routines, AHiddenPhotoNeitherGetsNorGivesANumber) {
  run_of_46();
  sql("UPDATE assets SET hidden = 1 WHERE id IN ('b', 'c')");
  photo_at("d", "15");
  photo_at("e", "20");
  // With b and c left out, e at 20 s closes the run opened by a, and every step (0 to 15 to 20 s)
  // stays within 20 s.
  confirmed("e", "46");
  apply();
  // The run goes from a to e over the hidden photos; b is left out.
  EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"d", "46"}));
}

// Photos at the same instant keep import order, so at 05 the order is b, c, d, and only b falls
// inside the run that c closes.
TEST_F(Routines, EqualInstantsFollowImportOrder) {
  photo_at("a", "00");
  photo_at("b", "05");  // imported before the closing photo at the same instant: inside the run
  photo_at("c", "05");
  photo_at("d", "05");  // imported after it: after the run
  confirmed("a", "46");
  confirmed("c", "46");
  apply();
  EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"b", "46"}));
}

// apply rebuilds the routine rows from the current confirmed numbers. A second run neither
// duplicates b's row nor treats it as a number, and once c loses its 46 the next run removes b's
// row.
TEST_F(Routines, RerunsFollowTheCurrentNumbers) {
  run_of_46();
  apply();
  apply();  // its own routine row does not make b a numbered photo
  EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"b", "46"}));
  EXPECT_EQ(routine_numbers().size(), 1u);

  sql("DELETE FROM asset_numbers WHERE asset_id = 'c'");
  apply();
  EXPECT_THAT(routine_numbers(), IsEmpty());
}

// Each event gets its own prefixed run; rebuilding gym after its closing number is deleted must
// not touch gym2's row.
TEST_F(Routines, OnlyTheGivenEventIsRebuilt) {
  insert_event(lib(), "gym2");
  ASSERT_TRUE(lib().set_discipline("gym2", Discipline::Gymnastics));
  for (const char* event : {"gym", "gym2"}) {
    run_of_46(event, std::string(event) + "-");
  }
  apply("gym");
  apply("gym2");
  sql("DELETE FROM asset_numbers WHERE asset_id = 'gym-c'");
  apply("gym");
  EXPECT_THAT(routine_numbers("gym"), IsEmpty());
  EXPECT_THAT(routine_numbers("gym2"), ElementsAre(Routine{"gym2-b", "46"}));
}

// The moto event is never switched to gymnastics, so apply must neither give b a number nor remove
// the routine row planted on d.
TEST_F(Routines, OtherDisciplinesAreLeftUntouched) {
  insert_event(lib(), "moto");
  run_of_46("moto");
  photo_at("d", "15", "moto");
  // A routine row left from an earlier run is not this discipline's business.
  insert_keyed_number(lib(), "moto", "d", "46", "46", "confirmed", "routine");
  apply("moto");
  EXPECT_THAT(routine_numbers("moto"), ElementsAre(Routine{"d", "46"}));
}

// set_discipline removes the routine rows when the event leaves gymnastics, keeping the confirmed
// rows of a and c, and rebuilds them when it returns.
TEST_F(Routines, LeavingGymnasticsDropsTheRoutineNumbers) {
  run_of_46();
  apply();
  ASSERT_THAT(routine_numbers(), ElementsAre(Routine{"b", "46"}));

  ASSERT_TRUE(lib().set_discipline("gym", Discipline::Running));
  EXPECT_THAT(routine_numbers(), IsEmpty());
  auto kept = db::first_text(lib().conn(), "SELECT group_concat(asset_id, ',') FROM asset_numbers");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value_or(""), "a,c");

  // Coming back rebuilds them.
  ASSERT_TRUE(lib().set_discipline("gym", Discipline::Gymnastics));
  EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"b", "46"}));
}

// set_hidden reruns the routines: hiding c removes the closing 46, so b loses its routine number.
TEST_F(Routines, HidingAPhotoRerunsTheRoutines) {
  run_of_46();
  apply();
  auto hidden = lib().set_hidden("gym", std::vector<std::string>{"c"}, true, std::nullopt);
  ASSERT_TRUE(hidden) << hidden.error().display();
  EXPECT_THAT(routine_numbers(), IsEmpty());
}

// An id with no event row gives EventNotFound instead of an empty rebuild.
TEST_F(Routines, AnUnknownEventIsNotFound) {
  auto applied = routines::apply(lib(), "nessuno");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), error::Kind::EventNotFound);
}

// A manual_lock holding text instead of a number makes reading the photos fail with a Sqlite
// error. b's routine row survives, so the failed apply changes nothing.
TEST_F(Routines, ARowThatCannotBeReadLeavesTheOldNumbersInPlace) {
  run_of_46();
  apply();
  sql("UPDATE assets SET manual_lock = 'sì' WHERE id = 'c'");
  auto applied = routines::apply(lib(), "gym");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), error::Kind::Sqlite);
  EXPECT_THAT(routine_numbers(), ElementsAre(Routine{"b", "46"}));
  // The failed run left no transaction open.
  EXPECT_TRUE(lib().conn().begin_write());
}

}  // namespace
