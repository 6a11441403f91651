// The reading run on a real library: photos read with the real OCR program, locked and unreadable
// photos, the progress it reports, and the counts the look-alike review corrects.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud.h"
#include "fixtures.h"
#include "fixtures_plates.h"
#include "library.h"
#include "support/event_library.h"
#include "support/library_rows.h"

namespace {

namespace fs = std::filesystem;
using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Latest = std::optional<std::pair<std::string, std::string>>;
using testsupport::insert_asset;
using testsupport::insert_number;

class ReadRun : public testsupport::EventLibraryTest {
 protected:
  // Imports the file into the event; answers its photo id.
  std::string import(const fs::path& file) {
    std::vector<std::string> paths{file.string()};
    auto report = lib->import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {});
    EXPECT_TRUE(report) << report.error().display();
    auto id = lib->asset_id_for_path(event, file.string());
    EXPECT_TRUE(id && *id) << file;
    return id && *id ? **id : std::string();
  }

  std::string import_plate_46(std::uint32_t seed) {
    auto spec = fixtures::readable_plate_photo();
    spec.seed = seed;  // a different file of the same photo
    auto jpeg = fixtures::plate_photo_jpeg(spec);
    EXPECT_TRUE(jpeg) << jpeg.error().display();
    auto file = dir / "photos" / ("plate-46-" + std::to_string(seed) + ".jpg");
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(fixtures::write_bytes(file, *jpeg));
    return import(file);
  }

  Result<cloud::ReadReport> read(const std::vector<std::string>& ids, std::string_view event_id) {
    return cloud::read_photos(*lib, event_id, ids, std::nullopt,
                              [this](std::uint64_t done, std::uint64_t total) { steps.emplace_back(done, total); });
  }
  Result<cloud::ReadReport> read(const std::vector<std::string>& ids) { return read(ids, event); }

  Latest latest(const std::string& id) {
    auto found = lib->latest_recognition(id);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : Latest{};
  }

  void lock(const std::string& id) {
    auto changed = lib->conn().execute("UPDATE assets SET manual_lock = 1 WHERE id = ?1", id);
    ASSERT_TRUE(changed && *changed == 1);
  }

  Steps steps;
};

TEST_F(ReadRun, EmptyListStillRunsTheLookalikeReview) {
  // 46 on one photo looks like a misreading of 146 on three; that photo was not read in this run.
  for (const auto* id : {"p1", "p2", "p3"}) {
    insert_asset(*lib, event, id);
    insert_number(*lib, event, id, "146", "confirmed");
  }
  insert_asset(*lib, event, "old46");
  insert_number(*lib, event, "old46", "46", "confirmed");

  auto report = read({});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, cloud::ReadReport{});
  EXPECT_EQ(steps, (Steps{{0, 0}}));
  EXPECT_EQ(*lib->review_numbers("old46"), std::vector<std::string>{"46"});
}

TEST_F(ReadRun, LockedPhotoIsCountedButNotReadHere) {
  insert_asset(*lib, event, "locked");
  lock("locked");

  auto report = read({"locked"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"manual_lock", 1}}));
  EXPECT_EQ(report->offline, 0u);
  EXPECT_EQ(report->errors, 0u);
  EXPECT_EQ(report->reader, "basic");
  EXPECT_FALSE(report->stopped);
  EXPECT_EQ(steps, (Steps{{0, 1}, {1, 1}}));
  EXPECT_EQ(latest("locked"), Latest{});
}

TEST_F(ReadRun, UnreadablePhotosAreMarkedAndTheRunGoesOn) {
  auto garbage = dir / "photos" / "broken.jpg";
  fs::create_directories(garbage.parent_path());
  std::ofstream(garbage, std::ios::binary) << "not a picture at all";
  const std::string broken = import(garbage);
  insert_asset(*lib, event, "nofile");  // no file and no thumbnail: nothing to read
  const std::string good = import_plate_46(1);

  auto report = read({broken, "nofile", good});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 2u);
  EXPECT_EQ(report->offline, 1u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 1}}));
  EXPECT_EQ(report->reader, "basic");
  EXPECT_EQ(steps, (Steps{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  const Latest unreadable = std::pair<std::string, std::string>{"PROCESSING_ERROR", "none"};
  EXPECT_EQ(latest(broken), unreadable);
  EXPECT_EQ(latest("nofile"), unreadable);
  EXPECT_EQ(latest(good), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"}));
  EXPECT_EQ(*lib->confirmed_numbers(good), std::vector<std::string>{"46"});
}

TEST_F(ReadRun, UnknownEventEndsTheRunBeforeAnyPhoto) {
  insert_asset(*lib, event, "a1");
  auto report = read({"a1"}, "no-such-event");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), error::Error::event_not_found());
  EXPECT_EQ(steps, (Steps{{0, 1}}));
  EXPECT_EQ(latest("a1"), Latest{});
}

TEST_F(ReadRun, LookalikeReviewMovesOnlyThisRunsConfirmationsToReview) {
  for (const auto* id : {"p1", "p2", "p3"}) {
    insert_asset(*lib, event, id);
    insert_number(*lib, event, id, "146", "confirmed");
  }
  // Also sent back to review, but confirmed before this run: the counts do not see it.
  insert_asset(*lib, event, "old46");
  insert_number(*lib, event, "old46", "46", "confirmed");
  const std::string fresh = import_plate_46(2);

  auto report = read({fresh});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 0}, {"REVIEW_REQUIRED", 1}}));
  EXPECT_EQ(report->offline, 1u);
  EXPECT_EQ(*lib->review_numbers(fresh), std::vector<std::string>{"46"});
  EXPECT_EQ(*lib->review_numbers("old46"), std::vector<std::string>{"46"});
  EXPECT_EQ(*lib->confirmed_numbers("p1"), std::vector<std::string>{"146"});
}

}  // namespace
