// Measuring and storing a photo's quality from its files, and the clean-up suggestions of an event
// read back from what is stored.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "library.h"
#include "support/event_library.h"
#include "support/library_rows.h"

namespace {

using testsupport::insert_asset;
using testsupport::insert_file;

class LibraryQuality : public testsupport::EventLibraryTest {
 protected:
  // Returns the quality text stored for one photo. The EXPECT only records a failure when the row
  // is missing, so callers still get a value to compare. An empty optional means the column holds
  // no text.
  std::optional<std::string> stored(const std::string& asset_id) {
    auto stmt = lib->conn().prepare("SELECT quality_json FROM assets WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(asset_id) && stmt->next().value_or(false));
    return stmt->row().opt_text(0);
  }

  // Writes the quality text and the hidden flag straight into the assets row, without measuring.
  // Tests use it to plant an earlier value, a hidden photo or a text that cannot be read as
  // quality.
  void set_stored(const std::string& asset_id, const std::string& text, bool hidden = false) {
    ASSERT_TRUE(
        lib->conn().execute("UPDATE assets SET quality_json = ?2, hidden = ?3 WHERE id = ?1", asset_id, text, hidden));
  }

  // A photo whose one file holds these bytes under this name.
  void photo_with_file(const std::string& asset_id, const std::string& name, const fixtures::Bytes& bytes) {
    ASSERT_TRUE(fixtures::write_bytes(dir / name, bytes));
    insert_asset(*lib, event, asset_id);
    insert_file(*lib, asset_id, (dir / name).string());
  }
};

// The expected text comes from decoding the same bytes, measuring them and serialising with
// dump(). The stored column must therefore match that exact string for the 1600×1200 image.
TEST_F(LibraryQuality, StoresTheMeasuresOfTheFullImage) {
  fixtures::JpegSpec spec;
  spec.width = 1600;
  spec.height = 1200;
  auto jpeg = fixtures::jpeg_bytes(spec);
  ASSERT_TRUE(jpeg);
  photo_with_file("p1", "p1.jpg", *jpeg);
  ASSERT_TRUE(lib->measure_quality("p1"));
  auto decoded = image::decode(*jpeg);
  ASSERT_TRUE(decoded);
  const auto text = stored("p1");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, quality::to_json(quality::measure(*decoded)).dump());
}

// Each bad file gets a known quality first. A failed measurement must leave that text in place,
// neither overwriting nor clearing it.
TEST_F(LibraryQuality, UnreadableFilesFailAndKeepTheEarlierQuality) {
  auto jpeg = fixtures::jpeg_bytes(fixtures::JpegSpec{});
  ASSERT_TRUE(jpeg);
  auto bomb = fixtures::png_bomb_bytes();
  ASSERT_TRUE(bomb);
  // Half the bytes of a valid JPEG, an empty file and the fixture's PNG bomb are three different
  // ways for decoding to fail.
  photo_with_file("cut", "cut.jpg", fixtures::prefix(*jpeg, jpeg->size() / 2));
  photo_with_file("empty", "empty.jpg", {});
  photo_with_file("bomb", "bomb.png", *bomb);
  const std::string earlier = R"({"brightness":1,"clipped_high":0,"clipped_low":0,"sharpness":2})";
  for (const std::string id : {"cut", "empty", "bomb"}) {
    set_stored(id, earlier);
    auto measured = lib->measure_quality(id);
    ASSERT_FALSE(measured) << id;
    // All three failures must report the Image kind. display() is appended only to help when the
    // kind differs.
    EXPECT_EQ(measured.error().kind(), error::Kind::Image) << id << ": " << measured.error().display();
    EXPECT_EQ(stored(id), earlier) << id;
  }
}

// The photo has no file rows at all. The user-facing sentence is compared exactly, so rewording it
// breaks this test.
TEST_F(LibraryQuality, PhotoWithoutAnyImageFails) {
  insert_asset(*lib, event, "bare");
  auto measured = lib->measure_quality("bare");
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error().display(), "Nessun JPEG o RAW leggibile per questa foto.");
}

// Serialises through quality::to_json, as measure_quality does, with both clipped values at zero.
// Only sharpness and brightness vary between photos.
std::string quality_text(double sharpness, double brightness) {
  return quality::to_json({float(sharpness), float(brightness), 0, 0}).dump();
}

// Visible sharpness 14, 30, 40, 50: the median 40 spares 14 (13.2 is the limit). Counting the two
// hidden photos, or any unreadable stored text, would move the median to 50 and suggest it.
TEST_F(LibraryQuality, SuggestionsLeaveOutHiddenAndUnreadableQualities) {
  // Four visible, readable photos and two hidden ones, whose ids start with "h". Then three texts
  // that are not a usable quality: not JSON, a missing clipped_low, and clipped_low given as a
  // string.
  const std::vector<std::pair<std::string, std::string>> photos = {
      {"dim", quality_text(14, 128)},
      {"mid", quality_text(40, 128)},
      {"top", quality_text(50, 128)},
      {"dark", quality_text(30, 10)},
      {"h1", quality_text(100, 128)},
      {"h2", quality_text(100, 128)},
      {"text", "not json"},
      {"short", R"({"brightness":128,"clipped_high":0,"sharpness":100})"},
      {"word", R"({"brightness":128,"clipped_high":0,"clipped_low":"0","sharpness":100})"},
  };
  for (const auto& [id, text] : photos) {
    insert_asset(*lib, event, id);
    set_stored(id, text, id.starts_with("h"));
  }
  // A photo with no stored quality at all must also be passed over rather than fail the call.
  insert_asset(*lib, event, "none");
  auto suggestions = lib->cleanup_suggestions(event, "normal");
  ASSERT_TRUE(suggestions);
  ASSERT_EQ(suggestions->size(), 1u);
  // dark's sharpness 30 stays above the limit, so brightness 10 is its only reason.
  EXPECT_EQ((*suggestions)[0].id, "dark");
  EXPECT_EQ((*suggestions)[0].reasons, std::vector<std::string_view>{quality::too_dark});
}

// An event whose photos have no quality gives an empty list even at "strict". An unknown event id
// is not an error: it also gives an empty list.
TEST_F(LibraryQuality, UnmeasuredOrUnknownEventSuggestsNothing) {
  insert_asset(*lib, event, "p1");
  auto suggestions = lib->cleanup_suggestions(event, "strict");
  ASSERT_TRUE(suggestions);
  EXPECT_TRUE(suggestions->empty());
  auto unknown = lib->cleanup_suggestions("no-such-event", "normal");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

}  // namespace
