/*
 * Tests the library's import of photo folders into an event. The fixture opens a library database
 * in a temporary directory and creates one event. Each test writes synthetic JPEG, PNG, fake RAW
 * or garbage files, then calls import_paths_with_progress. It checks the ImportReport counters,
 * the (done, total) progress calls, and the assets, files and previews rows read back through SQL.
 * Some tests drop file-access capabilities, fork and kill a child importer, or add a trigger so
 * the database fails, then check what is left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "library.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using Progress = std::vector<std::pair<std::size_t, std::size_t>>;

// Builds a spec with the given pixel size; the EXIF defaults to empty.
fixtures::JpegSpec jpeg(std::uint32_t width, std::uint32_t height, fixtures::Exif exif = {}) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.exif = std::move(exif);
  return spec;
}

// A photo of its own: the time in its EXIF makes its bytes differ from every other index.
fixtures::JpegSpec distinct_jpeg(int index, std::uint32_t width = 320, std::uint32_t height = 240) {
  // Minutes come from index / 60 % 60 and seconds from index % 60, so index 75 gives "2024:05:18
  // 14:01:15". Indexes that differ by a multiple of 3600 give the same time and the same bytes.
  char when[32];
  std::snprintf(when, sizeof when, "2024:05:18 14:%02d:%02d", index / 60 % 60, index % 60);
  return jpeg(width, height, fixtures::Exif{std::nullopt, std::string(when), std::nullopt});
}

// A failed ASSERT_TRUE here only returns from this helper, so the test that called it goes on
// running.
void put_jpeg(const fs::path& path, const fixtures::JpegSpec& spec) {
  fs::create_directories(path.parent_path());
  auto written = fixtures::write_jpeg(path, spec);
  ASSERT_TRUE(written) << path << ": " << written.error().display();
}

void put_fake_raw(const fs::path& path, std::vector<fixtures::Size> previews) {
  fs::create_directories(path.parent_path());
  auto written = fixtures::write_fake_raw(path, fixtures::FakeRawSpec{std::move(previews), {}});
  ASSERT_TRUE(written) << path << ": " << written.error().display();
}

void put_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  auto written = fixtures::write_bytes(path, bytes);
  ASSERT_TRUE(written) << path << ": " << written.error().display();
}

// Accepts exactly 64 lowercase hex digits, so an uppercase digest fails.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// False when the file cannot be read as well as when the JPEG does not decode, so a cut thumbnail
// fails.
bool decodes_completely(const fs::path& path) {
  auto bytes = fixtures::read_bytes(path);
  return bytes && fixtures::decode_jpeg(*bytes).has_value();
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are built from root_, so it must be canonical to equal the canonical paths
    // the library stores.
    root_ = fs::canonical(dir_.path());
    open_library();
    // Every import in these tests goes into this one event.
    auto event = lib().create_event("Gara", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(event) << event.error().display();
    event_ = *event;
  }

  void open_library() {
    // Destroys any open Library before opening the same database again, so two handles are never
    // alive at once.
    lib_.reset();
    auto opened = library::Library::open(root_ / "lib" / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
  }

  library::Library& lib() { return *lib_; }

  library::ImportReport import(const Texts& paths, Progress* progress = nullptr) {
    // Records each (done, total) pair only when a vector was passed.
    auto report = lib().import_paths_with_progress(event_, paths, [&](std::size_t done, std::size_t total) {
      if (progress) progress->emplace_back(done, total);
    });
    // On failure the test is marked failed but goes on with an empty report, so later checks still
    // run and report.
    EXPECT_TRUE(report) << report.error().display();
    return report ? *report : library::ImportReport{};
  }

  // One text per row: the query's single column, NULL as "NULL".
  Texts texts(const std::string& sql, const std::string& arg = {}) {
    Texts out;
    auto stmt = lib().conn().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return out;
    // Only one parameter, ?1, is ever bound, and only when the query text contains it.
    if (sql.find("?1") != std::string::npos) {
      EXPECT_TRUE(stmt->bind(arg));
    }
    while (true) {
      auto more = stmt->next();
      EXPECT_TRUE(more) << sql;
      if (!more || !*more) break;
      // SQL NULL becomes the text "NULL", so expected values can spell it out.
      out.push_back(stmt->row().opt_text(0).value_or("NULL"));
    }
    return out;
  }

  std::string one(const std::string& sql, const std::string& arg = {}) {
    const Texts rows = texts(sql, arg);
    // Fails the test unless there is exactly one row; with no rows it returns an empty string.
    EXPECT_EQ(rows.size(), 1u) << sql << " " << arg;
    return rows.empty() ? std::string() : rows.front();
  }

  std::string asset_of(const fs::path& file) {
    // Files are looked up by their stored path, which must be the canonical one.
    return one("SELECT asset_id FROM files WHERE path = ?1", file.string());
  }

  std::size_t count(const std::string& table) { return std::stoul(one("SELECT COUNT(*) FROM " + table)); }

  // dir_ is declared before lib_, so lib_ is destroyed first and the database closes before the
  // directory is removed.
  testsupport::TempDir dir_;
  fs::path root_;
  std::optional<library::Library> lib_;
  std::string event_;
};

TEST_F(Import, RawAndJpegOfOneShotBecomeOnePhotoAndASecondImportAddsNothing) {
  const fs::path folder = root_ / "card";
  // The RAW file and the JPEG share the stem IMG_1 in one folder, so they are expected to become
  // one shot.
  put_fake_raw(folder / "IMG_1.CR2", {{1616, 1080}});
  put_jpeg(folder / "IMG_1.JPG", jpeg(640, 480, {6, "2024:05:18 14:03:07", "25"}));
  put_fake_raw(folder / "A.NEF", {{800, 600}});
  // The name starts with "._" but holds 4096 garbage bytes; it is imported like any other JPEG.
  put_bytes(folder / "._IMG_1.JPG", fixtures::garbage_bytes(4096));
  auto png = fixtures::write_png(folder / "photo.png", fixtures::PngSpec{});
  ASSERT_TRUE(png);

  Progress progress;
  const auto report = import({folder.string()}, &progress);
  // Five files but four assets, because the CR2 and JPEG of IMG_1 join. Three thumbnails: the
  // shot, the NEF and the PNG. The garbage file gives the only thumbnail error.
  EXPECT_EQ(report.files_seen, 5u);
  EXPECT_EQ(report.files_added, 5u);
  EXPECT_EQ(report.assets_created, 4u);
  EXPECT_EQ(report.skipped_paths, 0u);
  EXPECT_EQ(report.thumbnails, 3u);
  EXPECT_EQ(report.raw_without_preview, 0u);
  EXPECT_TRUE(report.read_errors.empty()) << report.read_errors.front();
  ASSERT_EQ(report.thumbnail_errors.size(), 1u);
  EXPECT_TRUE(report.thumbnail_errors[0].starts_with((folder / "._IMG_1.JPG").string() + ": image: "))
      << report.thumbnail_errors[0];
  // Progress counts shots, not files: four shots, starting with a (0, 4) call before any shot is
  // done.
  EXPECT_EQ(progress, (Progress{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));

  // The shot: the RAW file is the original and gives the hash; the JPEG gives the rest.
  const std::string shot = asset_of(folder / "IMG_1.CR2");
  EXPECT_EQ(asset_of(folder / "IMG_1.JPG"), shot);
  auto raw_hash = library::file_sha256(folder / "IMG_1.CR2");
  ASSERT_TRUE(raw_hash);
  // The asset's content hash is the SHA-256 of the RAW file, not of the JPEG.
  EXPECT_EQ(one("SELECT content_hash FROM assets WHERE id = ?1", shot), *raw_hash);
  EXPECT_EQ(texts("SELECT role || ' ' || filename || ' ' || extension FROM files WHERE asset_id = ?1 ORDER BY "
                  "filename",
                  shot),
            (Texts{"original IMG_1.CR2 .cr2", "sibling IMG_1.JPG .jpg"}));
  // The 640x480 JPEG has orientation 6, so the stored size is 480x640. The EXIF date "2024:05:18
  // 14:03:07" with fraction "25" becomes "2024-05-18T14:03:07.250". The group id is the folder and
  // the lowercased stem, joined by "|".
  EXPECT_EQ(one("SELECT width || 'x' || height || ' o' || orientation || ' ' || captured_at || ' ' || "
                "logical_group_id || ' ' || import_status || ' ' || manual_lock FROM assets WHERE id = ?1",
                shot),
            "480x640 o6 2024-05-18T14:03:07.250 " + folder.string() + "|img_1 indexed 0");
  // The upright 480x640 image is scaled to 512 on its long side, giving 384x512. The JPEG sibling
  // gives the thumbnail, not the CR2's 1616x1080 preview.
  EXPECT_EQ(
      one("SELECT source || ' ' || width || 'x' || height || ' ' || path FROM previews WHERE asset_id = ?1", shot),
      "local_raster 384x512 " + (lib().thumbs_dir() / (shot + ".jpg")).string());
  // The asset and its preview must carry the very same created_at.
  EXPECT_EQ(one("SELECT COUNT(*) FROM assets a JOIN previews p ON p.asset_id = a.id WHERE a.id = ?1 AND "
                "a.created_at = p.created_at",
                shot),
            "1");

  // A RAW file alone: the thumbnail from its embedded JPEG, and no size on the photo.
  const std::string nef = asset_of(folder / "A.NEF");
  EXPECT_EQ(one("SELECT role FROM files WHERE asset_id = ?1", nef), "original");
  // quote() turns each NULL into the text NULL, so all three fields must be NULL for a RAW file
  // with no sibling.
  EXPECT_EQ(one("SELECT quote(width) || quote(height) || quote(orientation) FROM assets WHERE id = ?1", nef),
            "NULLNULLNULL");
  // The NEF's 800x600 embedded preview is scaled to 512x384.
  EXPECT_EQ(one("SELECT source || ' ' || width || 'x' || height FROM previews WHERE asset_id = ?1", nef),
            "raw_embedded 512x384");

  // Not filtered: the hidden companion file is a photo of its own, without a thumbnail.
  const std::string companion = asset_of(folder / "._IMG_1.JPG");
  EXPECT_EQ(one("SELECT COUNT(*) FROM previews WHERE asset_id = ?1", companion), "0");
  // The 300x200 PNG is smaller than 512, so it keeps its size.
  EXPECT_EQ(one("SELECT source || ' ' || width || 'x' || height FROM previews WHERE asset_id = ?1",
                asset_of(folder / "photo.png")),
            "local_raster 300x200");

  for (const auto& hash : texts("SELECT content_hash FROM assets")) EXPECT_TRUE(is_sha256_hex(hash)) << hash;
  struct stat st {};
  ASSERT_EQ(::stat((folder / "A.NEF").c_str(), &st), 0);
  // mtime_ns is seconds times 1e9 plus nanoseconds from stat, and the file must be marked present.
  EXPECT_EQ(one("SELECT byte_size || ' ' || mtime_ns || ' ' || path_status FROM files WHERE path = ?1",
                (folder / "A.NEF").string()),
            std::to_string(st.st_size) + " " +
                std::to_string(std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) + " present");
  for (const auto& thumb : texts("SELECT path FROM previews")) EXPECT_TRUE(decodes_completely(thumb)) << thumb;

  progress.clear();
  // A second import of the same folder only counts all five files as seen and skipped. Every other
  // field stays zero, the progress calls repeat over four shots, and no rows are added.
  const auto again = import({folder.string()}, &progress);
  library::ImportReport expected;
  expected.files_seen = 5;
  expected.skipped_paths = 5;
  EXPECT_EQ(again, expected);
  EXPECT_EQ(progress, (Progress{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(count("assets"), 4u);
  EXPECT_EQ(count("files"), 5u);
  EXPECT_EQ(count("previews"), 3u);
}

// Many shots prepared ahead on several threads must still be decided in key order: the first
// copy of a photo creates it, a later copy joins it, and the import order is the key order.
TEST_F(Import, ShotsAreDecidedInKeyOrderWhateverRunsAhead) {
  const fs::path folder = root_ / "a";
  // Names are zero-padded (p00 to p15) so their text order matches the index order.
  for (int i = 0; i < 16; ++i) {
    put_jpeg(folder / ("p" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg"), distinct_jpeg(i));
  }
  fs::create_directories(root_ / "b");
  // copy.jpg is a byte copy of p03 in another folder, and z.jpg a copy of p12 in the same folder;
  // each must join the existing photo.
  fs::copy_file(folder / "p03.jpg", root_ / "b" / "copy.jpg");
  fs::copy_file(folder / "p12.jpg", folder / "z.jpg");

  // Folder b is given first, yet the checks below expect p03.jpg to stay the original and copy.jpg
  // to become a sibling.
  const auto report = import({(root_ / "b").string(), folder.string()});
  EXPECT_EQ(report.files_seen, 18u);
  EXPECT_EQ(report.files_added, 18u);
  EXPECT_EQ(report.assets_created, 16u);
  EXPECT_EQ(report.thumbnails, 16u);

  Texts originals;
  auto photos = lib().assets(event_);
  ASSERT_TRUE(photos);
  for (const auto& photo : *photos)
    originals.push_back(one("SELECT filename FROM files WHERE asset_id = ?1 AND role = 'original'", photo.id));
  Texts expected;
  for (int i = 0; i < 16; ++i) expected.push_back((i < 10 ? "p0" : "p1") + std::to_string(i % 10) + ".jpg");
  // The event's assets come back in key order, p00.jpg to p15.jpg, each with its first copy as
  // original.
  EXPECT_EQ(originals, expected);
  EXPECT_EQ(asset_of(root_ / "b" / "copy.jpg"), asset_of(folder / "p03.jpg"));
  EXPECT_EQ(asset_of(folder / "z.jpg"), asset_of(folder / "p12.jpg"));
  EXPECT_EQ(texts("SELECT role FROM files WHERE filename IN ('copy.jpg', 'z.jpg')"), (Texts{"sibling", "sibling"}));
  EXPECT_EQ(count("previews"), 16u);
  // Thumbnails made ahead and not used are not left behind.
  std::size_t thumb_files = 0;
  // Exactly one thumbnail per asset is on disk, so thumbnails prepared for the two copies were
  // removed.
  for (const auto& entry : fs::directory_iterator(lib().thumbs_dir())) thumb_files += entry.is_regular_file();
  EXPECT_EQ(thumb_files, 16u);
  // No scratch folder is left inside the thumbnails directory.
  EXPECT_FALSE(std::ranges::any_of(fs::directory_iterator(lib().thumbs_dir()),
                                   [](const fs::directory_entry& e) { return e.is_directory(); }));
}

TEST_F(Import, AFolderAndAFileInsideItAreAddedOnce) {
  put_jpeg(root_ / "in" / "a.jpg", distinct_jpeg(1));
  const auto report = import({(root_ / "in").string(), (root_ / "in" / "a.jpg").string()});
  // The file is counted as seen twice, once through the folder and once by name, but stored once.
  EXPECT_EQ(report.files_seen, 2u);
  EXPECT_EQ(report.files_added, 1u);
  EXPECT_EQ(report.assets_created, 1u);
}

TEST_F(Import, AnEmptyFolderImportsNothing) {
  fs::create_directories(root_ / "empty");
  Progress progress;
  // An empty folder gives an all-zero report and exactly one progress call, (0, 0).
  EXPECT_EQ(import({(root_ / "empty").string()}, &progress), library::ImportReport{});
  EXPECT_EQ(progress, (Progress{{0, 0}}));
}

TEST_F(Import, LinksInsideAFolderAreNotFollowedButAGivenLinkIs) {
  const fs::path outside = root_ / "outside";
  put_jpeg(outside / "real.jpg", distinct_jpeg(1));
  put_jpeg(outside / "sub" / "deep.jpg", distinct_jpeg(2));
  const fs::path folder = root_ / "card";
  put_jpeg(folder / "a.jpg", distinct_jpeg(3));
  // Inside the folder: a file link, a folder link, a dangling link and a FIFO named .jpg. Only
  // a.jpg is a regular file.
  fs::create_symlink(outside / "real.jpg", folder / "link.jpg");
  fs::create_directory_symlink(outside / "sub", folder / "linked-folder");
  fs::create_symlink(root_ / "nowhere.jpg", folder / "dangling.jpg");
  ASSERT_EQ(::mkfifo((folder / "pipe.jpg").c_str(), 0644), 0);
  fs::create_directory_symlink(folder, root_ / "card-link");

  const auto first = import({folder.string()});
  // Only a.jpg is seen. The links, the dangling link and the FIFO are neither counted nor reported
  // as errors.
  EXPECT_EQ(first.files_seen, 1u);
  EXPECT_EQ(first.assets_created, 1u);
  EXPECT_TRUE(first.read_errors.empty());

  // Other spellings of the same place end at the stored canonical path.
  for (const fs::path& spelling : {root_ / "card-link", folder / ".." / "card" / "a.jpg"}) {
    // A link to the folder and a path through ".." both resolve to the stored path, so the file is
    // skipped and not added again.
    const auto again = import({spelling.string()});
    EXPECT_EQ(again.files_seen, 1u) << spelling;
    EXPECT_EQ(again.skipped_paths, 1u) << spelling;
    EXPECT_EQ(again.files_added, 0u) << spelling;
  }

  const auto given_file_link = import({(folder / "link.jpg").string()});
  // A link given by name is followed and stored under its target's path, outside/real.jpg.
  EXPECT_EQ(given_file_link.files_added, 1u);
  EXPECT_EQ(texts("SELECT path FROM files ORDER BY path"),
            (Texts{(folder / "a.jpg").string(), (outside / "real.jpg").string()}));
}

// Root reads every folder whatever its mode; taking the overrides off this thread's effective
// capabilities (kept permitted, so they come back) lets the modes count again.
class WithoutAccessOverride {
 public:
  WithoutAccessOverride() {
    // If capget fails, active_ stays false and the destructor restores nothing.
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Only the effective set changes; the permitted set keeps both bits, so the later capset can
    // raise them again. Both capabilities are below 32, so they live in the first data word.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // capset with pid 0 acts on the calling thread only; the saved set is restored only when this
    // call succeeded.
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutAccessOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }
  // Not copyable, so the saved capabilities are restored only once.
  WithoutAccessOverride(const WithoutAccessOverride&) = delete;
  WithoutAccessOverride& operator=(const WithoutAccessOverride&) = delete;

 private:
  // Version 3 headers use two data structs, one for capability bits 0 to 31 and one for the bits
  // above.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(Import, UnreadableFoldersAndFilesAreReportedAndTheRestIsImported) {
  const fs::path folder = root_ / "card";
  put_jpeg(folder / "ok.jpg", distinct_jpeg(1));
  put_jpeg(folder / "locked" / "hidden.jpg", distinct_jpeg(2));
  put_fake_raw(folder / "IMG_2.CR2", {{800, 600}});
  put_jpeg(folder / "IMG_2.JPG", distinct_jpeg(3));
  // The folder and the CR2 file get no permissions at all, so reading them should fail.
  fs::permissions(folder / "locked", fs::perms::none);
  fs::permissions(folder / "IMG_2.CR2", fs::perms::none);

  // Must be constructed before the probe and the import; it lives to the end of the test,
  // including after GTEST_SKIP.
  const WithoutAccessOverride restricted;
  // If the unreadable file can still be opened, the modes are not enforced and the test is
  // skipped.
  if (const int probe = ::open((folder / "IMG_2.CR2").c_str(), O_RDONLY | O_CLOEXEC); probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "file modes cannot be enforced on this thread";
  }
  const auto report = import({folder.string()});
  // Seen: ok.jpg, IMG_2.CR2 and IMG_2.JPG. hidden.jpg is never reached. Only the two readable
  // files are added.
  EXPECT_EQ(report.files_seen, 3u);
  EXPECT_EQ(report.assets_created, 2u);
  EXPECT_EQ(report.files_added, 2u);
  Texts errors = report.read_errors;
  // The errors are sorted first, so the test does not depend on the order in which they were
  // found.
  std::ranges::sort(errors);
  EXPECT_EQ(errors, (Texts{(folder / "IMG_2.CR2").string() + ": io: Permission denied",
                           (folder / "locked").string() + ": io: Permission denied"}));
  // The readable file of the shot is stored on its own, as its original.
  EXPECT_EQ(one("SELECT role || ' ' || filename FROM files WHERE asset_id = ?1", asset_of(folder / "IMG_2.JPG")),
            "original IMG_2.JPG");
}

TEST_F(Import, NamesThatAreNotUtf8AreReportedNotStored) {
  const fs::path folder = root_ / "card";
  put_jpeg(folder / "ok.jpg", distinct_jpeg(1));
  // The folder name and the file name below hold bytes that are not valid UTF-8.
  put_jpeg(folder / "bad\xff" / "a.jpg", distinct_jpeg(2));
  put_jpeg(folder / "b\xfe.jpg", distinct_jpeg(3));
  put_jpeg(folder / "c.jp\xff", distinct_jpeg(4));  // no extension we know: not even seen

  const auto report = import({folder.string()});
  // Three names are seen: ok.jpg and the two with bad bytes. c.jp plus a bad byte has no known
  // extension and is not counted.
  EXPECT_EQ(report.files_seen, 3u);
  EXPECT_EQ(report.assets_created, 1u);
  Texts errors = report.read_errors;
  std::ranges::sort(errors);
  // Each bad name is reported with the invalid byte replaced, and no row is stored for it.
  EXPECT_EQ(errors, (Texts{"nome non indicizzabile: " + folder.string() + "/bad\xef\xbf\xbd/a.jpg",
                           "nome non indicizzabile: " + folder.string() + "/b\xef\xbf\xbd.jpg"}));
  EXPECT_EQ(texts("SELECT path FROM files"), (Texts{(folder / "ok.jpg").string()}));
}

TEST_F(Import, BadFilesAreReportedAndTheImportGoesOn) {
  const fs::path folder = root_ / "card";
  auto whole = fixtures::jpeg_bytes(distinct_jpeg(1, 800, 600));
  ASSERT_TRUE(whole);
  put_jpeg(folder / "good.jpg", distinct_jpeg(2));
  // Half of a valid 800x600 JPEG, so decoding fails partway through.
  put_bytes(folder / "cut.jpg", fixtures::prefix(*whole, whole->size() / 2));
  put_bytes(folder / "empty.jpg", {});
  auto bomb = fixtures::png_bomb_bytes();
  ASSERT_TRUE(bomb);
  put_bytes(folder / "bomb.png", *bomb);
  put_bytes(folder / "bad.CR2", fixtures::garbage_bytes(50'000));

  const auto report = import({folder.string()});
  EXPECT_EQ(report.files_seen, 5u);
  // Every file gets an asset even when no thumbnail can be made; only good.jpg gets one.
  EXPECT_EQ(report.assets_created, 5u);
  EXPECT_EQ(report.thumbnails, 1u);
  EXPECT_EQ(report.raw_without_preview, 1u);  // a RAW file without a preview is counted, not listed
  EXPECT_TRUE(report.read_errors.empty());
  Texts failed;
  for (const auto& line : report.thumbnail_errors) {
    const auto colon = line.find(": image: ");
    ASSERT_NE(colon, std::string::npos) << line;
    // Keeps only the file name before ": image: " from each error line, for an order-free
    // comparison.
    failed.push_back(fs::path(line.substr(0, colon)).filename().string());
  }
  std::ranges::sort(failed);
  EXPECT_EQ(failed, (Texts{"bomb.png", "cut.jpg", "empty.jpg"}));

  // Known paths are not handled again, so the photo without a thumbnail is not retried.
  const auto again = import({folder.string()});
  // All five paths are already known, so nothing is decoded again and no errors or RAW counts
  // repeat.
  EXPECT_EQ(again.skipped_paths, 5u);
  EXPECT_EQ(again.raw_without_preview, 0u);
  EXPECT_TRUE(again.thumbnail_errors.empty());
}

TEST_F(Import, WrongEventsAndPathsAreRefusedBeforeAnythingIsRead) {
  put_jpeg(root_ / "in" / "a.jpg", distinct_jpeg(1));
  const std::string missing = (root_ / "missing").string();
  const std::string file = (root_ / "in" / "a.jpg").string();
  struct Case {
    std::string event;
    Texts paths;
    error::Kind kind;
    std::string text;
  };
  // An unknown event, an empty path list, and a list where one path is missing. The whole call is
  // refused even though the first path exists.
  const Case cases[] = {
      {"no-such-event", {file}, error::Kind::EventNotFound, ""},
      {event_, {}, error::Kind::Message, "Nessun file da importare."},
      {event_, {file, missing}, error::Kind::Io, "import path not found: " + missing},
  };
  for (const auto& c : cases) {
    // check_paths and the import itself must refuse the same way, with the same error kind.
    auto checked = lib().check_paths(c.event, c.paths);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().kind(), c.kind);
    auto imported = lib().import_paths_with_progress(c.event, c.paths, nullptr);
    ASSERT_FALSE(imported) << c.text;
    EXPECT_EQ(imported.error().kind(), c.kind);
    if (c.kind == error::Kind::Io) {
      EXPECT_EQ(imported.error().text(), c.text);
      // A missing path carries the no_such_file_or_directory error code as well as the text.
      EXPECT_EQ(imported.error().io_code(), std::errc::no_such_file_or_directory);
    } else if (!c.text.empty()) {
      EXPECT_EQ(imported.error().text(), c.text);
    }
  }
  // No refused call wrote any file row, not even for the path that exists.
  EXPECT_EQ(count("files"), 0u);

  EXPECT_TRUE(lib().check_import(event_, (root_ / "in").string()));
  EXPECT_EQ(lib().check_import("no-such-event", (root_ / "in").string()).error().kind(), error::Kind::EventNotFound);
  // check_import needs a directory, so an existing file is refused with the same code and text as
  // a missing path.
  for (const auto& root : {file, missing}) {
    auto checked = lib().check_import(event_, root);
    ASSERT_FALSE(checked) << root;
    EXPECT_EQ(checked.error().kind(), error::Kind::Io);
    EXPECT_EQ(checked.error().io_code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(checked.error().text(), "import root is not a directory: " + root);
  }
}

TEST_F(Import, ADatabaseFailureEndsTheImportAndKeepsEarlierShots) {
  const fs::path folder = root_ / "card";
  for (int i = 0; i < 3; ++i) put_jpeg(folder / (std::string(1, char('a' + i)) + ".jpg"), distinct_jpeg(i));
  // The trigger aborts only the insert of b.jpg, so a.jpg can be stored before it and c.jpg never
  // is.
  ASSERT_TRUE(
      lib().conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.filename = 'b.jpg' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto report = lib().import_paths_with_progress(event_, Texts{folder.string()}, nullptr);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), error::Kind::Sqlite);
  // a.jpg's file, asset and preview stay committed after the failure, and the import stops without
  // going on to c.jpg.
  EXPECT_EQ(texts("SELECT filename FROM files"), (Texts{"a.jpg"}));
  EXPECT_EQ(count("assets"), 1u);
  EXPECT_EQ(count("previews"), 1u);
}

// A child process imports and is killed a few shots in. Every row it committed is whole, every
// image under a final name is complete, and a second import completes the folder.
TEST_F(Import, AKilledImportLeavesNoHalfWrittenPhotoAndTheNextOneCompletesIt) {
  constexpr int kShots = 40;
  const fs::path folder = root_ / "card";
  for (int i = 0; i < kShots; ++i) put_jpeg(folder / ("p" + std::to_string(i) + ".jpg"), distinct_jpeg(i, 1600, 1200));
  // The parent closes its library before forking, and the child opens its own.
  lib_.reset();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto opened = library::Library::open(root_ / "lib" / "library.sqlite");
    // _exit skips the test framework's exit handlers in the child.
    if (!opened) ::_exit(2);
    (void)opened->import_paths_with_progress(event_, Texts{folder.string()}, [&](std::size_t done, std::size_t) {
      // Signals the parent once the progress callback reports three finished shots.
      if (done == 3) (void)!::write(ready[1], "x", 1);
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Waits for the child's byte, so at least three shots were done before the kill.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  open_library();
  const std::size_t stored = count("assets");
  // At least three assets were stored before the kill, and fewer than all 40, or the kill came too
  // late to test anything.
  EXPECT_GE(stored, 3u);
  EXPECT_LT(stored, std::size_t(kShots)) << "the child finished before it was killed";
  // No stored asset may lack its file or its preview, or have more than one of either.
  EXPECT_EQ(one("SELECT COUNT(*) FROM assets a WHERE (SELECT COUNT(*) FROM files f WHERE f.asset_id = a.id) != 1 OR "
                "(SELECT COUNT(*) FROM previews p WHERE p.asset_id = a.id) != 1"),
            "0");
  for (const auto& entry : fs::directory_iterator(lib().thumbs_dir())) {
    if (entry.is_regular_file() && entry.path().extension() == ".jpg") {
      EXPECT_TRUE(decodes_completely(entry.path())) << entry.path();
    }
  }

  const auto report = import({folder.string()});
  // Only the files the killed import stored are skipped; the rest are imported now, so all 40
  // assets end with a preview.
  EXPECT_EQ(report.skipped_paths, stored);
  EXPECT_EQ(report.assets_created, kShots - stored);
  EXPECT_EQ(count("assets"), std::size_t(kShots));
  EXPECT_EQ(one("SELECT COUNT(*) FROM assets a WHERE NOT EXISTS (SELECT 1 FROM previews p WHERE p.asset_id = a.id)"),
            "0");
  for (const auto& thumb : texts("SELECT path FROM previews")) EXPECT_TRUE(decodes_completely(thumb)) << thumb;
}

TEST_F(Import, FoldersLeftByKilledImportsAreSweptAndLinksAreNotFollowed) {
  const fs::path thumbs = lib().thumbs_dir();
  const fs::path outside = root_ / "keep";
  put_bytes(outside / "precious.jpg", fixtures::garbage_bytes(100));
  // Left-overs named .import-*: a folder with a file, a plain file, and a link to a folder outside
  // the library.
  put_bytes(thumbs / ".import-aaaa" / "0.jpg", fixtures::garbage_bytes(100));
  put_bytes(thumbs / ".import-file", fixtures::garbage_bytes(10));
  fs::create_directory_symlink(outside, thumbs / ".import-link");
  put_bytes(thumbs / "kept.jpg", fixtures::garbage_bytes(10));

  put_jpeg(root_ / "card" / "a.jpg", distinct_jpeg(1));
  EXPECT_EQ(import({(root_ / "card").string()}).assets_created, 1u);

  Texts left;
  for (const auto& entry : fs::directory_iterator(thumbs)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".import-") || name == "kept.jpg") left.push_back(name);
  }
  // All three .import-* entries are gone after the import, and kept.jpg stays.
  EXPECT_EQ(left, Texts{"kept.jpg"});
  // The linked folder's content still exists, so the link itself was removed without deleting
  // through it.
  EXPECT_TRUE(fs::exists(outside / "precious.jpg"));
}

}  // namespace
