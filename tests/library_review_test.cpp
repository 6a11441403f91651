// Deciding review candidates: which candidate a sent number chooses, what confirming and
// rejecting keep, lock and log, and what is refused without changing anything.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "support/event_library.h"
#include "support/library_rows.h"

namespace {

using testsupport::insert_asset;
using testsupport::insert_keyed_number;
using Strings = std::vector<std::string>;

class ReviewDecision : public testsupport::EventLibraryTest {
 protected:
  // Every test starts with photo a1 in the fixture's event.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    insert_asset(*lib, event, "a1");
  }

  // Passes the display text for both text arguments of insert_keyed_number. An empty event_id
  // means the fixture's event.
  void number(const std::string& asset_id, const std::string& display, const std::string& state,
              const std::string& event_id = {}) {
    insert_keyed_number(*lib, event_id.empty() ? event : event_id, asset_id, display, display, state);
  }

  // "display/origin/state/locked" of every number row of the photo, in text order.
  Strings rows_of(const std::string& asset_id) {
    Strings rows;
    auto read = db::for_each_row(
        lib->conn(),
        "SELECT display_number, origin, state, locked_manual FROM asset_numbers WHERE asset_id = ?1 ORDER BY "
        "display_number",
        [&](const db::Row& r) {
          // locked_manual is read with i64, so the flag appears as 1 or 0 at the end of each row.
          rows.push_back(r.text(0) + "/" + r.text(1) + "/" + r.text(2) + "/" + std::to_string(r.i64(3)));
        },
        asset_id);
    EXPECT_TRUE(read);
    return rows;
  }

  Strings corrections_of(const std::string& asset_id) {
    Strings rows;
    auto read = db::for_each_row(
        lib->conn(), "SELECT action, display_number FROM manual_corrections WHERE asset_id = ?1 ORDER BY rowid",
        [&](const db::Row& r) { rows.push_back(r.text(0) + " " + r.opt_text(1).value_or("-")); }, asset_id);
    EXPECT_TRUE(read);
    return rows;
  }
};

TEST_F(ReviewDecision, ConfirmingKeepsTheConfirmedNumbersAddsTheChosenOneAndLocks) {
  number("a1", "12", "confirmed");
  number("a1", "21", "review");
  number("a1", "27", "review");

  // Choosing 27 removes the other review candidate, 21. The earlier confirmed 12 is rewritten with
  // origin manual, the photo is locked, and each kept number is logged as one assign, in number
  // order.
  ASSERT_TRUE(lib->resolve_review(event, "a1", "27"));

  EXPECT_EQ(rows_of("a1"), (Strings{"12/manual/confirmed/1", "27/manual/confirmed/1"}));
  EXPECT_TRUE(locked("a1"));
  EXPECT_EQ(corrections_of("a1"), (Strings{"assign 12", "assign 27"}));
}

TEST_F(ReviewDecision, SentNumberChoosesTheCandidateOfItsGroupingKeyAsStored) {
  struct Case {
    bool collapse;
    std::string candidate;
    std::string sent;
  };
  // In each case the stored confirmed number must be the candidate's own text. The sent text only
  // has to reach the same grouping key under the event's collapse setting: for example "007" stays
  // stored even though "7" was sent.
  const std::vector<Case> cases = {
      {true, "7", "07"},     // the candidate's own text is stored, not the one sent
      {false, "12", "#12"},  // the sent text is normalised first
      {false, "7A", " 7a "},
      {true, "007", "7"},
  };
  for (const auto& c : cases) {
    // A fresh event per case applies that case's collapse flag and keeps the photos of different
    // cases apart.
    std::string event_id = make_event(c.collapse);
    // The photo id comes from the case's index, giving b0 to b3.
    std::string photo = "b" + std::to_string(&c - cases.data());
    insert_asset(*lib, event_id, photo);
    number(photo, c.candidate, "review", event_id);
    // A second candidate, 99, makes the choice real. It must be gone after the decision, as the
    // empty review list shows.
    number(photo, "99", "review", event_id);

    ASSERT_TRUE(lib->resolve_review(event_id, photo, c.sent)) << c.sent;
    auto confirmed = lib->confirmed_numbers(photo);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, Strings{c.candidate}) << c.sent;
    EXPECT_TRUE(lib->review_numbers(photo)->empty());
  }
}

TEST_F(ReviewDecision, RejectingKeepsOnlyTheConfirmedNumbersOrNone) {
  insert_asset(*lib, event, "a2");
  number("a1", "12", "confirmed");
  number("a1", "21", "review");
  number("a1", "27", "review");
  number("a2", "33", "review");

  // Rejecting with no number discards every review candidate.
  ASSERT_TRUE(lib->resolve_review(event, "a1", std::nullopt));
  ASSERT_TRUE(lib->resolve_review(event, "a2", std::nullopt));

  EXPECT_EQ(rows_of("a1"), Strings{"12/manual/confirmed/1"});
  EXPECT_EQ(corrections_of("a1"), Strings{"assign 12"});
  // a2 had only a review candidate, so it ends with no numbers but still locked. It logs one
  // verify_unknown with no number.
  EXPECT_TRUE(rows_of("a2").empty());
  EXPECT_TRUE(locked("a2"));
  EXPECT_EQ(corrections_of("a2"), Strings{"verify_unknown -"});
}

// Numbers confirmed under older rules (here five digits, then the event became moto) stay as they
// are; only the chosen candidate must pass today's rules.
TEST_F(ReviewDecision, OnlyTheChosenNumberMeetsTodaysRules) {
  insert_asset(*lib, event, "a2");
  number("a1", "12345", "confirmed");
  number("a1", "46", "review");
  number("a2", "12345", "confirmed");
  number("a2", "46", "review");

  ASSERT_TRUE(lib->resolve_review(event, "a1", "46"));
  ASSERT_TRUE(lib->resolve_review(event, "a2", std::nullopt));

  EXPECT_EQ(rows_of("a1"), (Strings{"12345/manual/confirmed/1", "46/manual/confirmed/1"}));
  EXPECT_EQ(rows_of("a2"), Strings{"12345/manual/confirmed/1"});
  // Typing the same number is still refused.
  auto typed = lib->set_manual_numbers(event, "a1", Strings{"12345"});
  // set_manual_numbers checks every typed number against the moto rules. resolve_review checks
  // only the chosen candidate, so the five-digit number kept above is still refused here.
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), error::Kind::InvalidNumber);
}

TEST_F(ReviewDecision, RefusedDecisionsChangeNothing) {
  std::string other = make_event(false);
  insert_asset(*lib, event, "empty");
  number("a1", "12", "confirmed");
  number("a1", "21", "review");
  number("a1", "12345", "review");  // stored under older rules
  const Strings before = rows_of("a1");

  struct Case {
    std::string event_id;
    std::string photo;
    std::optional<std::string> sent;
    error::Kind kind;
    std::string text;
  };
  // 22 is no candidate, and 12 is confirmed rather than under review, so both get the "not among
  // the candidates" message. An unknown photo in a known event gets the same message, not
  // AssetNotFound. A review candidate breaking today's rules gives InvalidNumber with the number
  // as text. A photo of another event gives AssetNotFound, and an unknown event gives
  // EventNotFound.
  const std::vector<Case> cases = {
      {event, "a1", "22", error::Kind::Message, "Quel numero non è tra i candidati di questa foto."},
      {event, "a1", "12", error::Kind::Message, "Quel numero non è tra i candidati di questa foto."},
      {event, "zz", "21", error::Kind::Message, "Quel numero non è tra i candidati di questa foto."},
      {event, "empty", std::nullopt, error::Kind::Message, "Questa foto non ha candidati da scartare."},
      {event, "a1", "12345", error::Kind::InvalidNumber, "12345"},
      {other, "a1", "21", error::Kind::AssetNotFound, ""},
      {other, "a1", std::nullopt, error::Kind::AssetNotFound, ""},
      {"no-such-event", "a1", "21", error::Kind::EventNotFound, ""},
  };
  for (const auto& c : cases) {
    // The string_view points into the case's string, which outlives the call.
    std::optional<std::string_view> sent;
    if (c.sent) sent = *c.sent;
    auto decided = lib->resolve_review(c.event_id, c.photo, sent);
    ASSERT_FALSE(decided) << c.photo << " " << c.sent.value_or("-");
    EXPECT_EQ(decided.error().kind(), c.kind) << c.photo << " " << c.sent.value_or("-");
    EXPECT_EQ(decided.error().text(), c.text) << c.photo << " " << c.sent.value_or("-");
  }
  // After every refusal, a1's rows are as before, neither photo is locked and nothing is logged.
  EXPECT_EQ(rows_of("a1"), before);
  EXPECT_FALSE(locked("a1"));
  EXPECT_FALSE(locked("empty"));
  EXPECT_TRUE(corrections_of("a1").empty());
}

}  // namespace
