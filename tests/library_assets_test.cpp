/*
 * Tests for Library's asset queries, run against a real SQLite library file in a temporary folder.
 * They cover listing order, how columns fill AssetRecord, file lists, the filesystem check in
 * reachable_files, per-asset details, thumbnail lookup after the library folder is moved, and
 * visibility. The Assets fixture opens a fresh library for each test. Rows come from the
 * testsupport insert helpers, and raw SQL sets columns those helpers leave at their defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::insert_asset;
using testsupport::insert_event;
using testsupport::insert_file;
using testsupport::insert_number;
using testsupport::insert_reading;
using testsupport::insert_thumb;

// The parent folders are created first, and one byte is written so the path exists as a regular,
// non-empty file.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// lib_ is an optional so reopen can close one Library and open another at a new path within the
// same test.
class Assets : public ::testing::Test {
 protected:
  void SetUp() override { reopen(dir_ / "lib" / "library.sqlite"); }

  // The old Library is destroyed before the new one opens, so two connections never hold the same
  // database file at once.
  void reopen(const fs::path& db_path) {
    lib_.reset();
    auto opened = library::Library::open(db_path);
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
  }

  // lib_ must already hold a Library, which SetUp or reopen provide.
  library::Library& lib() { return *lib_; }

  // exec is given several semicolon-separated statements in one string, as the tests do.
  void sql(const std::string& statement) {
    auto done = lib().conn().exec(statement);
    ASSERT_TRUE(done) << done.error().display();
  }

  // An error is recorded as a test failure and an empty list is returned, so the test can go on to
  // its later checks.
  std::vector<std::string> listed_ids(const std::string& event_id) {
    auto records = lib().assets(event_id);
    EXPECT_TRUE(records) << records.error().display();
    std::vector<std::string> ids;
    if (records)
      for (const auto& r : *records) ids.push_back(r.id);
    return ids;
  }

  std::unordered_map<std::string, library::AssetDetails> details(const std::string& event_id) {
    auto map = lib().asset_details(event_id);
    EXPECT_TRUE(map) << map.error().display();
    return map ? *map : std::unordered_map<std::string, library::AssetDetails>();
  }

  // A lookup error fails the test and is folded into nullopt, which the callers compare against
  // "no thumbnail".
  std::optional<std::string> thumb(const std::string& asset_id) {
    auto path = lib().thumbnail_path(asset_id);
    EXPECT_TRUE(path) << path.error().display();
    return path ? *path : std::nullopt;
  }

  // dir_ is declared before lib_, so members are destroyed in reverse order. The library therefore
  // closes before the temporary folder is removed.
  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
};

// Assets with a sort_order come first, ascending (d at 0, then b at 1). The rest follow in
// insertion order (a, then c). An unknown event gives an empty list, not an error.
TEST_F(Assets, ManualPositionsComeFirstThenImportOrder) {
  insert_event(lib(), "e");
  for (const char* id : {"a", "b", "c", "d"}) insert_asset(lib(), "e", id);
  sql("UPDATE assets SET sort_order = 1 WHERE id = 'b'; UPDATE assets SET sort_order = 0 WHERE id = 'd';");
  EXPECT_EQ(listed_ids("e"), (std::vector<std::string>{"d", "b", "a", "c"}));
  EXPECT_TRUE(listed_ids("unknown").empty());
}

// A NULL content_hash reads as an empty string, and untouched columns keep their defaults.
// insert_asset evidently stores the id as content_hash, hence "full". A manual_lock of 2 reads as
// true, so any non-zero value counts.
TEST_F(Assets, ColumnsFillTheRecordWithNullsAsEmpty) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "bare");
  insert_asset(lib(), "e", "full");
  sql("UPDATE assets SET content_hash = NULL WHERE id = 'bare';"
      "UPDATE assets SET width = 6000, height = 4000, manual_lock = 2, hidden = 1, display_name = 'Curva', "
      "edit_preset = 'bw', quality_json = '{\"sharpness\":1}', scene = 'pit' WHERE id = 'full';");
  auto records = lib().assets("e");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], (library::AssetRecord{.id = "bare"}));
  EXPECT_EQ((*records)[1], (library::AssetRecord{.id = "full",
                                                 .content_hash = "full",
                                                 .width = 6000,
                                                 .height = 4000,
                                                 .manual_lock = true,
                                                 .hidden = true,
                                                 .display_name = "Curva",
                                                 .edit_preset = "bw",
                                                 .quality_json = "{\"sharpness\":1}",
                                                 .scene = "pit"}));
}

// Files sort by name first, so IMG_1.CR3 comes before both JPGs, then by path, so /a before /z.
// The extension keeps its dot and case. A NULL size reads as 0, and insert_file's default size is
// 1.
TEST_F(Assets, FilesAreListedByNameThenPath) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "a");
  insert_file(lib(), "a", "/z/IMG_1.JPG");
  insert_file(lib(), "a", "/b/IMG_1.CR3", std::nullopt);
  insert_file(lib(), "a", "/a/IMG_1.JPG", 2048);
  auto files = lib().files_for("a");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<library::FileRecord>{
                        {"original", "/b/IMG_1.CR3", "IMG_1.CR3", ".CR3", 0},
                        {"original", "/a/IMG_1.JPG", "IMG_1.JPG", ".JPG", 2048},
                        {"original", "/z/IMG_1.JPG", "IMG_1.JPG", ".JPG", 1},
                    }));
  auto none = lib().files_for("unknown");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Input order is kept. A symlink to an existing file counts as reachable, while a missing path, a
// folder or a dangling link does not. Empty input gives an empty success, but a non-empty input
// with nothing reachable is a files_gone error naming the first path.
TEST_F(Assets, ReachableFilesAreTheRegularFilesThereInOrder) {
  touch(dir_ / "shots" / "1.jpg");
  touch(dir_ / "shots" / "3.jpg");
  fs::create_directories(dir_ / "shots" / "folder.jpg");
  fs::create_symlink(dir_ / "shots" / "3.jpg", dir_ / "shots" / "link.jpg");
  fs::create_symlink(dir_ / "shots" / "gone.jpg", dir_ / "shots" / "dangling.jpg");
  auto record = [&](const char* name) { return library::FileRecord{"original", (dir_ / "shots" / name).string()}; };
  std::vector<library::FileRecord> all = {record("3.jpg"),    record("2.jpg"),        record("folder.jpg"),
                                          record("link.jpg"), record("dangling.jpg"), record("1.jpg")};
  EXPECT_EQ(library::Library::reachable_files(all),
            (std::vector<library::FileRecord>{record("3.jpg"), record("link.jpg"), record("1.jpg")}));
  EXPECT_EQ(library::Library::reachable_files({}), std::vector<library::FileRecord>{});
  // None of them there is a photo whose files are gone, not one with nothing to do.
  EXPECT_EQ(library::Library::reachable_files({record("folder.jpg"), record("dangling.jpg")}).error(),
            error::Error::files_gone(record("folder.jpg").path));
}

// Only assets with numbers, readings, files or thumbnails get an entry, so "empty" and the other
// event's "x" are absent. Confirmed numbers compare as text, putting "10" before "9", and rejected
// ones are left out. latest is the last reading inserted. Files sort by name, and thumb is the
// first thumbnail; the 'view' preview of b does not count as one.
TEST_F(Assets, DetailsGatherNumbersReadingsFilesAndFirstThumbnail) {
  insert_event(lib(), "e");
  insert_event(lib(), "other");
  for (const char* id : {"a", "b", "c", "empty"}) insert_asset(lib(), "e", id);
  insert_asset(lib(), "other", "x");

  insert_number(lib(), "e", "a", "9", "confirmed");
  insert_number(lib(), "e", "a", "10", "confirmed");
  insert_number(lib(), "e", "a", "77", "review");
  insert_number(lib(), "e", "a", "5", "rejected");
  insert_number(lib(), "e", "b", "12", "review");
  insert_number(lib(), "other", "x", "1", "confirmed");

  insert_reading(lib(), "a", "REVIEW_REQUIRED", "ocr");
  insert_reading(lib(), "a", "CONFIRMED", "cloud");
  insert_reading(lib(), "x", "CONFIRMED", "ocr");

  insert_file(lib(), "c", "/p/B.JPG");
  insert_file(lib(), "c", "/p/A.CR3", std::nullopt);
  insert_thumb(lib(), "c", "/nowhere/c-first.jpg");
  insert_thumb(lib(), "c", "/nowhere/c-second.jpg");
  sql("INSERT INTO previews (id, asset_id, kind, path, source, created_at) "
      "VALUES ('v', 'b', 'view', '/nowhere/b-view.jpg', 'local_raster', '2024-01-01T00:00:00Z')");

  auto map = details("e");
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.contains("empty"));
  EXPECT_FALSE(map.contains("x"));
  EXPECT_EQ(map["a"], (library::AssetDetails{.confirmed = {"10", "9"},
                                             .review = {"77"},
                                             .latest = std::pair<std::string, std::string>("CONFIRMED", "cloud")}));
  EXPECT_EQ(map["b"], (library::AssetDetails{.review = {"12"}}));
  EXPECT_EQ(map["c"], (library::AssetDetails{.files = {{"original", "/p/A.CR3", "A.CR3", ".CR3", 0},
                                                       {"original", "/p/B.JPG", "B.JPG", ".JPG", 1}},
                                             .thumb = "/nowhere/c-first.jpg"}));
  EXPECT_TRUE(details("unknown").empty());
}

// When an asset has several thumbnails, the first one inserted is returned. Unknown assets and
// assets without thumbnails both give nullopt.
TEST_F(Assets, ThumbnailPathIsTheFirstThumbnailOrNone) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "a");
  insert_asset(lib(), "e", "b");
  insert_thumb(lib(), "a", "/nowhere/a-first.jpg");
  insert_thumb(lib(), "a", "/nowhere/a-second.jpg");
  EXPECT_EQ(thumb("a"), "/nowhere/a-first.jpg");
  EXPECT_EQ(thumb("b"), std::nullopt);
  EXPECT_EQ(thumb("unknown"), std::nullopt);
}

// After the move, a stored path under the old thumbs folder is redirected to the file of the same
// name in the current thumbs folder when it exists there. Otherwise the stored path is returned
// unchanged. local_preview applies the same rule to a bare path, and leaves alone a path with no
// file name or one ending in "..".
TEST_F(Assets, ThumbnailsAreFoundAgainAfterTheLibraryFolderMoved) {
  fs::path old_thumbs = lib().thumbs_dir();
  ASSERT_EQ(old_thumbs, dir_ / "lib" / "library.thumbs");
  insert_event(lib(), "e");
  for (const char* id : {"kept", "lost", "inside"}) insert_asset(lib(), "e", id);
  touch(old_thumbs / "kept.jpg");
  insert_thumb(lib(), "kept", (old_thumbs / "kept.jpg").string());
  insert_thumb(lib(), "lost", (old_thumbs / "lost.jpg").string());

  // The library is closed before its folder is renamed, so the database file is not held open
  // during the move.
  lib_.reset();
  fs::rename(dir_ / "lib", dir_ / "moved");
  reopen(dir_ / "moved" / "library.sqlite");
  fs::path new_thumbs = dir_ / "moved" / "library.thumbs";
  // A stored path inside the current folder stays as it is, even when a file of its name lies
  // at the folder's top.
  insert_thumb(lib(), "inside", (new_thumbs / "view" / "kept.jpg").string());

  EXPECT_EQ(thumb("kept"), (new_thumbs / "kept.jpg").string());
  EXPECT_EQ(thumb("lost"), (old_thumbs / "lost.jpg").string());
  EXPECT_EQ(thumb("inside"), (new_thumbs / "view" / "kept.jpg").string());
  auto map = details("e");
  EXPECT_EQ(map["kept"].thumb, (new_thumbs / "kept.jpg").string());
  EXPECT_EQ(map["lost"].thumb, (old_thumbs / "lost.jpg").string());

  EXPECT_EQ(lib().local_preview("/elsewhere/"), "/elsewhere/");
  EXPECT_EQ(lib().local_preview("/elsewhere/kept.jpg"), (new_thumbs / "kept.jpg").string());
  EXPECT_EQ(lib().local_preview("/elsewhere/.."), "/elsewhere/..");
}

// An asset is visible only if it belongs to the given event and is not hidden. An unknown asset is
// a plain false, not an error.
TEST_F(Assets, VisibleOnlyForAShownPhotoOfThatEvent) {
  insert_event(lib(), "e");
  insert_event(lib(), "other");
  insert_asset(lib(), "e", "shown");
  insert_asset(lib(), "e", "hidden");
  insert_asset(lib(), "other", "elsewhere");
  sql("UPDATE assets SET hidden = 1 WHERE id = 'hidden'");
  struct Case {
    const char* event;
    const char* asset;
    bool visible;
  };
  for (const auto& c : {Case{"e", "shown", true}, Case{"e", "hidden", false}, Case{"e", "elsewhere", false},
                        Case{"other", "shown", false}, Case{"e", "unknown", false}}) {
    auto visible = lib().is_visible(c.event, c.asset);
    ASSERT_TRUE(visible) << visible.error().display();
    EXPECT_EQ(*visible, c.visible) << c.event << " " << c.asset;
  }
}

}  // namespace
