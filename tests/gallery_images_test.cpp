// Gallery images: the view, or the view watermarked and cached under a name that carries the
// view's name and the watermark's hash.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixtures.h"
#include "gallery/share.h"
#include "support/gallery_library.h"

namespace {

namespace fs = std::filesystem;

class GalleryImages : public testsupport::GalleryLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GalleryLibraryTest::SetUp());
    photo = add_photo("A.JPG", 1800, 1200);
  }

  std::vector<std::string> cached() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(lib->thumbs_dir() / "gallery", ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path image(std::uint32_t size, std::optional<std::string> mark, const std::string& id = "") {
    auto path = gallery::gallery_image(*lib, id.empty() ? photo : id, size, mark);
    EXPECT_TRUE(path) << path.error().display();
    return path ? *path : fs::path();
  }

  std::string photo;
};

TEST(GalleryWatermark, TextSizeAndHash) {
  EXPECT_FLOAT_EQ(gallery::watermark_px(1600, 1067), 97.0f);
  EXPECT_NEAR(gallery::watermark_px(480, 320), 29.0909f, 1e-3);
  EXPECT_FLOAT_EQ(gallery::watermark_px(1600, 150), 18.0f);
  EXPECT_FLOAT_EQ(gallery::watermark_px(2000, 2000), 140.0f);
  EXPECT_EQ(gallery::fnv1a(""), 2166136261u);
  EXPECT_EQ(gallery::fnv1a("Preview"), 0xfdda4cf7u);
}

TEST_F(GalleryImages, WithoutWatermarkTheViewItselfAndNothingCached) {
  auto view = lib->view_image(photo, 1600, true);
  ASSERT_TRUE(view);
  EXPECT_EQ(image(1600, std::nullopt), *view);
  EXPECT_FALSE(fs::exists(lib->thumbs_dir() / "gallery"));
}

TEST_F(GalleryImages, CachedPerViewAndWatermarkAndReusedWithoutDecoding) {
  auto preview = image(1600, "Preview");
  EXPECT_TRUE(preview.filename().string().ends_with("-fdda4cf7.jpg")) << preview;
  auto small = image(480, "Preview");
  auto lower = image(1600, "preview");
  EXPECT_NE(small, preview);
  EXPECT_NE(lower, preview);
  EXPECT_EQ(cached().size(), 3u);

  auto before = fixtures::read_bytes(preview);
  auto view = lib->view_image(photo, 1600, true);
  ASSERT_TRUE(view && before);
  ASSERT_TRUE(fixtures::write_bytes(*view, fixtures::garbage_bytes(5000)));
  EXPECT_EQ(image(1600, "Preview"), preview);
  EXPECT_EQ(fixtures::read_bytes(preview), before);
}

TEST_F(GalleryImages, FlatGreyIsOnlyLightenedOrDarkenedWithinBounds) {
  image::Image grey{900, 600, 3, std::vector<std::uint8_t>(900 * 600 * 3, 128)};
  fixtures::JpegSpec spec;
  spec.upright = grey;
  ASSERT_TRUE(fixtures::write_jpeg(dir / "grey.jpg", spec));
  ASSERT_TRUE(lib->import_paths_with_progress(event, std::vector<std::string>{(dir / "grey.jpg").string()}, {}));
  auto id = lib->asset_id_for_path(event, fs::canonical(dir / "grey.jpg").string());
  ASSERT_TRUE(id && *id);
  auto marked = image::decode_file(image(1600, "Foto Uno", **id));
  ASSERT_TRUE(marked);
  // JPEG at quality 75 rings at the letters' edges by some levels.
  const int tolerance = 16;
  int lighter = 0, darker = 0;
  for (std::size_t i = 0; i < marked->pixels.size(); ++i) {
    int v = marked->pixels[i];
    EXPECT_LE(v, 128 + (255 - 128) * 0.38 + tolerance);
    EXPECT_GE(v, 128 * 0.7 - tolerance);
    lighter += v > 128 + 20;
    darker += v < 128 - 20;
    if (HasFailure()) break;
  }
  EXPECT_GT(lighter, 1000);
  EXPECT_GT(darker, 1000);
}

TEST_F(GalleryImages, TwoMakersOfOneFileBothSucceedAndLeaveNoTemporary) {
  std::optional<Result<fs::path>> first, second;
  auto make = [&](std::optional<Result<fs::path>>& out) {
    auto own = library::Library::open(library_path());
    if (!own) return;
    out = gallery::gallery_image(*own, photo, 1600, "Foto Uno");
  };
  std::thread a(make, std::ref(first)), b(make, std::ref(second));
  a.join();
  b.join();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(cached(), std::vector<std::string>{(**first).filename().string()});
  EXPECT_TRUE(image::decode_file(**first));
}

TEST_F(GalleryImages, ThumbnailStandsInWhenTheViewCannotBeMade) {
  auto files = lib->files_for(photo);
  ASSERT_TRUE(files && !files->empty());
  for (const auto& file : *files) fs::remove(file.path);
  auto thumb = lib->look_thumbnail(photo);
  ASSERT_TRUE(thumb && *thumb);
  auto marked = image(1600, "Foto Uno");
  EXPECT_EQ(marked.parent_path(), lib->thumbs_dir() / "gallery");
  EXPECT_TRUE(marked.filename().string().starts_with((*thumb)->stem().string() + "-"));
  EXPECT_TRUE(image::decode_file(marked));
}

TEST_F(GalleryImages, KilledWhileMakingLeavesOnlyWholeFiles) {
  std::vector<std::string> ids{photo};
  for (int i = 0; i < 3; ++i) ids.push_back(add_photo("K" + std::to_string(i) + ".JPG", 1800, 1200, true));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = library::Library::open(library_path());
    for (int round = 0; own; ++round) {
      for (const auto& id : ids) (void)gallery::gallery_image(*own, id, 1600, "mark " + std::to_string(round));
    }
    _exit(0);
  }
  // Killed once it has made some files, most likely while it writes the next one.
  for (int waited = 0; waited < 600 && cached().size() < 3; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  int whole = 0;
  for (const auto& name : cached()) {
    if (!name.ends_with(".jpg") || name.ends_with(".tmp")) continue;
    EXPECT_TRUE(image::decode_file(lib->thumbs_dir() / "gallery" / name)) << name;
    ++whole;
  }
  EXPECT_GT(whole, 0);
}

}  // namespace
