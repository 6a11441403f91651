// The reading run's online part against the reading-service stub: batches of four sent together,
// answers stored in batch order, failures of one photo read on this computer, failures of the
// service stopping the online part with the photos set aside read locally.

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud.h"
#include "library.h"
#include "support/library_rows.h"
#include "support/online_event.h"

namespace {

using testsupport::ReadingStub;
using Counts = std::map<std::string, std::uint64_t>;

// Builds photos through the base fixture's `photo(width)` and scripts the reading-service stub's
// answer for each one by that same width, so every test addresses a photo both as `ids[n - 1]` and
// as `width(n)`.
class OnlineRun : public testsupport::OnlineEventTest {
 protected:
  // Photos of widths 401, 402, ...: the n-th photo answered by `answers[n]` (none: the stub's default).
  std::vector<std::string> photos(std::size_t count) {
    std::vector<std::string> ids;
    // Counting from 1 keeps `ids[n - 1]` and `width(n)` on the same photo: photos(3) gives the
    // widths 401, 402 and 403.
    for (std::size_t i = 1; i <= count; ++i) ids.push_back(photo(width(i)));
    return ids;
  }
  static std::uint32_t width(std::size_t n) { return 400 + static_cast<std::uint32_t>(n); }

  Result<cloud::ReadReport> run(const std::vector<std::string>& ids, bool online = true) {
    // Passing no credentials sends nothing to the service: every photo is read here by the "basic"
    // reader, as WithoutCredentialsNothingIsSent checks.
    return cloud::read_photos(*lib, event, ids, online ? std::optional(credentials) : std::nullopt, progress);
  }

  // Photo ids in the order their readings were stored.
  std::vector<std::string> store_order() { return rows("SELECT asset_id FROM recognition_results ORDER BY rowid"); }
  // Online answers are stored in batch order, then the photos read here, in the order their
  // readings end: photos read side by side fix no order among them.
  void expect_stored(const std::vector<std::string>& online, std::vector<std::string> local) {
    auto order = store_order();
    ASSERT_EQ(order.size(), online.size() + local.size());
    // The first `online.size()` rows must match the online list in exact order; every row after
    // that point belongs to photos read here.
    const auto local_start = order.begin() + std::ptrdiff_t(online.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), local_start), online);
    std::vector<std::string> stored_here(local_start, order.end());
    // Both sides are sorted, so photos read here only have to match as a set; `local` is taken by
    // value, so sorting it leaves the caller's list as it was.
    std::ranges::sort(stored_here);
    std::ranges::sort(local);
    EXPECT_EQ(stored_here, local);
  }
  std::string engine_of(const std::string& id) {
    auto latest = lib->latest_recognition(id);
    return latest && *latest ? (*latest)->second : "<none>";
  }

  static Steps one_step_per_photo(std::uint64_t total) {
    Steps expected;
    // Yields total + 1 steps from (0, total) to (total, total): total 3 gives (0,3), (1,3), (2,3),
    // (3,3).
    for (std::uint64_t i = 0; i <= total; ++i) expected.emplace_back(i, total);
    return expected;
  }
};

TEST_F(OnlineRun, SixPhotosGoOnlineFourAtATime) {
  auto ids = photos(6);
  // Photo n's answer confirms the number n, so each stored number shows which answer reached which
  // photo; the 800 ms delay keeps requests open together.
  for (std::size_t n = 1; n <= 6; ++n) answer(width(n), {confirms(std::to_string(n), std::chrono::milliseconds(800))});

  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->online, 6u);
  EXPECT_EQ(report->offline, 0u);
  EXPECT_EQ(report->counts, (Counts{{"CONFIRMED", 6}}));
  EXPECT_EQ(report->reader, std::nullopt);
  EXPECT_EQ(report->stopped, std::nullopt);
  EXPECT_EQ(steps, one_step_per_photo(6));
  // Four is the batch size: the six photos go as a batch of four and then a batch of two.
  EXPECT_EQ(stub.most_in_flight(), 4);
  EXPECT_EQ(store_order(), ids);
  for (std::size_t n = 1; n <= 6; ++n) {
    EXPECT_EQ(*lib->confirmed_numbers(ids[n - 1]), std::vector<std::string>{std::to_string(n)});
    EXPECT_EQ(engine_of(ids[n - 1]), "cloud");
  }
  for (const auto& received : stub.received()) {
    EXPECT_EQ(received.problems, std::vector<std::string>{});
    EXPECT_EQ(received.discipline, std::nullopt);  // a moto event
  }
}

TEST_F(OnlineRun, WithoutCredentialsNothingIsSent) {
  auto ids = photos(2);
  auto report = run(ids, false);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->online, 0u);
  EXPECT_EQ(report->offline, 2u);
  EXPECT_EQ(report->reader, "basic");
  EXPECT_TRUE(stub.received().empty());
}

TEST_F(OnlineRun, PhotosRefusedAloneAreReadHereAndTheOnlinePartGoesOn) {
  auto ids = photos(5);
  // 500, 503 and 422 each refuse one photo in a batch that otherwise answered, so those three are
  // read here and the run stays online.
  answer(width(1), {status(500)});
  answer(width(2), {confirms("2")});
  answer(width(3), {status(503)});
  answer(width(4), {status(422, R"({"error":"Foto troppo scura."})")});
  answer(width(5), {confirms("5")});

  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->online, 2u);
  EXPECT_EQ(report->offline, 3u);
  EXPECT_EQ(report->reader, "basic");
  EXPECT_EQ(report->stopped, std::nullopt);
  EXPECT_EQ(steps, one_step_per_photo(5));
  expect_stored({ids[1], ids[4]}, {ids[0], ids[2], ids[3]});
  // ids[0] was refused with 500, yet its stored reading comes from the local engine.
  EXPECT_EQ(engine_of(ids[0]), "tesseract");
}

TEST_F(OnlineRun, WholeBatchOfKindThreeStopsAndThePhotosSetAsideAreReadHere) {
  auto ids = photos(9);
  answer(width(2), {status(422)});
  for (std::size_t n = 5; n <= 8; ++n)
    answer(width(n), {status(500, R"({"error":"Guasto )" + std::to_string(n) + R"("})")});

  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  // Batch one (photos 1-4) answers except photo 2, which is refused alone. In batch two (photos
  // 5-8) all four fail, which stops the run with kind 3 and the first batch member's message.
  EXPECT_EQ(report->stopped, (cloud::Failure{3, "Guasto 5"}));
  EXPECT_EQ(report->online, 3u);
  EXPECT_EQ(report->offline, 6u);
  // Online in batch order, then the one refused alone, the set-aside batch and the never sent.
  expect_stored({ids[0], ids[2], ids[3]}, {ids[1], ids[4], ids[5], ids[6], ids[7], ids[8]});
  // 4 + 4 requests were received, and photo 9 was never sent; 3 were read online and 6 here (2,
  // 5-8 and 9).
  EXPECT_EQ(stub.received().size(), 8u);
  EXPECT_EQ(steps, one_step_per_photo(9));
}

TEST_F(OnlineRun, LostConnectionMidBatchKeepsTheOtherAnswers) {
  auto ids = photos(6);
  answer(width(2), {{.way = ReadingStub::Way::Close}});
  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  // The closed connection stops the run with kind 0; the three answers of that batch are kept.
  ASSERT_TRUE(report->stopped);
  EXPECT_EQ(report->stopped->kind, 0);
  EXPECT_EQ(report->online, 3u);
  EXPECT_EQ(report->offline, 3u);
  expect_stored({ids[0], ids[2], ids[3]}, {ids[1], ids[4], ids[5]});
  // Only the first batch was received, so photos 5 and 6 were read here without being sent.
  EXPECT_EQ(stub.received().size(), 4u);
}

TEST_F(OnlineRun, FirstOfTwoStopsIsKeptAndBothGoBackInBatchOrder) {
  auto ids = photos(4);
  answer(width(1), {status(402, R"({"error":"Credito finito."})")});
  answer(width(2), {status(401, R"({"error":"Chiave non valida."})")});
  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  // 402 and 401 both stop the run within one batch; only the first in batch order is reported, and
  // both photos are read here.
  EXPECT_EQ(report->stopped, (cloud::Failure{1, "Credito finito."}));
  EXPECT_EQ(report->online, 2u);
  expect_stored({ids[2], ids[3]}, {ids[0], ids[1]});
}

TEST_F(OnlineRun, OnlyLockedPhotosSendNothingAndStartNoReader) {
  auto ids = photos(3);
  for (const auto& id : ids) ASSERT_TRUE(lib->conn().execute("UPDATE assets SET manual_lock = 1 WHERE id = ?1", id));
  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  // Locked photos still step the progress and are counted, but no reader starts and nothing is
  // stored.
  EXPECT_EQ(report->counts, (Counts{{"manual_lock", 3}}));
  EXPECT_EQ(report->online, 0u);
  EXPECT_EQ(report->offline, 0u);
  EXPECT_EQ(report->reader, std::nullopt);
  EXPECT_EQ(steps, one_step_per_photo(3));
  EXPECT_TRUE(stub.received().empty());
  EXPECT_TRUE(store_order().empty());
}

TEST_F(OnlineRun, PhotoWithoutReadableImageIsReadHereAndMarkedUnreadable) {
  auto ids = photos(1);
  testsupport::insert_asset(*lib, event, "nofile");
  ids.push_back("nofile");
  auto report = run(ids);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->online, 1u);
  // "nofile" has no image, so it counts as an error and is marked PROCESSING_ERROR with engine
  // "none"; only one request goes out.
  EXPECT_EQ(report->errors, 1u);
  EXPECT_EQ(stub.received().size(), 1u);
  EXPECT_EQ(*lib->latest_recognition("nofile"), (std::pair<std::string, std::string>{"PROCESSING_ERROR", "none"}));
}

TEST_F(OnlineRun, AviationEventSendsItsDiscipline) {
  ASSERT_TRUE(lib->set_discipline(event, recognize::Discipline::Aviation));
  auto ids = photos(1);
  ASSERT_TRUE(run(ids));
  ASSERT_EQ(stub.received().size(), 1u);
  // The event's discipline reaches the service as the text "aviation".
  EXPECT_EQ(stub.received()[0].discipline, "aviation");
}

}  // namespace
