/*
 * Tests the library's image caches against a real library opened in a temporary folder. Each test
 * writes JPEG or fake RAW files through the fixtures and imports their folder into one event. It
 * then asks for readable, source, view and thumbnail images and checks the paths, pixel sizes and
 * file stamps that come back. FileStamp and names_in let a test show that a cached file was served
 * again without being rewritten, and that no other file appeared. The last two tests cover what
 * happens when a photo's files disappear between choosing a reading source and opening it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "ids.h"
#include "library.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Writes a fixture JPEG with the given pixel size and EXIF orientation, creating missing folders
// first. ASSERT_TRUE inside a void helper only ends this helper, so a failed write is reported but
// the calling test keeps running.
void put_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint16_t orientation = 1) {
  fs::create_directories(path.parent_path());
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.exif.orientation = orientation;
  auto written = fixtures::write_jpeg(path, spec);
  ASSERT_TRUE(written) << path << ": " << written.error().display();
}

// Writes a fake RAW of the given size with default contents for the other spec fields. As with
// put_jpeg, a failed assertion returns from the helper only.
void put_fake_raw(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  fs::create_directories(path.parent_path());
  auto written = fixtures::write_fake_raw(path, fixtures::FakeRawSpec{{{width, height}}, {}});
  ASSERT_TRUE(written) << path << ": " << written.error().display();
}

// Reads and decodes a JPEG from disk. On a missing or undecodable file it records a non-fatal
// failure and returns an empty Image, so later size checks fail instead of crashing.
image::Image decoded(const fs::path& path) {
  auto bytes = fixtures::read_bytes(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  auto img = fixtures::decode_jpeg(*bytes);
  EXPECT_TRUE(img) << path;
  return img ? *img : image::Image{};
}

// Identity of the file on disk: a file made again (written and renamed into place) changes it.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Takes the inode together with the modification time in nanoseconds (seconds times 1e9 plus
// tv_nsec). If stat fails, the failure is recorded and the zeroed struct gives a zero stamp.
FileStamp stamp(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Lists the entry names of a folder in sorted order. A folder that does not exist sets ec before
// the first step, so the result is an empty list rather than an error. This is why view_dir() can
// be compared with an empty list before anything has been cached.
Texts names_in(const fs::path& folder) {
  Texts names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

class Caches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp path is made canonical so that paths built from root_ compare equal to the resolved
    // paths the library stores and returns.
    root_ = fs::canonical(dir_.path());
    auto opened = library::Library::open(root_ / "lib" / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
    // Every import goes into this one event; its id is kept in event_.
    auto event = lib().create_event("Gara", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(event) << event.error().display();
    event_ = *event;
  }

  library::Library& lib() { return *lib_; }

  // Imports the files and answers the id of the photo that holds `file`.
  std::string import_photo(const fs::path& file) {
    // The whole parent folder is imported, not the single file, so a RAW and JPEG pair lying side
    // by side both reach the library. The id is then found by the exact path string of `file`, and
    // an empty id is returned if no row matches.
    auto report = lib().import_paths_with_progress(event_, Texts{file.parent_path().string()}, nullptr);
    EXPECT_TRUE(report) << report.error().display();
    auto id = db::first_text(lib().conn(), "SELECT asset_id FROM files WHERE path = ?1", file.string());
    EXPECT_TRUE(id && *id) << file;
    return id && *id ? **id : std::string();
  }

  void store_look(const std::string& id, const std::string& look) {
    auto changed = lib().conn().execute("UPDATE assets SET edit_preset = ?2 WHERE id = ?1", id, look);
    ASSERT_TRUE(changed && *changed == 1);
  }

  // Folder of derived view images; it also holds RAW source copies and look thumbnails.
  fs::path view_dir() { return lib().thumbs_dir() / "view"; }

  testsupport::TempDir dir_;
  fs::path root_;
  std::optional<library::Library> lib_;
  std::string event_;
};

// An orientation-6 JPEG of 600x400 reports 400x600 from source_image, so the source is upright,
// and the marker is sampled near the top-left corner after rotation. Because the JPEG is used
// directly, neither an analysis folder nor any view file is created.
TEST_F(Caches, APhotoWithAJpegIsReadAndSourcedFromItWithoutCacheFiles) {
  put_fake_raw(root_ / "card" / "IMG_1.CR2", 1616, 1080);
  put_jpeg(root_ / "card" / "IMG_1.JPG", 600, 400, 6);
  const std::string id = import_photo(root_ / "card" / "IMG_1.JPG");

  auto readable = lib().readable_image(id, library::ImageUse::FindFaces);
  ASSERT_TRUE(readable) << readable.error().display();
  EXPECT_EQ(*readable, root_ / "card" / "IMG_1.JPG");
  auto source = lib().source_image(id);
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(source->width, 400u);
  EXPECT_EQ(source->height, 600u);
  EXPECT_TRUE(fixtures::near(fixtures::sample(image::to_rgb8(*source), 0.03, 0.03), fixtures::kMark));
  EXPECT_FALSE(fs::exists(lib().thumbs_dir() / "analysis"));
  EXPECT_EQ(names_in(view_dir()), Texts{});
}

// Importing by the CR2 path picks the photo, and deleting the JPEG afterwards leaves only the RAW.
// The analysis copy fits the 1616x1080 RAW to 1280 on the long edge: 1080 * 1280 / 1616 = 855.4,
// giving 855.
TEST_F(Caches, WithoutItsJpegAPhotoIsReadFromAnAnalysisJpegMadeOnceFromItsRaw) {
  put_fake_raw(root_ / "card" / "IMG_2.CR2", 1616, 1080);
  put_jpeg(root_ / "card" / "IMG_2.JPG", 600, 400);
  const std::string id = import_photo(root_ / "card" / "IMG_2.CR2");
  fs::remove(root_ / "card" / "IMG_2.JPG");

  auto readable = lib().readable_image(id, library::ImageUse::FindFaces);
  ASSERT_TRUE(readable) << readable.error().display();
  EXPECT_EQ(*readable, lib().thumbs_dir() / "analysis" / (id + ".jpg"));
  const image::Image analysis = decoded(*readable);
  EXPECT_EQ(analysis.width, 1280u);
  EXPECT_EQ(analysis.height, 855u);
  const FileStamp made = stamp(*readable);

  // A second request returns the same path with the same inode and mtime, so the analysis copy was
  // kept and not rewritten.
  auto again = lib().readable_image(id, library::ImageUse::FindFaces);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *readable);
  EXPECT_EQ(stamp(*again), made);
}

TEST_F(Caches, ViewsAreFittedNamedByLookAndSizeAndMadeOnce) {
  put_jpeg(root_ / "card" / "big.jpg", 6000, 4000, 6);
  const std::string id = import_photo(root_ / "card" / "big.jpg");
  store_look(id, "warm");

  // View names follow id-look-v3-size.jpg, with "orig" used when the stored look is not applied.
  auto warm = lib().view_image(id, 1600, true);
  ASSERT_TRUE(warm) << warm.error().display();
  EXPECT_EQ(*warm, view_dir() / (id + "-warm-v3-1600.jpg"));
  auto orig = lib().view_image(id, 1600, false);
  ASSERT_TRUE(orig) << orig.error().display();
  EXPECT_EQ(*orig, view_dir() / (id + "-orig-v3-1600.jpg"));
  auto small = lib().view_image(id, 480, false);
  ASSERT_TRUE(small) << small.error().display();

  // A 6000x4000 photo with orientation 6 becomes 4000x6000 upright. Fitting the long edge to 1600
  // gives 4000 * 1600 / 6000 = 1066.7, so 1067 wide; at 480 it gives 320x480.
  const image::Image view = decoded(*orig);
  EXPECT_EQ(view.width, 1067u);
  EXPECT_EQ(view.height, 1600u);
  EXPECT_TRUE(fixtures::near(fixtures::sample(view, 0.03, 0.03), fixtures::kMark));
  EXPECT_TRUE(fixtures::near(fixtures::sample(view, 0.75, 0.75), fixtures::kBottomRight));
  const image::Image small_view = decoded(*small);
  EXPECT_EQ(small_view.width, 320u);
  EXPECT_EQ(small_view.height, 480u);
  const image::Image warm_view = decoded(*warm);
  EXPECT_EQ(warm_view.width, 1067u);
  EXPECT_NE(warm_view.pixels, view.pixels);

  // Served again unchanged; a new look has names of its own and the old files stay.
  const FileStamp warm_made = stamp(*warm);
  const FileStamp orig_made = stamp(*orig);
  // Changing the stored look to bw yields a new file name. Setting warm back returns the first
  // warm file untouched, and the orig view keeps its stamp throughout.
  store_look(id, "bw");
  auto bw = lib().view_image(id, 1600, true);
  ASSERT_TRUE(bw);
  EXPECT_EQ(*bw, view_dir() / (id + "-bw-v3-1600.jpg"));
  store_look(id, "warm");
  auto warm_again = lib().view_image(id, 1600, true);
  ASSERT_TRUE(warm_again);
  EXPECT_EQ(*warm_again, *warm);
  EXPECT_EQ(stamp(*warm_again), warm_made);
  EXPECT_EQ(stamp(*lib().view_image(id, 1600, false)), orig_made);
}

TEST_F(Caches, ThumbnailsInALookAreMadeOnceAtTheThumbnailsSize) {
  put_jpeg(root_ / "card" / "a.jpg", 900, 600);
  const std::string id = import_photo(root_ / "card" / "a.jpg");
  // The ordinary thumbnail path made at import, which look_thumbnail returns as it is when no look
  // is stored.
  auto thumb = lib().thumbnail_path(id);
  ASSERT_TRUE(thumb && *thumb);

  auto plain = lib().look_thumbnail(id);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, fs::path(**thumb));

  store_look(id, "bw");
  auto bw = lib().look_thumbnail(id);
  ASSERT_TRUE(bw && *bw);
  EXPECT_EQ(**bw, view_dir() / (id + "-bw-v3-thumb.jpg"));
  const image::Image grey = decoded(**bw);
  // A 900x600 thumbnail in a look is fitted to 512 on the long edge: 600 * 512 / 900 = 341.3,
  // giving 341.
  EXPECT_EQ(grey.width, 512u);
  EXPECT_EQ(grey.height, 341u);
  // In the bw look, red and blue at this sample point must lie within 6 levels of each other,
  // which shows the colour was removed.
  const auto centre = fixtures::sample(grey, 0.75, 0.25);
  EXPECT_LE(std::abs(int(centre.r) - int(centre.b)), 6);
  const FileStamp made = stamp(**bw);
  EXPECT_EQ(stamp(**lib().look_thumbnail(id)), made);

  // try_look_thumbnail uses the look it is given, not the stored one, and writes under the same
  // naming scheme.
  auto tried = lib().try_look_thumbnail(id, "cool");
  ASSERT_TRUE(tried) << tried.error().display();
  EXPECT_EQ(*tried, view_dir() / (id + "-cool-v3-thumb.jpg"));
  EXPECT_EQ(decoded(*tried).width, 512u);
}

// Only a checked photo id and one of the six looks ever go into a cache file name.
TEST_F(Caches, LooksOutsideTheSixAndForeignIdsNeverNameAFile) {
  put_jpeg(root_ / "card" / "a.jpg", 900, 600);
  const std::string id = import_photo(root_ / "card" / "a.jpg");
  const std::string thumb = **lib().thumbnail_path(id);
  // A stored look that is not one of the known names is treated as no look. The view is named
  // "orig", the look thumbnail is the plain one, and only one file ends up in the view folder.
  store_look(id, "../../../vintage");

  auto view = lib().view_image(id, 1600, true);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(*view, view_dir() / (id + "-orig-v3-1600.jpg"));
  auto look_thumb = lib().look_thumbnail(id);
  ASSERT_TRUE(look_thumb && *look_thumb);
  EXPECT_EQ(**look_thumb, fs::path(thumb));
  auto tried = lib().try_look_thumbnail(id, "../evil");
  ASSERT_TRUE(tried);
  EXPECT_EQ(*tried, fs::path(thumb));
  EXPECT_EQ(names_in(view_dir()), Texts{id + "-orig-v3-1600.jpg"});

  // A stored id that is not of the import's form.
  const std::string foreign = "../../escaped";
  ASSERT_TRUE(
      lib().conn().execute("INSERT INTO assets (id, event_id, import_status, created_at) VALUES (?1, ?2, "
                           "'indexed', 'now')",
                           foreign, event_));
  put_fake_raw(root_ / "other" / "x.CR2", 2400, 1600);
  ASSERT_TRUE(
      lib().conn().execute("INSERT INTO files (id, asset_id, role, path, path_status, filename, extension) "
                           "VALUES (?1, ?2, 'original', ?3, 'present', 'x.CR2', '.cr2')",
                           ids::new_id(), foreign, (root_ / "other" / "x.CR2").string()));
  for (bool with_look : {false, true}) {
    auto refused = lib().view_image(foreign, 1600, with_look);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Kind::AssetNotFound);
  }
  // source_image and view_image report the foreign id as not found, while readable_image fails
  // with the general unreadable message.
  EXPECT_EQ(lib().source_image(foreign).error().kind(), error::Kind::AssetNotFound);
  EXPECT_EQ(lib().readable_image(foreign, library::ImageUse::FindFaces).error().text(),
            "Nessun JPEG o RAW leggibile per questa foto.");
  EXPECT_EQ(names_in(view_dir()), Texts{id + "-orig-v3-1600.jpg"});
  EXPECT_FALSE(fs::exists(lib().thumbs_dir() / "analysis"));
  // Nothing was written beside the test folders, and every entry directly under lib starts with
  // "library.".
  EXPECT_EQ(names_in(root_), (Texts{"card", "lib", "other"}));
  for (const auto& name : names_in(root_ / "lib")) EXPECT_TRUE(name.starts_with("library.")) << name;
}

TEST_F(Caches, ARawOnlyPhotoHasItsLargeSourceMadeOnceForEveryView) {
  put_fake_raw(root_ / "card" / "A.NEF", 2400, 1600);
  const std::string id = import_photo(root_ / "card" / "A.NEF");

  // For a RAW-only photo, source_image develops the full 2400x1600 image and keeps it as
  // id-raw.jpg in the view folder.
  auto source = lib().source_image(id);
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(source->width, 2400u);
  EXPECT_EQ(source->height, 1600u);
  const fs::path raw_source = view_dir() / (id + "-raw.jpg");
  ASSERT_TRUE(fs::is_regular_file(raw_source));
  const FileStamp made = stamp(raw_source);

  // The 1600 view is fitted from that kept source: 1600 * 1600 / 2400 = 1066.7, giving 1067 high.
  // Neither this view nor a later source_image call rewrites the kept file.
  auto view = lib().view_image(id, 1600, false);
  ASSERT_TRUE(view) << view.error().display();
  const image::Image fitted = decoded(*view);
  EXPECT_EQ(fitted.width, 1600u);
  EXPECT_EQ(fitted.height, 1067u);
  ASSERT_TRUE(lib().source_image(id));
  EXPECT_EQ(stamp(raw_source), made);
}

// A kept file cut short by a power cut (empty, or missing its end) is made again from the photo's
// own file rather than served or decoded as it is.
TEST_F(Caches, KeptFilesCutShortAreMadeAgain) {
  put_fake_raw(root_ / "card" / "A.NEF", 2400, 1600);
  const std::string id = import_photo(root_ / "card" / "A.NEF");
  auto view = lib().view_image(id, 1600, false);
  ASSERT_TRUE(view) << view.error().display();
  const fs::path raw_source = view_dir() / (id + "-raw.jpg");
  const auto whole_source = fs::file_size(raw_source);
  const auto whole_view = fs::file_size(*view);

  // The kept source is cut first to half its size and then to zero bytes. Each time source_image
  // still returns the full image and writes the file back at its original size, so a truncated
  // copy is detected and rebuilt instead of being decoded.
  for (const auto cut : {whole_source / 2, std::uintmax_t{0}}) {
    fs::resize_file(raw_source, cut);
    auto source = lib().source_image(id);
    ASSERT_TRUE(source) << cut << ": " << source.error().display();
    EXPECT_EQ(source->width, 2400u) << cut;
    EXPECT_EQ(fs::file_size(raw_source), whole_source) << cut;
  }
  // The same holds for a view emptied on disk: it is rebuilt to the size it had before.
  fs::resize_file(*view, 0);
  auto again = lib().view_image(id, 1600, false);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(fs::file_size(*again), whole_view);
}

TEST_F(Caches, PhotosWithoutThumbnailsOrReadableFiles) {
  // 20000 bytes of garbage under a RAW name, so neither a thumbnail nor a decoded image can be
  // made from it.
  auto garbage = fixtures::garbage_bytes(20'000);
  fs::create_directories(root_ / "card");
  ASSERT_TRUE(fixtures::write_bytes(root_ / "card" / "bad.CR2", garbage));
  const std::string id = import_photo(root_ / "card" / "bad.CR2");

  // The first pass runs with no stored look, the second with bw. In both, look_thumbnail succeeds
  // with no path because there is no thumbnail to start from, while try_look_thumbnail reports the
  // photo as not found.
  for (const char* look : {"", "bw"}) {
    if (*look) store_look(id, look);
    auto none = lib().look_thumbnail(id);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(*none, std::nullopt) << look;
  }
  EXPECT_EQ(lib().try_look_thumbnail(id, "warm").error().kind(), error::Kind::AssetNotFound);

  // A RAW file that neither embeds a preview nor develops, then no file at all.
  auto unreadable = lib().readable_image(id, library::ImageUse::FindFaces);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), error::Kind::Message);
  EXPECT_EQ(unreadable.error().text(), "Nessun JPEG o RAW leggibile per questa foto.");
  auto undeveloped = lib().source_image(id);
  ASSERT_FALSE(undeveloped);
  EXPECT_EQ(undeveloped.error().kind(), error::Kind::Image);
  EXPECT_EQ(undeveloped.error().text(), "RAW non leggibile e senza anteprima JPEG usabile");

  // Once the file is deleted, ReadNumbers still gets the general message, FindFaces and
  // source_image report the missing path with files_gone, and view_image reports the photo as not
  // found, as it does for an id that does not exist.
  fs::remove(root_ / "card" / "bad.CR2");
  const auto gone = error::Error::files_gone((root_ / "card" / "bad.CR2").string());
  EXPECT_EQ(lib().readable_image(id, library::ImageUse::ReadNumbers).error().text(),
            "Nessun JPEG o RAW leggibile per questa foto.");
  EXPECT_EQ(lib().readable_image(id, library::ImageUse::FindFaces).error(), gone);
  EXPECT_EQ(lib().source_image(id).error(), gone);
  EXPECT_EQ(lib().view_image(id, 1600, false).error().kind(), error::Kind::AssetNotFound);
  EXPECT_EQ(lib().view_image("no-such-photo", 1600, true).error().kind(), error::Kind::AssetNotFound);
}

}  // namespace

// Files that go away after a photo's lookup (a card pulled out while it is read) are gone, not
// damaged: where the photo's earlier reading or measurement would be replaced, its thumbnail does
// not stand in for them, and neither does a reading copy kept from them.
TEST_F(Caches, FilesGoneAfterTheLookupAreGoneWhereTheThumbnailMayNotStandIn) {
  put_fake_raw(root_ / "card" / "IMG_3.CR2", 1616, 1080);
  const std::string raw = import_photo(root_ / "card" / "IMG_3.CR2");
  auto thumbnail = lib().thumbnail_path(raw);
  ASSERT_TRUE(thumbnail && *thumbnail);
  // Renaming the card folder simulates pulling the card out. put_back restores it right after
  // make_readable, so every case starts again with the file present.
  const auto pulled_out = [&] { fs::rename(root_ / "card", root_ / "pulled"); };
  const auto put_back = [&] { fs::rename(root_ / "pulled", root_ / "card"); };
  // done_before means an earlier reading or measurement is stored for the photo. gone is the
  // expected outcome: true means files_gone, false means the thumbnail is returned in place of the
  // RAW.
  struct Case {
    library::ImageUse use;
    bool done_before;  // read or measured
    bool gone;         // else the thumbnail stands in
  };
  const auto each_use = [&](const std::string& kept) {
    for (const auto [use, done_before, gone] : {Case{library::ImageUse::ReadNumbers, false, false},
                                                Case{library::ImageUse::ReadNumbers, true, true},
                                                Case{library::ImageUse::Measure, false, false},
                                                Case{library::ImageUse::Measure, true, true},
                                                Case{library::ImageUse::FindFaces, false, true}}) {
      const std::string trace = std::to_string(int(use)) + (done_before ? " done before" : " never done") + kept;
      // Each case starts with no recognition results and no quality data. When done_before is set,
      // mark_unreadable stores a result and quality_json is set to an empty JSON object.
      ASSERT_TRUE(lib().conn().execute("DELETE FROM recognition_results"));
      ASSERT_TRUE(lib().conn().execute("UPDATE assets SET quality_json = NULL"));
      if (done_before) {
        ASSERT_TRUE(lib().mark_unreadable(event_, raw));
        ASSERT_TRUE(lib().conn().execute("UPDATE assets SET quality_json = '{}'"));
      }
      // The source is chosen while the files are present, and make_readable runs after they are
      // gone. A photo never read or measured falls back to its thumbnail, while one done before,
      // or any FindFaces use, gets files_gone.
      auto source = lib().readable_source(raw, use);
      ASSERT_TRUE(source) << source.error().display();
      pulled_out();
      auto readable = library::make_readable(*source);
      put_back();
      if (gone) {
        ASSERT_FALSE(readable) << trace;
        EXPECT_EQ(readable.error(), error::Error::files_gone((root_ / "card" / "IMG_3.CR2").string())) << trace;
      } else {
        ASSERT_TRUE(readable) << trace << ": " << readable.error().display();
        EXPECT_EQ(*readable, fs::path(**thumbnail)) << trace;
      }
    }
  };
  each_use("");
  // The first pass left no analysis copy behind. readable_image then makes one, and the second
  // pass expects the same outcomes, so a kept analysis copy never stands in for missing files
  // either.
  EXPECT_FALSE(fs::exists(lib().thumbs_dir() / "analysis" / (raw + ".jpg")));
  ASSERT_TRUE(lib().readable_image(raw, library::ImageUse::FindFaces));
  each_use(", a reading copy kept");
}

// A reading that failed on an image whose file went away since the lookup failed for that
// absence; one whose file is still there failed for what it is.
TEST_F(Caches, AReadingThatFailedAfterItsFileWentAwayFailedForTheAbsence) {
  put_jpeg(root_ / "card" / "IMG_4.JPG", 600, 400);
  const std::string id = import_photo(root_ / "card" / "IMG_4.JPG");
  auto source = lib().readable_source(id, library::ImageUse::ReadNumbers);
  ASSERT_TRUE(source) << source.error().display();
  auto image = library::make_readable(*source);
  ASSERT_TRUE(image) << image.error().display();
  const auto damaged = error::Error::image("not a JPEG");

  // While the file exists, reading_failure returns the error it was given. After the card folder
  // is renamed and decoding fails, it returns files_gone for the image path. An error not about
  // the image, such as a missing program, passes through unchanged.
  EXPECT_EQ(library::reading_failure(*source, *image, damaged), damaged);
  fs::rename(root_ / "card", root_ / "pulled");
  const auto opened = image::decode_file(*image);
  ASSERT_FALSE(opened);
  EXPECT_EQ(library::reading_failure(*source, *image, opened.error()), error::Error::files_gone(image->string()));
  const auto program_gone = error::Error::program_failed("Tesseract non è installato.");
  EXPECT_EQ(library::reading_failure(*source, *image, program_gone), program_gone) << "not a failure on the image";
}
