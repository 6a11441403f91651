// The number decision routes over real HTTP on a prepared library: typing numbers, unlocking,
// deciding review candidates and choosing a number's cover, and the sentences of refused inputs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "support/answers.h"
#include "support/library_rows.h"
#include "support/served_library.h"

namespace {

using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;
using testsupport::insert_asset;
using testsupport::insert_keyed_number;
using testsupport::insert_thumb;
using Strings = std::vector<std::string>;

// Photos a1–a4 sit in event "Gara" and v1 in aviation event "Raduno". In review, a1 has 46
// confirmed and 21 as a candidate, a2 has 33 and 35 as candidates, a3 has 46 confirmed, and a4 has
// nothing.
class NumberRoutes : public testsupport::ServedLibraryTest {
 protected:
  void SetUp() override {
    {
      // The inner block ends this handle's lifetime before start_server() runs, so the server
      // works on the rows written here.
      auto lib = library();
      auto made = lib.create_event("Gara", std::nullopt, std::nullopt, false);
      ASSERT_TRUE(made);
      event = *made;
      // The aviation event takes different number rules: up to 7 letters or digits, as its refusal
      // case shows.
      auto flying = lib.create_event("Raduno", std::nullopt, std::nullopt, false, recognize::Discipline::Aviation);
      ASSERT_TRUE(flying);
      aviation = *flying;
      for (const auto* id : {"a1", "a2", "a3", "a4"}) insert_asset(lib, event, id);
      insert_asset(lib, aviation, "v1");
      insert_keyed_number(lib, event, "a1", "46", "46", "confirmed");
      insert_keyed_number(lib, event, "a1", "21", "21", "review");
      insert_keyed_number(lib, event, "a2", "33", "33", "review");
      insert_keyed_number(lib, event, "a2", "35", "35", "review");
      insert_keyed_number(lib, event, "a3", "46", "46", "confirmed");
      // Only a1 and a3 get thumbnails, and both carry the confirmed 46 whose cover the tests
      // choose.
      insert_thumb(lib, "a1", (dir / "a1.jpg").string());
      insert_thumb(lib, "a3", (dir / "a3.jpg").string());
    }
    start_server();
  }

  // Every accepted decision answers 200 with exactly {"ok":true}. The body is compared as text, so
  // spacing and key order count too.
  void expect_ok(const std::string& path, const json& body) {
    auto answer = api->post(path, body);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path << " " << answer->body;
    EXPECT_EQ(answer->body, R"({"ok":true})") << path;
  }

  // A failed query fails the test and reads as no numbers, so later checks compare against an
  // empty list.
  Strings confirmed(const std::string& asset_id) {
    auto numbers = library().confirmed_numbers(asset_id);
    EXPECT_TRUE(numbers);
    return numbers ? *numbers : Strings{};
  }

  // A failed query fails the test and reads as unlocked.
  bool locked(const std::string& asset_id) {
    auto lock = library().is_manual_locked(asset_id);
    EXPECT_TRUE(lock);
    return lock && *lock;
  }

  std::string event;
  std::string aviation;
};

// Each refused request must answer its exact sentence. Afterwards the library must still hold what
// SetUp wrote.
TEST_F(NumberRoutes, RefusedInputsAnswerTheirSentenceAndChangeNothing) {
  struct Case {
    const char* path;
    json body;
    std::string error;
  };
  // The shared tail of the race-number refusal, put after the sent text in «».
  const std::string not_a_number = " non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera.";
  // One bad item refuses the whole list, as "46" beside "12345" shows. A photo outside the named
  // event reads as not found. A number already confirmed, like 46 on a1, is refused just like one
  // that was never a candidate.
  const std::vector<Case> cases = {
      {"/api/assign", {{"asset_id", "a1"}, {"numbers", {"5"}}}, "Scegli o crea un evento."},
      {"/api/assign", {{"event_id", event}, {"numbers", {"5"}}}, "Manca il campo asset_id."},
      {"/api/assign",
       {{"event_id", event}, {"asset_id", "a1"}, {"numbers", {"46", "12345"}}},
       "«12345»" + not_a_number},
      // Texts arrive untrimmed and empty ones are kept, so the refusal names them as sent.
      {"/api/assign", {{"event_id", event}, {"asset_id", "a1"}, {"numbers", {"7", ""}}}, "«»" + not_a_number},
      {"/api/assign", {{"event_id", event}, {"asset_id", "a1"}, {"numbers", {" A1B "}}}, "« A1B »" + not_a_number},
      {"/api/assign",
       {{"event_id", aviation}, {"asset_id", "v1"}, {"numbers", {"IABCDEFG"}}},
       "«IABCDEFG» non è una marca né un numero di gara: fino a 7 lettere o cifre."},
      {"/api/assign", {{"event_id", event}, {"asset_id", "zz"}, {"numbers", {"5"}}}, "Foto non trovata."},
      {"/api/assign", {{"event_id", aviation}, {"asset_id", "a1"}, {"numbers", {"5"}}}, "Foto non trovata."},
      {"/api/assign", {{"event_id", "nope"}, {"asset_id", "a1"}, {"numbers", {"5"}}}, "Evento non trovato."},
      {"/api/unlock", json::object(), "Manca il campo asset_id."},
      {"/api/unlock", {{"asset_id", "zz"}}, "Foto non trovata."},
      {"/api/review/confirm", {{"event_id", event}, {"asset_id", "a1"}}, "Manca il campo number."},
      {"/api/review/confirm",
       {{"event_id", event}, {"asset_id", "a1"}, {"number", "22"}},
       "Quel numero non è tra i candidati di questa foto."},
      {"/api/review/confirm",
       {{"event_id", event}, {"asset_id", "a1"}, {"number", "46"}},
       "Quel numero non è tra i candidati di questa foto."},
      {"/api/review/reject", {{"asset_id", "a1"}}, "Scegli o crea un evento."},
      {"/api/review/reject", {{"event_id", event}, {"asset_id", "a4"}}, "Questa foto non ha candidati da scartare."},
      {"/api/riders/cover", {{"event_id", event}, {"asset_id", "a1"}}, "Manca il campo grouping_key."},
      {"/api/riders/cover", {{"event_id", event}, {"grouping_key", "46"}}, "Manca il campo asset_id."},
      {"/api/riders/cover",
       {{"event_id", event}, {"grouping_key", "21"}, {"asset_id", "a1"}},
       "Questa foto non ha quel numero confermato."},
      {"/api/riders/cover",
       {{"event_id", event}, {"grouping_key", "46"}, {"asset_id", "a2"}},
       "Questa foto non ha quel numero confermato."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(api->post(c.path, c.body)), c.error) << c.path << " " << c.body.dump();
  }
  // A body that is not JSON, here the bare word numbers, gets the generic sentence on each route.
  for (const auto* path : {"/api/assign", "/api/unlock", "/api/review/confirm", "/api/riders/cover"}) {
    EXPECT_EQ(error_of(api->post(path, std::string("numbers"))), "Richiesta non valida.") << path;
  }

  // Nothing was written: a1 keeps 46 confirmed and 21 as its only candidate, and 46's cover is
  // still a3.
  EXPECT_EQ(confirmed("a1"), Strings{"46"});
  auto candidates = library().review_numbers("a1");
  ASSERT_TRUE(candidates);
  EXPECT_EQ(*candidates, Strings{"21"});
  for (const auto* id : {"a1", "a2", "a4", "v1"}) EXPECT_FALSE(locked(id)) << id;
  auto covers = library().group_covers(event);
  ASSERT_TRUE(covers);
  EXPECT_EQ(covers->at("46"), "a3");
}

TEST_F(NumberRoutes, AssignLocksTheTypedNumbersAndUnlockGivesThePhotoBack) {
  // Items that are not strings are skipped.
  expect_ok("/api/assign", {{"event_id", event}, {"asset_id", "a1"}, {"numbers", {"12", 7, nullptr, "#46"}}});
  // 7 and null are dropped and "#46" is stored as 46, giving 12 and 46. Assigning also clears the
  // candidate 21 and locks the photo.
  EXPECT_EQ(confirmed("a1"), (Strings{"12", "46"}));
  EXPECT_TRUE(library().review_numbers("a1")->empty());
  EXPECT_TRUE(locked("a1"));

  // No list, or something else than a list, marks the photo as having no number.
  expect_ok("/api/assign", {{"event_id", event}, {"asset_id", "a2"}});
  // A plain string is not a list, so a3 loses its confirmed 46, just as a2 with no list loses its
  // candidates.
  expect_ok("/api/assign", {{"event_id", event}, {"asset_id", "a3"}, {"numbers", "46"}});
  for (const auto* id : {"a2", "a3"}) {
    EXPECT_TRUE(confirmed(id).empty()) << id;
    EXPECT_TRUE(library().review_numbers(id)->empty()) << id;
    EXPECT_TRUE(locked(id)) << id;
  }

  // The asset id is trimmed, so " a1 " unlocks a1. Unlocking keeps the numbers that were typed.
  expect_ok("/api/unlock", {{"asset_id", " a1 "}});
  EXPECT_FALSE(locked("a1"));
  EXPECT_EQ(confirmed("a1"), (Strings{"12", "46"}));
}

TEST_F(NumberRoutes, ReviewDecisionsEmptyTheQueue) {
  auto queue = body_json(api->get("/api/review?event=" + event));
  // The queue holds the two photos with candidates, a1 and a2; a4 has none and is not counted.
  EXPECT_EQ(queue.value("count", -1), 2);

  // "#21" confirms the candidate 21 beside 46, and the decision locks the photo.
  expect_ok("/api/review/confirm", {{"event_id", event}, {"asset_id", "a1"}, {"number", "#21"}});
  // Rejecting drops both of a2's candidates, 33 and 35, and locks it with no number, so the queue
  // empties.
  expect_ok("/api/review/reject", {{"event_id", event}, {"asset_id", "a2"}});

  EXPECT_EQ(confirmed("a1"), (Strings{"21", "46"}));
  EXPECT_TRUE(locked("a1"));
  EXPECT_TRUE(confirmed("a2").empty());
  EXPECT_TRUE(locked("a2"));
  queue = body_json(api->get("/api/review?event=" + event));
  EXPECT_EQ(queue.value("count", -1), 0);
}

TEST_F(NumberRoutes, ChosenCoverWinsOverTheRanking) {
  // a3 carries 46 alone and ranks first until a1 is chosen.
  auto before = library().group_covers(event);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at("46"), "a3");
  // a1 also carries the confirmed 46, so it may be chosen, and the choice overrides a3's ranking.
  expect_ok("/api/riders/cover", {{"event_id", event}, {"grouping_key", "46"}, {"asset_id", "a1"}});
  auto after = library().group_covers(event);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("46"), "a1");

  // Choosing a3 explicitly moves the cover back.
  expect_ok("/api/riders/cover", {{"event_id", event}, {"grouping_key", "46"}, {"asset_id", "a3"}});
  after = library().group_covers(event);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("46"), "a3");
}

// These paths answer POST only: a GET gets 404, and the trailing-slash form "/api/assign/" is not
// matched either.
TEST_F(NumberRoutes, OnlyPostOfThesePathsIsAnswered) {
  for (const auto* path : {"/api/assign", "/api/unlock", "/api/review/confirm", "/api/review/reject",
                           "/api/riders/cover", "/api/assign/"}) {
    auto answer = api->get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
}

}  // namespace
