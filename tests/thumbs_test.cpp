/*
 * Tests the thumbs module on files written by the fixtures: undoing orientation tags on pixels,
 * thumbnail sizing, how a file's bytes or its extension pick the decoder, Image and Io failures,
 * reading EXIF orientation and capture time, and use from several threads at once. Most file tests
 * write their sources into a TempDir and call write_thumbnail, save_resized or open_oriented. They
 * then check the returned PreviewInfo and the decoded output. The output is checked against the
 * marked pattern, whose corner mark and four coloured quadrants are only in place when the image
 * is upright.
 */
#include "thumbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fixtures.h"
#include "support/tempdir.h"

namespace {

using thumbs::PreviewInfo;

// The marked pattern seen upright: mark in the top-left corner and the four quadrants in place.
void expect_upright_pattern(const image::Image& img, const std::string& what) {
  // The image is converted to RGB first, so the samples compare against the fixture colours
  // whatever the channel count. Positions are fractions of the width and height, so the same
  // checks work for any thumbnail size.
  const auto rgb = image::to_rgb8(img);
  EXPECT_TRUE(fixtures::near(fixtures::sample(rgb, 0.03, 0.03), fixtures::kMark)) << what;
  EXPECT_TRUE(fixtures::near(fixtures::sample(rgb, 0.35, 0.3), fixtures::kTopLeft)) << what;
  EXPECT_TRUE(fixtures::near(fixtures::sample(rgb, 0.75, 0.25), fixtures::kTopRight)) << what;
  EXPECT_TRUE(fixtures::near(fixtures::sample(rgb, 0.25, 0.75), fixtures::kBottomLeft)) << what;
  EXPECT_TRUE(fixtures::near(fixtures::sample(rgb, 0.75, 0.75), fixtures::kBottomRight)) << what;
}

image::Image decoded(const std::filesystem::path& path) {
  auto bytes = fixtures::read_bytes(path);
  EXPECT_TRUE(bytes) << path;
  // On a failed read or decode, an empty Image is returned after the failed expectation, so the
  // caller keeps running and reports its other mismatches.
  if (!bytes) return {};
  auto img = fixtures::decode_jpeg(*bytes);
  EXPECT_TRUE(img) << path;
  return img ? *img : image::Image{};
}

// The Exif fields are orientation, capture date and subseconds; this helper sets only the
// orientation.
fixtures::Exif with_orientation(std::uint16_t o) { return fixtures::Exif{o, std::nullopt, std::nullopt}; }

// A defaulted Exif gives a source with no EXIF data.
fixtures::JpegSpec jpeg_spec(std::uint32_t width, std::uint32_t height, fixtures::Exif exif = {}) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.exif = std::move(exif);
  return spec;
}

fixtures::PngSpec png_spec(std::uint32_t width, std::uint32_t height, fixtures::Exif exif = {}) {
  fixtures::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.exif = std::move(exif);
  return spec;
}

TEST(ThumbsOrientation, ApplyInvertsEveryStoredLayout) {
  // A 6 x 4 image is used so that any transposition would show in the width and height.
  const image::Image upright = fixtures::marked_image(6, 4);
  // The values 0 and 9 fall outside the eight EXIF layouts but are still round-tripped.
  for (std::uint16_t o = 0; o <= 9; ++o) {
    const image::Image stored = fixtures::stored_for_orientation(upright, o);
    const image::Image turned = thumbs::apply_orientation(stored, o);
    EXPECT_EQ(turned.width, 6u) << o;
    EXPECT_EQ(turned.height, 4u) << o;
    EXPECT_EQ(turned.pixels, upright.pixels) << "orientation " << o;
  }
}

TEST(ThumbsOrientation, SixTurnsClockwiseAndEightCounterClockwise) {
  // Stored 2 x 1: a b. Turned clockwise, a is on top; counter-clockwise, b is on top.
  const image::Image row{2, 1, 1, {10, 20}};
  const image::Image cw = thumbs::apply_orientation(row, 6);
  EXPECT_EQ(cw.width, 1u);
  EXPECT_EQ(cw.pixels, (std::vector<std::uint8_t>{10, 20}));
  EXPECT_EQ(thumbs::apply_orientation(row, 8).pixels, (std::vector<std::uint8_t>{20, 10}));
  EXPECT_EQ(thumbs::apply_orientation(row, 2).pixels, (std::vector<std::uint8_t>{20, 10}));
  EXPECT_EQ(thumbs::apply_orientation(row, 9).pixels, row.pixels);
}

TEST(ThumbsThumbnail, UprightForEveryOrientation) {
  testsupport::TempDir dir;
  for (std::uint16_t o = 0; o <= 9; ++o) {
    const auto src = dir / ("o" + std::to_string(o) + ".jpg");
    const auto out = dir / "thumbs" / ("o" + std::to_string(o) + ".jpg");
    ASSERT_TRUE(fixtures::write_jpeg(src, jpeg_spec(800, 600, with_orientation(o))));
    auto info = thumbs::write_thumbnail(src, out);
    ASSERT_TRUE(info) << info.error().display();
    // Layouts 5 to 8 store the image transposed, so the upright image is 600 x 800. Its longest
    // side, 800, scales to 512, and the other side to 600 * 512 / 800 = 384.
    const bool swapped = o >= 5 && o <= 8;
    const PreviewInfo expected{
        o, swapped ? 600u : 800u, swapped ? 800u : 600u, swapped ? 384u : 512u, swapped ? 512u : 384u, false};
    EXPECT_EQ(*info, expected) << "orientation " << o;
    const image::Image thumb = decoded(out);
    EXPECT_EQ(thumb.width, expected.thumb_width);
    expect_upright_pattern(thumb, "thumbnail, orientation " + std::to_string(o));

    // open_oriented gives the full-size upright image, not a thumbnail.
    auto opened = thumbs::open_oriented(src);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->width, expected.width);
    expect_upright_pattern(*opened, "open_oriented, orientation " + std::to_string(o));
  }
}

TEST(ThumbsThumbnail, ReportsTheFullSourceSizeWhenDecodedReduced) {
  testsupport::TempDir dir;
  // Upright this is 4000 x 6000. The thumbnail is 4000 * 512 / 6000 = 341.33, which comes out as
  // 341 by 512, and the info still reports 4000 x 6000.
  ASSERT_TRUE(fixtures::write_jpeg(dir / "big.jpg", jpeg_spec(6000, 4000, with_orientation(6))));
  auto info = thumbs::write_thumbnail(dir / "big.jpg", dir / "t.jpg");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (PreviewInfo{6, 4000, 6000, 341, 512, false}));
  const image::Image thumb = decoded(dir / "t.jpg");
  EXPECT_EQ(thumb.width, 341u);
  EXPECT_EQ(thumb.height, 512u);
  expect_upright_pattern(thumb, "6000x4000 turned");
}

TEST(ThumbsThumbnail, SizesFollowTheLongestSideRule) {
  testsupport::TempDir dir;
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // For 300 x 200 the image is not enlarged. For 10000 x 10, 10 * 512 / 10000 = 0.512 still gives
  // 1 pixel. For 513 x 100, 100 * 512 / 513 = 99.8 gives 99, so the short side is not rounded up.
  for (const Case c :
       {Case{300, 200, 300, 200}, Case{10000, 10, 512, 1}, Case{512, 512, 512, 512}, Case{513, 100, 512, 99}}) {
    // Every case overwrites the same source and thumbnail paths.
    const auto src = dir / "s.png";
    ASSERT_TRUE(fixtures::write_png(src, png_spec(c.w, c.h)));
    auto info = thumbs::write_thumbnail(src, dir / "t.jpg");
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(*info, (PreviewInfo{1, c.w, c.h, c.tw, c.th, false})) << c.w << "x" << c.h;
    const image::Image thumb = decoded(dir / "t.jpg");
    EXPECT_EQ(thumb.width, c.tw);
    EXPECT_EQ(thumb.height, c.th);
  }
}

TEST(ThumbsThumbnail, ContentDecidesForThumbnailsAndExtensionForOpening) {
  // PNG bytes are saved under a .jpg name. write_thumbnail succeeds because it goes by the
  // content, while open_oriented fails with an Image error.
  testsupport::TempDir dir;
  auto png = fixtures::png_bytes(png_spec(64, 48));
  ASSERT_TRUE(png);
  ASSERT_TRUE(fixtures::write_bytes(dir / "photo.jpg", *png));
  auto info = thumbs::write_thumbnail(dir / "photo.jpg", dir / "t.jpg");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->thumb_width, 64u);
  auto opened = thumbs::open_oriented(dir / "photo.jpg");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), error::Kind::Image);
  // Without a signature the extension decides, and names no image format here.
  ASSERT_TRUE(fixtures::write_bytes(dir / "x.txt", fixtures::garbage_bytes(100)));
  EXPECT_FALSE(thumbs::write_thumbnail(dir / "x.txt", dir / "t2.jpg"));
  EXPECT_FALSE(thumbs::open_oriented(dir / "x.txt"));
}

TEST(ThumbsThumbnail, PngWithAlphaAndPngOrientationAreHandled) {
  testsupport::TempDir dir;
  image::Image rgba = image::to_rgb8(fixtures::marked_image(120, 80));
  std::vector<std::uint8_t> with_alpha;
  // An alpha of 200 is appended to every RGB pixel to make a four-channel source.
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 3)
    with_alpha.insert(with_alpha.end(), {rgba.pixels[i], rgba.pixels[i + 1], rgba.pixels[i + 2], 200});
  const image::Image upright{120, 80, 4, with_alpha};
  // The sizes passed here are 0; the file takes its pixels from spec.upright, as the 120 x 80 in
  // the info shows.
  fixtures::PngSpec spec = png_spec(0, 0, with_orientation(8));
  spec.upright = upright;
  ASSERT_TRUE(fixtures::write_png(dir / "a.png", spec));
  auto info = thumbs::write_thumbnail(dir / "a.png", dir / "t.jpg");
  ASSERT_TRUE(info) << info.error().display();
  // For orientation 8, the width and height are reported upright, 120 x 80, and are not swapped.
  EXPECT_EQ(*info, (PreviewInfo{8, 120, 80, 120, 80, false}));
  expect_upright_pattern(decoded(dir / "t.jpg"), "png with eXIf orientation 8");
}

TEST(ThumbsThumbnail, BrokenSourcesFailWithImageErrorsAndWriteNothing) {
  testsupport::TempDir dir;
  auto jpeg = fixtures::jpeg_bytes(jpeg_spec(640, 480));
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(fixtures::write_bytes(dir / "cut.jpg", fixtures::prefix(*jpeg, jpeg->size() / 2)));
  ASSERT_TRUE(fixtures::write_bytes(dir / "empty.jpg", std::vector<std::uint8_t>{}));
  ASSERT_TRUE(fixtures::write_bytes(dir / "garbage.png", fixtures::garbage_bytes(2000)));
  auto bomb = fixtures::png_bomb_bytes();
  ASSERT_TRUE(bomb);
  ASSERT_TRUE(fixtures::write_bytes(dir / "bomb.png", *bomb));
  // The inputs are a JPEG cut in half, an empty file, random bytes, a PNG bomb and a missing file.
  // Every one of them, including the missing file, must give an Image error, and no output file
  // may appear.
  for (const char* name : {"cut.jpg", "empty.jpg", "garbage.png", "bomb.png", "missing.jpg"}) {
    const auto out = dir / "out" / (std::string(name) + ".jpg");
    auto info = thumbs::write_thumbnail(dir / name, out);
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().kind(), error::Kind::Image) << name;
    EXPECT_FALSE(std::filesystem::exists(out)) << name;
    auto opened = thumbs::open_oriented(dir / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().kind(), error::Kind::Image) << name;
  }
}

TEST(ThumbsSave, CreatesFoldersAndReportsFolderFailuresAsIo) {
  testsupport::TempDir dir;
  const image::Image img = fixtures::marked_image(40, 20);
  // The parent folders a/b are created. 40 x 20 scaled to a longest side of 10 gives 10 x 5, and
  // the orientation passed in is echoed back.
  auto info = thumbs::save_resized(img, 3, dir / "a" / "b" / "c.jpg", 10);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (PreviewInfo{3, 40, 20, 10, 5, false}));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "c.jpg"));

  ASSERT_TRUE(fixtures::write_bytes(dir / "file", std::vector<std::uint8_t>{1}));
  // A regular file stands where a folder is needed, so the folder cannot be created and the error
  // is Io, not Image.
  auto blocked = thumbs::save_resized(img, 1, dir / "file" / "sub" / "c.jpg", 10);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), error::Kind::Io);

  // An empty image still succeeds, and its thumbnail size is reported as 1 x 1.
  auto empty = thumbs::save_resized(image::Image{0, 0, 3, {}}, 1, dir / "e.jpg", 512);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, (PreviewInfo{1, 0, 0, 1, 1, false}));
}

TEST(ThumbsExif, OrientationIsReadFromJpegAndPngAsStoredAndIsOneWithoutIt) {
  // A fixture error is passed on as a failure, so the comparison with o fails instead of
  // dereferencing a missing value.
  const auto orientation = [](const Result<std::vector<std::uint8_t>>& bytes) -> Result<std::uint32_t> {
    EXPECT_TRUE(bytes);
    return bytes ? thumbs::orientation_in(*bytes) : fail(bytes.error());
  };
  // The tag is read as stored: 0 and 9 come back unchanged. No EXIF, random bytes and an empty
  // buffer all give 1.
  for (std::uint16_t o : {0, 1, 6, 8, 9}) {
    EXPECT_EQ(orientation(fixtures::jpeg_bytes(jpeg_spec(16, 16, with_orientation(o)))), o);
    EXPECT_EQ(orientation(fixtures::png_bytes(png_spec(16, 16, with_orientation(o)))), o);
  }
  EXPECT_EQ(orientation(fixtures::jpeg_bytes(jpeg_spec(16, 16))), 1u);
  EXPECT_EQ(thumbs::orientation_in(fixtures::garbage_bytes(3000)), 1u);
  EXPECT_EQ(thumbs::orientation_in({}), 1u);
  testsupport::TempDir dir;
  ASSERT_TRUE(fixtures::write_bytes(dir / "garbage.jpg", fixtures::garbage_bytes(3000)));
  EXPECT_EQ(thumbs::read_exif(dir / "garbage.jpg").has_value(), false);
}

TEST(ThumbsExif, CaptureTimeTextFollowsTheExifForms) {
  struct Case {
    const char* date;
    std::optional<const char*> sub;
    std::optional<std::string> expected;
  };
  // The date must have exactly the 19-character form with colons and a space in place, and blank
  // fields are refused. The subseconds are a run of up to nine leading digits that ends at a
  // space, at the end of the text, or after the ninth digit. The first three digits become
  // milliseconds, padded on the right: "5" gives 500 and "05" gives 050. A leading space or a
  // letter right after the digits gives .000.
  const Case cases[] = {
      {"2024:05:18 14:03:07", "25", "2024-05-18T14:03:07.250"},
      {"2024:05:18 14:03:07", std::nullopt, "2024-05-18T14:03:07.000"},
      {"2024:05:18 14:03:07", "5", "2024-05-18T14:03:07.500"},
      {"2024:05:18 14:03:07", "05", "2024-05-18T14:03:07.050"},
      {"2024:05:18 14:03:07", "123456", "2024-05-18T14:03:07.123"},
      {"2024:05:18 14:03:07", "1239999999", "2024-05-18T14:03:07.123"},  // ten digits: nine count
      {"2024:05:18 14:03:07", "999999999x", "2024-05-18T14:03:07.999"},  // the tenth is not read
      {"2024:05:18 14:03:07", "12 ", "2024-05-18T14:03:07.120"},
      {"2024:05:18 14:03:07", "4 junk", "2024-05-18T14:03:07.400"},
      {"2024:05:18 14:03:07", " 12", "2024-05-18T14:03:07.000"},
      {"2024:05:18 14:03:07", "", "2024-05-18T14:03:07.000"},
      {"2024:05:18 14:03:07", "1a", "2024-05-18T14:03:07.000"},
      {"2024:05:18 14:03:07+02:00", "7", "2024-05-18T14:03:07.700"},     // after the 19th ignored
      {"9999:99:99 99:99:99", std::nullopt, "9999-99-99T99:99:99.000"},  // no calendar check
      {"2024:05:18 14:03:0", std::nullopt, std::nullopt},
      {"2024-05-18 14:03:07", std::nullopt, std::nullopt},
      {"2024:05:18T14:03:07", std::nullopt, std::nullopt},
      {"                   ", std::nullopt, std::nullopt},
      {"    :  :     :  :  ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A present subsecond is passed as a string_view and a missing one as nullopt.
    const auto sub = c.sub ? std::optional<std::string_view>(*c.sub) : std::nullopt;
    EXPECT_EQ(thumbs::capture_time_text(c.date, sub), c.expected) << c.date << " / " << c.sub.value_or("(none)");
  }
}

TEST(ThumbsExif, CaptureTimeIsReadFromJpegAndPng) {
  testsupport::TempDir dir;
  const fixtures::Exif exif{6, "2024:05:18 14:03:07", "25"};
  ASSERT_TRUE(fixtures::write_jpeg(dir / "a.jpg", jpeg_spec(32, 32, exif)));
  ASSERT_TRUE(fixtures::write_png(dir / "a.png", png_spec(32, 32, exif)));
  EXPECT_EQ(thumbs::read_capture_time(dir / "a.jpg"), "2024-05-18T14:03:07.250");
  EXPECT_EQ(thumbs::read_capture_time(dir / "a.png"), "2024-05-18T14:03:07.250");

  const fixtures::Exif no_subsec{std::nullopt, "2023:01:02 03:04:05", std::nullopt};
  ASSERT_TRUE(fixtures::write_jpeg(dir / "b.jpg", jpeg_spec(32, 32, no_subsec)));
  EXPECT_EQ(thumbs::read_capture_time(dir / "b.jpg"), "2023-01-02T03:04:05.000");

  // A blank date gives no time, even though subseconds are present.
  const fixtures::Exif blank{std::nullopt, "    :  :     :  :  ", "5"};
  ASSERT_TRUE(fixtures::write_jpeg(dir / "c.jpg", jpeg_spec(32, 32, blank)));
  EXPECT_EQ(thumbs::read_capture_time(dir / "c.jpg"), std::nullopt);

  ASSERT_TRUE(fixtures::write_jpeg(dir / "d.jpg", jpeg_spec(32, 32)));
  EXPECT_EQ(thumbs::read_capture_time(dir / "d.jpg"), std::nullopt);
  // A missing file gives nullopt, not an error.
  EXPECT_EQ(thumbs::read_capture_time(dir / "missing.jpg"), std::nullopt);
}

TEST(ThumbsConcurrency, ThreadsWorkingAtOnceGetTheirOwnResults) {
  testsupport::TempDir dir;
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    // i % 8 + 1 gives each thread its own orientation, from 1 to 8. Second i with subsecond i is
    // expected back as "…:0i.i00".
    const auto o = std::uint16_t(i % 8 + 1);
    const fixtures::Exif exif{o, "2024:05:18 14:03:0" + std::to_string(i), std::to_string(i)};
    ASSERT_TRUE(fixtures::write_jpeg(dir / (std::to_string(i) + ".jpg"), jpeg_spec(900, 600, exif)));
  }
  // Every slot starts as a "not run" failure, so a thread that never stored a result fails the
  // check below.
  std::vector<Result<PreviewInfo>> infos(kThreads, fail(error::Error::message("not run")));
  std::vector<std::optional<std::string>> times(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own index of infos and times, so the shared vectors need no
    // lock. Five rounds repeat the same work so that calls overlap.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const auto name = std::to_string(i);
        infos[i] = thumbs::write_thumbnail(dir / (name + ".jpg"), dir / "out" / (name + ".jpg"));
        times[i] = thumbs::read_capture_time(dir / (name + ".jpg"));
      }
    });
  }
  // The threads are joined before any results are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(infos[i]) << i;
    EXPECT_EQ(infos[i]->orientation, std::uint32_t(i % 8 + 1));
    EXPECT_EQ(times[i], "2024-05-18T14:03:0" + std::to_string(i) + "." + std::to_string(i) + "00");
    expect_upright_pattern(decoded(dir / "out" / (std::to_string(i) + ".jpg")), "thread " + std::to_string(i));
  }
}

}  // namespace
