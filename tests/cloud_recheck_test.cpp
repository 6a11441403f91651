// The online re-check against the reading-service stub: the waiting photos in batches, answers
// stored, photos refused alone waiting again as "failed", failures of the service ending it.

#include <gtest/gtest.h>

#include "cloud.h"
#include "library.h"
#include "support/online_event.h"

namespace {

using testsupport::ReadingStub;

// Fixture helpers that queue photos and read back each photo's task rows; the library, event,
// stub, credentials, progress and step record come from the online-event fixture.
class Recheck : public testsupport::OnlineEventTest {
 protected:
  // Photos of widths 501, 502, ..., each queued for the re-check in that order.
  std::vector<std::string> waiting(std::size_t count) {
    // Each photo gets its own width, so a reply registered with answer() for that width reaches
    // only that photo.
    std::vector<std::string> ids;
    for (std::size_t n = 1; n <= count; ++n) {
      ids.push_back(photo(width(n)));
      // A photo the library refuses to queue would not be in the re-check, so the test fails at
      // once.
      EXPECT_TRUE(lib->queue_cloud(ids.back()));
    }
    return ids;
  }
  // n = 1 gives 501, n = 6 gives 506.
  static std::uint32_t width(std::size_t n) { return 500 + static_cast<std::uint32_t>(n); }

  Result<cloud::RecheckCounts> recheck() { return cloud::review_event(*lib, event, credentials, progress); }
  std::vector<std::string> tasks(const std::string& id) {
    // One state per task row of the asset, in insertion order, so a duplicate task would show as a
    // second entry.
    return rows("SELECT state FROM cloud_tasks WHERE asset_id = ?1 ORDER BY rowid", id);
  }
  using States = std::vector<std::string>;
};

TEST_F(Recheck, NothingWaiting) {
  auto counts = recheck();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(*counts, (cloud::RecheckCounts{0, 0}));
  // Progress is reported once as 0 of 0 even when nothing is waiting.
  EXPECT_EQ(steps, (Steps{{0, 0}}));
  EXPECT_TRUE(stub.received().empty());
}

TEST_F(Recheck, SixWaitingGoInTwoBatches) {
  auto ids = waiting(6);
  for (std::size_t n = 1; n <= 6; ++n) answer(width(n), {confirms(std::to_string(n), std::chrono::milliseconds(600))});
  auto counts = recheck();
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(*counts, (cloud::RecheckCounts{6, 0}));
  // Six photos in batches of four report 0/6, 4/6 and 6/6, and the stub saw four requests in
  // flight together.
  EXPECT_EQ(steps, (Steps{{0, 6}, {4, 6}, {6, 6}}));
  EXPECT_EQ(stub.most_in_flight(), 4);
  for (std::size_t n = 1; n <= 6; ++n) {
    EXPECT_EQ(tasks(ids[n - 1]), States{"done"});
    EXPECT_EQ(*lib->confirmed_numbers(ids[n - 1]), std::vector<std::string>{std::to_string(n)});
  }
  EXPECT_TRUE(lib->pending_cloud(event)->empty());
}

TEST_F(Recheck, LimitEndsItAfterTheBatchAndThatPhotoStillWaits) {
  auto ids = waiting(6);
  // Only photo 2 gets the 402; the others get the stub's own answer.
  answer(width(2), {status(402, R"({"error":"Credito finito."})")});
  auto counts = recheck();
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), error::Error::cloud_failure("Credito finito."));
  EXPECT_EQ(tasks(ids[0]), States{"done"});
  // Photo 2 stays waiting while photo 4 of the same batch is done; photos 5 and 6 are never sent,
  // so the stub received four requests.
  EXPECT_EQ(tasks(ids[1]), States{"pending_authorization"});
  EXPECT_EQ(tasks(ids[3]), States{"done"});
  // The photo that stopped it and the batch never sent wait for the next re-check.
  EXPECT_EQ(*lib->pending_cloud(event), (std::vector<std::string>{ids[1], ids[4], ids[5]}));
  EXPECT_EQ(stub.received().size(), 4u);
}

TEST_F(Recheck, WholeBatchOfKindThreeEndsItWithTheFirstMessage) {
  auto ids = waiting(4);
  for (std::size_t n = 1; n <= 4; ++n)
    answer(width(n), {status(500, R"({"error":"Guasto )" + std::to_string(n) + R"("})")});
  auto counts = recheck();
  ASSERT_FALSE(counts);
  // When the whole batch fails, the first photo's text is returned as a plain message, not as a
  // cloud failure.
  EXPECT_EQ(counts.error(), error::Error::message("Guasto 1"));
  for (const auto& id : ids) EXPECT_EQ(tasks(id), States{"pending_authorization"});
}

TEST_F(Recheck, PhotosRefusedAloneFailAndAreSentAgainNextTime) {
  auto ids = waiting(4);
  // Each photo's replies are given out in order: the first re-check gets the refusal and the
  // second gets the confirmation.
  answer(width(2), {status(500), confirms("22")});
  answer(width(4), {status(422, R"({"error":"Foto troppo scura."})"), confirms("44")});
  testing::internal::CaptureStderr();
  auto counts = recheck();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counts) << counts.error().display();
  // Two photos refused alone do not end the batch: two are counted done and two failed.
  EXPECT_EQ(*counts, (cloud::RecheckCounts{2, 2}));
  EXPECT_EQ(tasks(ids[1]), States{"failed"});
  EXPECT_EQ(tasks(ids[3]), States{"failed"});
  EXPECT_NE(err.find(ids[1] + ": Il servizio online ha rifiutato la richiesta.\n"), std::string::npos) << err;
  EXPECT_NE(err.find(ids[3] + ": Foto troppo scura. Nessun numero è stato assegnato.\n"), std::string::npos) << err;

  // Clearing the steps lets the second run's progress be checked on its own.
  steps.clear();
  auto again = recheck();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (cloud::RecheckCounts{2, 0}));
  EXPECT_EQ(steps, (Steps{{0, 2}, {2, 2}}));
  EXPECT_EQ(tasks(ids[1]), States{"done"});
  EXPECT_EQ(*lib->confirmed_numbers(ids[3]), std::vector<std::string>{"44"});
}

TEST_F(Recheck, ConnectionLostMidBatchKeepsTheAnswersAndEndsIt) {
  auto ids = waiting(3);
  // The third photo's connection is closed with no answer.
  answer(width(3), {{.way = ReadingStub::Way::Close}});
  auto counts = recheck();
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind(), error::Kind::Message);
  EXPECT_TRUE(counts.error().text().starts_with("Il modello online non è stato chiamato con successo."))
      << counts.error().text();
  // Answers received before the lost connection stay stored.
  EXPECT_EQ(tasks(ids[0]), States{"done"});
  EXPECT_EQ(tasks(ids[2]), States{"pending_authorization"});
}

}  // namespace
