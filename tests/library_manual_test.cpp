// Typed numbers and the lock they put on a photo: what replaces what, what is logged, what a
// refusal or a failure leaves, and how the lock is lifted again.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "library.h"
#include "support/event_library.h"
#include "support/library_rows.h"

namespace {

using testsupport::insert_asset;
using testsupport::insert_keyed_number;
using Strings = std::vector<std::string>;

// One number row of a photo as the assertions compare it.
struct NumberRow {
  // Display text as shown, grouping key, origin, state, and the locked_manual flag (0 or 1).
  std::string display;
  std::string key;
  std::string origin;
  std::string state;
  std::int64_t locked = 0;

  // Defaulted comparison, so EXPECT_EQ can compare whole rows and vectors of rows.
  friend bool operator==(const NumberRow&, const NumberRow&) = default;
};

// Prints a row in assertion failure messages.
std::ostream& operator<<(std::ostream& out, const NumberRow& row) {
  return out << row.display << "/" << row.key << "/" << row.origin << "/" << row.state << "/" << row.locked;
}

class ManualNumbers : public testsupport::EventLibraryTest {
 protected:
  void SetUp() override {
    // Stops before inserting the photos if the base setup failed.
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    insert_asset(*lib, event, "a1");
    insert_asset(*lib, event, "a2");
  }

  Status type(const std::string& asset_id, const Strings& typed) { return type_in(event, asset_id, typed); }
  // Every typed list goes through set_manual_numbers, which replaces the photo's numbers as a
  // whole.
  Status type_in(const std::string& event_id, const std::string& asset_id, const Strings& typed) {
    return lib->set_manual_numbers(event_id, asset_id, typed);
  }

  std::vector<NumberRow> numbers_of(const std::string& asset_id) {
    std::vector<NumberRow> rows;
    // Ordered by display text, so "07" comes before "7".
    auto read = db::for_each_row(
        lib->conn(),
        "SELECT display_number, grouping_key, origin, state, locked_manual FROM asset_numbers WHERE asset_id = ?1 "
        "ORDER BY display_number",
        [&](const db::Row& r) {
          rows.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.i64(4)});
        },
        asset_id);
    EXPECT_TRUE(read);
    return rows;
  }

  std::string id_of_number(const std::string& asset_id, const std::string& key) {
    // The result can fail or hold no row; either gives an empty id after failing the test.
    auto id = db::first_text(lib->conn(), "SELECT id FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = ?2",
                             asset_id, key);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }

  // "action display key" per logged row, in the order written.
  Strings corrections_of(const std::string& asset_id) {
    Strings rows;
    auto read = db::for_each_row(
        lib->conn(),
        "SELECT action, display_number, grouping_key, note, created_at FROM manual_corrections WHERE asset_id = ?1 "
        "ORDER BY rowid",
        [&](const db::Row& r) {
          // Every log row must have no note and a 20-character created_at.
          EXPECT_TRUE(r.is_null(3));
          EXPECT_EQ(r.text(4).size(), 20u);
          // A missing number or key is shown as "-", as in "verify_unknown - -".
          rows.push_back(r.text(0) + " " + r.opt_text(1).value_or("-") + " " + r.opt_text(2).value_or("-"));
        },
        asset_id);
    EXPECT_TRUE(read);
    return rows;
  }

  NumberRow typed(const std::string& display, const std::string& key) {
    // A typed number is expected as manual, confirmed and locked.
    return {display, key, "manual", "confirmed", 1};
  }
  NumberRow read_auto(const std::string& display, const std::string& state) {
    // An untouched number is auto_local, keyed by its own display text, and unlocked.
    return {display, display, "auto_local", state, 0};
  }
};

TEST_F(ManualNumbers, TypedNumberReplacesEveryNumberOfThePhotoAndLocksIt) {
  insert_keyed_number(*lib, event, "a1", "46", "46", "confirmed");
  insert_keyed_number(*lib, event, "a1", "12", "12", "confirmed");
  insert_keyed_number(*lib, event, "a1", "21", "21", "review");
  insert_keyed_number(*lib, event, "a1", "33", "33", "confirmed", "routine");
  insert_keyed_number(*lib, event, "a2", "12", "12", "confirmed");

  // Even 46, which already existed, is rewritten as a manual row; the review and routine numbers
  // go too.
  ASSERT_TRUE(type("a1", {"46"}));

  EXPECT_EQ(numbers_of("a1"), std::vector<NumberRow>{typed("46", "46")});
  EXPECT_TRUE(locked("a1"));
  // Only the typed number is logged; removing the others is not logged.
  EXPECT_EQ(corrections_of("a1"), Strings{"assign 46 46"});
  // Another photo keeps what was read on it.
  EXPECT_EQ(numbers_of("a2"), std::vector<NumberRow>{read_auto("12", "confirmed")});
  EXPECT_FALSE(locked("a2"));
}

TEST_F(ManualNumbers, TypingNoNumberLocksThePhotoWithoutNumbers) {
  insert_keyed_number(*lib, event, "a1", "46", "46", "confirmed");
  insert_keyed_number(*lib, event, "a1", "21", "21", "review");
  ASSERT_TRUE(type("a1", {"46", "9"}));

  // An empty list removes every number and keeps the lock, logged as verify_unknown with no
  // number.
  ASSERT_TRUE(type("a1", {}));

  EXPECT_TRUE(numbers_of("a1").empty());
  EXPECT_TRUE(locked("a1"));
  EXPECT_EQ(corrections_of("a1"), (Strings{"assign 46 46", "assign 9 9", "verify_unknown - -"}));
}

TEST_F(ManualNumbers, OneRowAndOneLogPerGroupingKeyTheFirstTypedWins) {
  struct Case {
    bool collapse;
    Strings typed;
    std::vector<NumberRow> rows;
    Strings log;
  };
  // Spaces are trimmed and "#7a" is stored as "7A". In a collapsing event 07, 7 and 007 share key
  // 7, and the first typed wins the display "07".
  const std::vector<Case> cases = {
      {false, {"12", " 12 ", "12"}, {typed("12", "12")}, {"assign 12 12"}},
      {false, {"#7a", "7A"}, {typed("7A", "7A")}, {"assign 7A 7A"}},
      {true, {"07", "7", "007"}, {typed("07", "7")}, {"assign 07 7"}},
      // Without collapse 07 and 7 are two numbers; the log keeps the typing order.
      {false, {"7", "07"}, {typed("07", "07"), typed("7", "7")}, {"assign 7 7", "assign 07 07"}},
  };
  for (const auto& c : cases) {
    std::string event_id = make_event(c.collapse);
    // The case index names a new photo (b0 to b3) for each case.
    std::string photo = "b" + std::to_string(&c - cases.data());
    insert_asset(*lib, event_id, photo);
    ASSERT_TRUE(type_in(event_id, photo, c.typed));
    EXPECT_EQ(numbers_of(photo), c.rows) << c.typed.front();
    EXPECT_EQ(corrections_of(photo), c.log) << c.typed.front();
  }
}

TEST_F(ManualNumbers, RefusedNumberFailsBeforeAnythingIsWritten) {
  insert_keyed_number(*lib, event, "a1", "12", "12", "confirmed");
  const std::vector<NumberRow> before = numbers_of("a1");

  struct Case {
    Strings typed;
    std::string refused;
  };
  // One refused entry refuses the whole list, even when it comes after a valid one.
  const std::vector<Case> cases = {
      {{"46", "12345"}, "12345"},  // moto allows four digits
      {{"46", "", "99"}, ""},
      {{" A12B ", "46"}, " A12B "},  // refused as typed, not as normalised
  };
  for (const auto& c : cases) {
    auto typed_result = type("a1", c.typed);
    ASSERT_FALSE(typed_result);
    EXPECT_EQ(typed_result.error().kind(), error::Kind::InvalidNumber);
    // The error holds the entry as typed, spaces included.
    EXPECT_EQ(typed_result.error().text(), c.refused);
    EXPECT_EQ(typed_result.error().discipline(), recognize::Discipline::Moto);
  }
  // After every refusal the old row, the unlocked state and the empty log are unchanged.
  EXPECT_EQ(numbers_of("a1"), before);
  EXPECT_FALSE(locked("a1"));
  EXPECT_TRUE(corrections_of("a1").empty());
}

TEST_F(ManualNumbers, UnknownPhotoOrPhotoOfAnotherEventWritesNothing) {
  std::string other = make_event(false);
  insert_keyed_number(*lib, event, "a1", "12", "12", "confirmed");

  // A real photo of the wrong event and a made-up photo both give AssetNotFound.
  for (const auto& [event_id, photo] : {std::pair{other, std::string("a1")}, std::pair{event, std::string("zz")}}) {
    auto typed_result = type_in(event_id, photo, {"46"});
    ASSERT_FALSE(typed_result);
    EXPECT_EQ(typed_result.error().kind(), error::Kind::AssetNotFound) << event_id << " " << photo;
  }
  EXPECT_EQ(numbers_of("a1"), std::vector<NumberRow>{read_auto("12", "confirmed")});
  EXPECT_FALSE(locked("a1"));
  EXPECT_TRUE(corrections_of("a1").empty());

  auto unknown_event = type_in("no-such-event", "a1", {"46"});
  ASSERT_FALSE(unknown_event);
  // An unknown event is reported as EventNotFound rather than as a missing photo.
  EXPECT_EQ(unknown_event.error().kind(), error::Kind::EventNotFound);
}

TEST_F(ManualNumbers, TypingAgainKeepsTheRowOfAKeyTypedBefore) {
  std::string collapsing = make_event(true);
  insert_asset(*lib, collapsing, "c1");
  ASSERT_TRUE(type_in(collapsing, "c1", {"7", "9"}));
  std::string row_of_7 = id_of_number("c1", "7");

  // In a collapsing event 07 has key 7, so the same row is kept with a new display, and 9 is
  // dropped.
  ASSERT_TRUE(type_in(collapsing, "c1", {"07", "5"}));

  EXPECT_EQ(numbers_of("c1"), (std::vector<NumberRow>{typed("07", "7"), typed("5", "5")}));
  EXPECT_EQ(id_of_number("c1", "7"), row_of_7);
  // Every typing logs each number again, even a key that was already there.
  EXPECT_EQ(corrections_of("c1"), (Strings{"assign 7 7", "assign 9 9", "assign 07 7", "assign 5 5"}));
}

TEST_F(ManualNumbers, TypingASubsetDropsTheNumbersNotTypedAgain) {
  ASSERT_TRUE(type("a1", {"5", "9"}));
  std::string row_of_5 = id_of_number("a1", "5");

  ASSERT_TRUE(type("a1", {"5"}));

  EXPECT_EQ(numbers_of("a1"), std::vector<NumberRow>{typed("5", "5")});
  // A number typed again keeps its row id; the one left out is removed.
  EXPECT_EQ(id_of_number("a1", "5"), row_of_5);
}

TEST_F(ManualNumbers, DatabaseRefusesToTakeALockedNumberAwayFromTheTypedOrigin) {
  ASSERT_TRUE(type("a1", {"46"}));

  // A direct update of a locked row's origin and display fails.
  auto overwritten =
      lib->conn().execute("UPDATE asset_numbers SET origin = 'ocr', display_number = '47' WHERE asset_id = 'a1'");
  ASSERT_FALSE(overwritten);
  EXPECT_EQ(overwritten.error().kind(), error::Kind::Sqlite);
  // The database error mentions the manual lock, and the row stays as typed.
  EXPECT_NE(overwritten.error().text().find("manual lock"), std::string::npos) << overwritten.error().display();
  EXPECT_EQ(numbers_of("a1"), std::vector<NumberRow>{typed("46", "46")});
}

TEST_F(ManualNumbers, ReadingLeavesALockedPhotoAloneAndReplacesItsNumbersOnceUnlocked) {
  const recognize::Decision reading{
      .status = "CONFIRMED",
      .engine = "test",
      .confirmed = {{.display_number = "88", .key_text = "88", .score = 80, .competitive = true}},
      .review = {},
      .scene = std::nullopt,
  };
  ASSERT_TRUE(type("a1", {"46"}));
  // An automatic reading of a locked photo succeeds but changes nothing.
  ASSERT_TRUE(lib->save_automatic(event, "a1", "tesseract", reading));
  EXPECT_EQ(numbers_of("a1"), std::vector<NumberRow>{typed("46", "46")});

  ASSERT_TRUE(lib->clear_manual_lock("a1"));
  EXPECT_FALSE(locked("a1"));
  auto confirmed = lib->confirmed_numbers("a1");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, Strings{"46"});
  // Unlocking keeps the typed number as manual and confirmed, only without the lock.
  EXPECT_EQ(numbers_of("a1"), (std::vector<NumberRow>{{"46", "46", "manual", "confirmed", 0}}));

  ASSERT_TRUE(lib->save_automatic(event, "a1", "tesseract", reading));
  confirmed = lib->confirmed_numbers("a1");
  ASSERT_TRUE(confirmed);
  // Once unlocked, the next automatic reading replaces the typed number.
  EXPECT_EQ(*confirmed, Strings{"88"});
}

TEST_F(ManualNumbers, UnlockingIsLoggedEvenOnAnOpenPhoto) {
  insert_keyed_number(*lib, event, "a2", "12", "12", "confirmed");

  ASSERT_TRUE(lib->clear_manual_lock("a2"));

  // Unlocking is logged even when the photo was never locked, and its numbers stay.
  EXPECT_EQ(corrections_of("a2"), Strings{"allow_reanalysis - -"});
  EXPECT_EQ(numbers_of("a2"), std::vector<NumberRow>{read_auto("12", "confirmed")});
  auto unknown = lib->clear_manual_lock("zz");
  ASSERT_FALSE(unknown);
  // An unknown photo gives AssetNotFound rather than a silent log entry.
  EXPECT_EQ(unknown.error().kind(), error::Kind::AssetNotFound);
}

TEST_F(ManualNumbers, FailureInsideTheWriteLeavesNumbersAndLockAsTheyWere) {
  insert_keyed_number(*lib, event, "a1", "12", "12", "confirmed");
  // The log is written last, so every change before it must be rolled back.
  const char* refuse_log =
      "CREATE TEMP TRIGGER refuse_log BEFORE INSERT ON main.manual_corrections BEGIN SELECT RAISE(ABORT, 'log "
      "refused'); END;";
  // A temporary trigger on main.manual_corrections makes the log insert fail for this connection
  // only.
  ASSERT_TRUE(lib->conn().exec(refuse_log));

  auto typed_result = type("a1", {"46"});
  ASSERT_FALSE(typed_result);
  EXPECT_EQ(typed_result.error().kind(), error::Kind::Sqlite);
  // The typing fails with a SQLite error; the old number stays and no lock is set.
  EXPECT_EQ(numbers_of("a1"), std::vector<NumberRow>{read_auto("12", "confirmed")});
  EXPECT_FALSE(locked("a1"));

  ASSERT_TRUE(lib->conn().exec("DROP TRIGGER temp.refuse_log"));
  ASSERT_TRUE(type("a2", {"5"}));
  ASSERT_TRUE(lib->conn().exec(refuse_log));
  // With the trigger back, unlocking fails, so the lock and the typed number stay as they were.
  ASSERT_FALSE(lib->clear_manual_lock("a2"));
  EXPECT_TRUE(locked("a2"));
  EXPECT_EQ(numbers_of("a2"), std::vector<NumberRow>{typed("5", "5")});
}

}  // namespace
