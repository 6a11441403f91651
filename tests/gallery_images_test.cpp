// Gallery images: the view, or the view watermarked and cached under a name that carries the
// view's name and the watermark's hash.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "fixtures.h"
#include "gallery.h"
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

  // The watermarked view of a flat grey photo.
  image::Image marked_grey(const std::string& mark) {
    image::Image grey{900, 600, 3, std::vector<std::uint8_t>(900 * 600 * 3, 128)};
    fixtures::JpegSpec spec;
    spec.upright = grey;
    EXPECT_TRUE(fixtures::write_jpeg(dir / "grey.jpg", spec));
    EXPECT_TRUE(lib->import_paths_with_progress(event, std::vector<std::string>{(dir / "grey.jpg").string()}, {}));
    auto id = lib->asset_id_for_path(event, fs::canonical(dir / "grey.jpg").string());
    EXPECT_TRUE(id && *id);
    if (!id || !*id) return {};
    auto marked = image::decode_file(image(1600, mark, **id));
    EXPECT_TRUE(marked);
    return marked ? *marked : image::Image{};
  }

  std::string photo;
};

// How alike the picture is to itself moved by (dx, dy): the correlation of each pixel's grey
// with the grey read between pixels at the moved point, over the points where both lie inside.
double likeness(const image::Image& img, double dx, double dy) {
  auto grey = [&](std::uint32_t x, std::uint32_t y) {
    return double(img.pixels[(std::size_t(y) * img.width + x) * img.channels]);
  };
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      double mx = x + dx, my = y + dy;
      if (mx < 0 || my < 0 || mx >= img.width - 1 || my >= img.height - 1) continue;
      auto x0 = std::uint32_t(mx), y0 = std::uint32_t(my);
      double fx = mx - x0, fy = my - y0;
      double a = grey(x, y);
      double b = (1 - fy) * ((1 - fx) * grey(x0, y0) + fx * grey(x0 + 1, y0)) +
                 fy * ((1 - fx) * grey(x0, y0 + 1) + fx * grey(x0 + 1, y0 + 1));
      n += 1;
      sa += a;
      sb += b;
      saa += a * a;
      sbb += b * b;
      sab += a * b;
    }
  }
  return (n * sab - sa * sb) / std::sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
}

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
  auto marked = marked_grey("Foto Uno");
  ASSERT_FALSE(HasFailure());
  // JPEG at quality 75 rings at the letters' edges by some levels.
  const int tolerance = 16;
  int lighter = 0, darker = 0;
  for (std::size_t i = 0; i < marked.pixels.size(); ++i) {
    int v = marked.pixels[i];
    EXPECT_LE(v, 128 + (255 - 128) * 0.38 + tolerance);
    EXPECT_GE(v, 128 * 0.7 - tolerance);
    lighter += v > 128 + 20;
    darker += v < 128 - 20;
    if (HasFailure()) break;
  }
  EXPECT_GT(lighter, 1000);
  EXPECT_GT(darker, 1000);
}

// The copies of the text lie on a lattice: one tile width apart along the line, which rises at
// 0.45 radians, and 2.6 mask heights apart across it, every other line shifted by half a tile.
// The picture moved by a step of that lattice matches itself; moved by a step of a lattice at
// the opposite angle or without the shift, it does not.
TEST_F(GalleryImages, CopiesOfTheTextFormARotatedBrickPattern) {
  auto marked = marked_grey("Foto Uno");
  ASSERT_FALSE(HasFailure());
  auto mask = gallery::text_mask("FOTO UNO   ", gallery::watermark_px(marked.width, marked.height));
  const double s = std::sin(0.45), c = std::cos(0.45);
  const double tw = mask.width, th = mask.height * 2.6;
  struct Step {
    const char* what;
    double dx, dy;
    bool copy;
  };
  for (auto step : {Step{"along the line", tw * c, -tw * s, true},
                    Step{"to the next line", th * s - tw / 2 * c, th * c + tw / 2 * s, true},
                    Step{"along a line at the opposite angle", tw * c, tw * s, false},
                    Step{"to the next line without the shift", th * s, th * c, false}}) {
    double alike = likeness(marked, step.dx, step.dy);
    if (step.copy) {
      EXPECT_GT(alike, 0.9) << step.what;
    } else {
      EXPECT_LT(alike, 0.4) << step.what;
    }
  }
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
