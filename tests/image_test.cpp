/*
 * Tests for the image module. They cover format detection by signature and by extension, JPEG and
 * PNG round trips, reduced JPEG loading, refusal of huge declared sizes, error kinds for broken
 * input and failed saves, the file helpers, channel conversion and resizing. In-memory images come
 * from the solid and gradient helpers, and jpeg_declaring builds a JPEG whose header lies about
 * its size. Cut and garbage bytes come from fixtures, and throwaway folders from TempDir. Most
 * codec tests encode and then decode, so a fault shows up as a mismatch in size, channels or
 * pixels.
 */
#include "image.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "fixtures.h"
#include "support/tempdir.h"

namespace {

using image::Format;
using image::Image;
using image::Size;
using Bytes = std::vector<std::uint8_t>;

// The buffer holds exactly w*h*channels bytes with rows packed back to back, the layout every
// index in these tests relies on.
Image solid(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint8_t value) {
  return Image{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels, value)};
}

// Red rises from 0 to 255 left to right, green from 0 to 255 top to bottom, and blue stays at 128.
// The max(..., 1u) keeps a one-pixel side from dividing by zero: with w = 1, x = 0 gives 0*255/1 =
// 0, and with w = 16, x = 15 gives 255.
Image gradient(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 3, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.pixels.insert(img.pixels.end(), {std::uint8_t(x * 255 / std::max(w - 1, 1u)),
                                           std::uint8_t(y * 255 / std::max(h - 1, 1u)), 128});
  return img;
}

// A JPEG whose frame header declares width x height: a real small JPEG with its SOF patched.
std::vector<std::uint8_t> jpeg_declaring(std::uint16_t width, std::uint16_t height) {
  // Encoding a real 16x16 image supplies valid tables and scan data, so only the declared
  // dimensions are false.
  auto bytes = image::encode_jpeg(gradient(16, 16));
  EXPECT_TRUE(bytes);
  // Scanning starts at 2 to step over the start-of-image marker. The i + 9 bound keeps i + 8
  // inside the buffer.
  for (std::size_t i = 2; i + 9 < bytes->size(); ++i) {
    // A baseline SOF0 segment is FF C0, a two-byte length, one precision byte, then big-endian
    // height and width. That is why the height goes to i+5/i+6 and the width to i+7/i+8.
    if ((*bytes)[i] == 0xFF && (*bytes)[i + 1] == 0xC0) {
      (*bytes)[i + 5] = std::uint8_t(height >> 8);
      (*bytes)[i + 6] = std::uint8_t(height);
      (*bytes)[i + 7] = std::uint8_t(width >> 8);
      (*bytes)[i + 8] = std::uint8_t(width);
      break;
    }
  }
  return *bytes;
}

// Detection by signature needs all eight PNG bytes, so a 7-byte prefix gives nullopt. Detection by
// extension ignores case, looks only at the final suffix ("x.jpg.bak" is unknown) and finds
// nothing in a name with no dot.
TEST(ImageFormat, SignatureAndExtensionDecideSeparately) {
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const std::vector<std::uint8_t> cut_png(png.begin(), png.begin() + 7);
  EXPECT_EQ(image::format_of_signature(jpeg), Format::Jpeg);
  EXPECT_EQ(image::format_of_signature(png), Format::Png);
  EXPECT_EQ(image::format_of_signature(cut_png), std::nullopt);
  EXPECT_EQ(image::format_of_signature({}), std::nullopt);

  EXPECT_EQ(image::format_of_extension("a/IMG_1.JPG"), Format::Jpeg);
  EXPECT_EQ(image::format_of_extension("x.Jpeg"), Format::Jpeg);
  EXPECT_EQ(image::format_of_extension("x.png"), Format::Png);
  EXPECT_EQ(image::format_of_extension("x.cr2"), std::nullopt);
  EXPECT_EQ(image::format_of_extension("x.jpg.bak"), std::nullopt);
  EXPECT_EQ(image::format_of_extension("jpg"), std::nullopt);
}

// JPEG is lossy, so pixels are compared within 24 levels per channel rather than exactly. A
// one-channel source must come back with one channel, not expanded to RGB.
TEST(ImageCodec, JpegKeepsSizeAndColourForGreyAndRgb) {
  for (const std::uint32_t channels : {1u, 3u}) {
    const Image src = channels == 1 ? solid(40, 30, 1, 90) : gradient(40, 30);
    auto bytes = image::encode_jpeg(src);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto back = image::decode(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->width, 40u);
    EXPECT_EQ(back->height, 30u);
    EXPECT_EQ(back->channels, channels);
    int worst = 0;
    for (std::size_t i = 0; i < src.pixels.size(); ++i)
      worst = std::max(worst, std::abs(src.pixels[i] - back->pixels[i]));
    EXPECT_LE(worst, 24) << "channels " << channels;
  }
}

// The RGBA sample carries alpha values of 0, 255 and 128, so a writer that drops or premultiplies
// alpha would alter the colour bytes. Both PngWriting modes must be lossless at every size.
TEST(ImageCodec, PngRoundTripIsExactForEveryLayout) {
  Image rgba{3, 2, 4, {1, 2, 3, 0, 4, 5, 6, 255, 7, 8, 9, 128, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}};
  for (const Image& src : {solid(5, 4, 1, 77), gradient(7, 5), rgba, gradient(640, 480)})
    for (const auto writing : {image::PngWriting::Small, image::PngWriting::Fast}) {
      auto bytes = image::encode_png(src, writing);
      ASSERT_TRUE(bytes) << bytes.error().display();
      auto back = image::decode(*bytes);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->width, src.width);
      EXPECT_EQ(back->height, src.height);
      EXPECT_EQ(back->channels, src.channels);
      EXPECT_EQ(back->pixels, src.pixels);
    }
}

TEST(ImageCodec, StrayBytesBetweenMarkersStillDecodeButCutFilesDoNot) {
  auto bytes = image::encode_jpeg(gradient(64, 64), 90);
  ASSERT_TRUE(bytes);
  // Two stray bytes in front of the frame header: libjpeg warns and decodes the whole image.
  Bytes stray = *bytes;
  // The two zero bytes go immediately before the first FF C0, between the previous segment and the
  // frame header.
  for (std::size_t i = 2; i + 1 < stray.size(); ++i) {
    if (stray[i] == 0xFF && stray[i + 1] == 0xC0) {
      stray.insert(stray.begin() + long(i), {0x00, 0x00});
      break;
    }
  }
  auto img = image::decode(stray);
  ASSERT_TRUE(img) << img.error().display();
  EXPECT_EQ(img->width, 64u);
  // Cut just before the end-of-image marker: pixels are missing, so it fails.
  EXPECT_FALSE(image::decode(fixtures::prefix(*bytes, bytes->size() - 40)));
}

// The CMYK JPEG is made directly with TurboJPEG, because encode_jpeg only takes one, three or four
// channels and refuses four.
TEST(ImageCodec, CmykJpegDecodesToRgb) {
  // Inverted CMYK as Adobe writes it: full cyan and black channel values mean red.
  const std::vector<std::uint8_t> cmyk_red(16 * 16 * 4, 0);
  std::vector<std::uint8_t> pixels = cmyk_red;
  // Each 4-byte pixel is C, M, Y, K. Only C and K are set to 255, and M and Y stay 0.
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = pixels[i + 3] = 255;
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 lets TurboJPEG take the row length as width times pixel size. TJSAMP_444 keeps
  // full-resolution colour, so the first pixel stays close to pure red.
  ASSERT_EQ(tjCompress2(tj, pixels.data(), 16, 0, 16, TJPF_CMYK, &out, &size, TJSAMP_444, 95, 0), 0);
  const Bytes jpeg(out, out + size);
  // The buffer that tjCompress2 allocated is copied into jpeg before tjFree releases it, and the
  // handle is destroyed after.
  tjFree(out);
  tjDestroy(tj);
  auto img = image::decode(jpeg);
  ASSERT_TRUE(img) << img.error().display();
  EXPECT_EQ(img->channels, 3u);
  EXPECT_NEAR(img->pixels[0], 255, 4);
  EXPECT_NEAR(img->pixels[1], 0, 4);
  EXPECT_NEAR(img->pixels[2], 0, 4);
}

// A four-channel image and an empty Image both fail, and the empty case reports Kind::Image.
TEST(ImageCodec, JpegWriterRefusesAlphaAndEmptyImages) {
  EXPECT_FALSE(image::encode_jpeg(solid(4, 4, 4, 1)));
  EXPECT_FALSE(image::encode_jpeg(Image{}));
  EXPECT_EQ(image::encode_jpeg(Image{}).error().kind(), error::Kind::Image);
}

// A JPEG may be decoded at 1/8, 1/4, 1/2 or full scale. For 4000x3000 those are 500x375, 1000x750,
// 2000x1500 and 4000x3000. The smallest whose width, here the longer side, reaches min_side is
// chosen: 500 fits at 1/8, 501 needs 1/4. A min_side of 0 gives full size. full always reports the
// stored size.
TEST(ImageCodec, ReducedDecodePicksTheSmallestScaleThatStillCoversTheTarget) {
  auto bytes = image::encode_jpeg(gradient(4000, 3000));
  ASSERT_TRUE(bytes);
  struct Case {
    std::uint32_t min_side;
    Size expected;
  };
  for (const Case& c : {Case{500, {500, 375}}, Case{501, {1000, 750}}, Case{512, {1000, 750}}, Case{1280, {2000, 1500}},
                        Case{2048, {4000, 3000}}, Case{0, {4000, 3000}}}) {
    auto reduced = image::decode_reduced(*bytes, Format::Jpeg, c.min_side);
    ASSERT_TRUE(reduced) << reduced.error().display();
    EXPECT_EQ((Size{reduced->image.width, reduced->image.height}), c.expected) << "min side " << c.min_side;
    EXPECT_EQ(reduced->full, (Size{4000, 3000}));
    EXPECT_EQ(reduced->image.pixels.size(), std::size_t(c.expected.width) * c.expected.height * 3);
  }
}

// A PNG ignores min_side and is decoded whole, so image and full are the same size.
TEST(ImageCodec, PngIsNeverReducedOnLoad) {
  auto bytes = image::encode_png(gradient(1200, 800));
  ASSERT_TRUE(bytes);
  auto reduced = image::decode_reduced(*bytes, Format::Png, 100);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->image.width, 1200u);
  EXPECT_EQ(reduced->full, (Size{1200, 800}));
}

// Both formats are refused from their headers alone, with Kind::Image and "too large" in the text.
// jpeg_size reads only the header, so 50000x5000 is reported even though the pixel data belongs to
// a 16x16 image.
TEST(ImageLimits, HugeDeclaredSizesAreRefusedBeforeDecoding) {
  auto bomb = fixtures::png_bomb_bytes(100000, 100000);
  ASSERT_TRUE(bomb);
  auto png = image::decode(*bomb);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().kind(), error::Kind::Image);
  EXPECT_NE(png.error().text().find("too large"), std::string::npos) << png.error().text();

  auto jpeg = image::decode(jpeg_declaring(60000, 60000));
  ASSERT_FALSE(jpeg);
  EXPECT_NE(jpeg.error().text().find("too large"), std::string::npos) << jpeg.error().text();

  // Just under the limit the header is accepted (the data then runs short, which is a decoding error).
  auto sized = image::jpeg_size(jpeg_declaring(50000, 5000));
  ASSERT_TRUE(sized);
  EXPECT_EQ(*sized, (Size{50000, 5000}));
}

// Every broken input must fail with Kind::Image and a non-empty message, whether the format is
// sniffed or forced to JPEG or PNG.
TEST(ImageLimits, BrokenFilesGiveImageErrors) {
  auto jpeg = image::encode_jpeg(gradient(256, 256), 90);
  auto png = image::encode_png(gradient(256, 256));
  ASSERT_TRUE(jpeg && png);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"jpeg cut in half", fixtures::prefix(*jpeg, jpeg->size() / 2)},
      {"jpeg header only", fixtures::prefix(*jpeg, 300)},
      {"png cut in half", fixtures::prefix(*png, png->size() / 2)},
      {"garbage", fixtures::garbage_bytes(5000)},
  };
  for (const Case& c : cases) {
    auto img = image::decode(c.bytes);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().kind(), error::Kind::Image) << c.name;
    EXPECT_FALSE(img.error().text().empty()) << c.name;
    EXPECT_FALSE(image::decode(c.bytes, Format::Jpeg)) << c.name;
    EXPECT_FALSE(image::decode(c.bytes, Format::Png)) << c.name;
  }
}

// The encoder is chosen from the extension, ignoring case ("b.PNG"). After four saves to three
// names, the folder must hold exactly three entries, so no temporary file is left behind.
TEST(ImageFiles, SaveWritesByExtensionAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  const Image img = gradient(64, 48);
  ASSERT_TRUE(image::save(img, dir / "a.jpg"));
  ASSERT_TRUE(image::save(img, dir / "b.PNG"));
  auto jpeg = image::read_bytes(dir / "a.jpg");
  auto png = image::read_bytes(dir / "b.PNG");
  ASSERT_TRUE(jpeg && png);
  EXPECT_EQ(image::format_of_signature(*jpeg), Format::Jpeg);
  EXPECT_EQ(image::format_of_signature(*png), Format::Png);
  // Both ways of writing a PNG keep every pixel.
  ASSERT_TRUE(image::save(img, dir / "c.png", image::PngWriting::Fast));
  // A PNG written either way must decode to the gradient's exact bytes.
  for (const char* name : {"b.PNG", "c.png"}) {
    auto back = image::decode_file(dir / name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->pixels, img.pixels) << name;
  }
  // A second save replaces the file in place.
  ASSERT_TRUE(image::save(gradient(10, 10), dir / "a.jpg"));
  auto replaced = image::decode_file(dir / "a.jpg");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->width, 10u);

  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  EXPECT_EQ(entries, 3);
}

// Each case fails for a different reason: unknown extension, missing folder, alpha in a JPEG, no
// pixels, and a PNG into a missing folder. The folder staying empty shows that no partial or
// temporary file survives a failed save.
TEST(ImageFiles, SaveFailuresAreImageErrorsAndWriteNothing) {
  testsupport::TempDir dir;
  auto unknown = image::save(gradient(4, 4), dir / "a.tif");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::Image);
  auto no_folder = image::save(gradient(4, 4), dir / "missing" / "a.jpg");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), error::Kind::Image);
  auto alpha = image::save(solid(4, 4, 4, 9), dir / "a.jpg");
  ASSERT_FALSE(alpha);
  auto no_pixels = image::save(Image{}, dir / "a.png");
  ASSERT_FALSE(no_pixels);
  EXPECT_EQ(no_pixels.error().kind(), error::Kind::Image);
  auto png_no_folder = image::save(gradient(4, 4), dir / "missing" / "a.png");
  ASSERT_FALSE(png_no_folder);
  EXPECT_EQ(png_no_folder.error().kind(), error::Kind::Image);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// decode_file trusts the extension, so PNG bytes named .jpg fail to decode. A missing file is
// reported as Kind::Image rather than Io.
TEST(ImageFiles, DecodeFileGoesByExtensionAndReportsIoAsImage) {
  testsupport::TempDir dir;
  auto png = image::encode_png(gradient(8, 8));
  ASSERT_TRUE(png);
  ASSERT_TRUE(fixtures::write_bytes(dir / "really_png.jpg", *png));
  ASSERT_TRUE(fixtures::write_bytes(dir / "fine.png", *png));
  EXPECT_TRUE(image::decode_file(dir / "fine.png"));
  EXPECT_FALSE(image::decode_file(dir / "really_png.jpg"));
  auto missing = image::decode_file(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Image);
  auto folder = image::decode_file(dir.path() / "sub.png");
  EXPECT_FALSE(folder);
}

// The size limit is inclusive: a 100-byte file passes with limit 100. With limit 99 it fails as
// Kind::Io with EFBIG, unlike decode_file, which reports I/O trouble as Kind::Image.
TEST(ImageFiles, ReadBytesRefusesFilesOverTheLimitWithoutReading) {
  testsupport::TempDir dir;
  ASSERT_TRUE(fixtures::write_bytes(dir / "f", std::vector<std::uint8_t>(100, 7)));
  EXPECT_EQ(image::read_bytes(dir / "f", 100)->size(), 100u);
  auto over = image::read_bytes(dir / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::Io);
  EXPECT_EQ(over.error().code(), EFBIG);
}

// Grey values follow the Rec. 709 weights. 0.2126*200 + 0.7152*100 + 0.0722*50 = 117.65 gives 118,
// and 0.7152*255 = 182.38 gives 182. Alpha is dropped whatever its value, and grey widens to RGB
// by repeating the value.
TEST(ImageConvert, GreyAndRgbConversions) {
  const Image rgb{2, 1, 3, {200, 100, 50, 0, 255, 0}};
  const Image grey = image::to_grey8(rgb);
  EXPECT_EQ(grey.channels, 1u);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{118, 182}));  // 117.65 and 182.38, rounded

  const Image rgba{1, 1, 4, {10, 20, 30, 0}};
  EXPECT_EQ(image::to_rgb8(rgba).pixels, (std::vector<std::uint8_t>{10, 20, 30}));
  EXPECT_EQ(image::to_grey8(rgba).pixels, image::to_grey8(Image{1, 1, 3, {10, 20, 30}}).pixels);
  const Image from_grey = image::to_rgb8(Image{2, 1, 1, {5, 250}});
  EXPECT_EQ(from_grey.channels, 3u);
  EXPECT_EQ(from_grey.pixels, (std::vector<std::uint8_t>{5, 5, 5, 250, 250, 250}));
}

// Every output must stay exactly 173. That holds only if each output pixel's filter weights add up
// to one and rounding does not drift.
TEST(ImageResize, FlatImagesStayFlatAtAnySize) {
  for (const Size to : {Size{1, 1}, Size{7, 3}, Size{100, 100}, Size{333, 17}, Size{640, 480}}) {
    const Image out = image::resize_exact(solid(101, 37, 3, 173), to.width, to.height);
    ASSERT_EQ(out.pixels.size(), std::size_t(to.width) * to.height * 3);
    EXPECT_TRUE(std::all_of(out.pixels.begin(), out.pixels.end(), [](std::uint8_t v) { return v == 173; }))
        << to.width << "x" << to.height;
  }
}

// Going from 63 to 9 columns shrinks by exactly 7.
TEST(ImageResize, ShrinkingAveragesFineDetailInsteadOfAliasing) {
  // One-pixel black and white columns shrunk by 7: each output centre falls on one input column, so a
  // filter that does not widen its support when shrinking copies that column (0 or 255).
  Image stripes{63, 4, 1, {}};
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 63; ++x) stripes.pixels.push_back(x % 2 ? 255 : 0);
  const Image out = image::resize_exact(stripes, 9, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 1; x < 8; ++x) EXPECT_NEAR(out.pixels[y * 9 + x], 128, 12) << x;
}

// An unchanged size must return the exact bytes. After shrinking, red must still rise along the
// first row. After enlarging, the first pixel stays dark and the last pixel of the first row, at
// stride() - 3, stays bright.
TEST(ImageResize, SameSizeIsUnchangedAndGradientsKeepTheirDirection) {
  const Image src = gradient(50, 40);
  EXPECT_EQ(image::resize_exact(src, 50, 40).pixels, src.pixels);
  const Image small = image::resize_exact(src, 10, 8);
  for (std::uint32_t x = 1; x < 10; ++x) EXPECT_GT(small.pixels[x * 3], small.pixels[(x - 1) * 3]);
  const Image big = image::resize_exact(src, 200, 160);
  EXPECT_EQ(big.width, 200u);
  EXPECT_LT(big.pixels[0], 10);
  EXPECT_GT(big.pixels[big.stride() - 3], 245);
  // A source without pixels still gives the size asked for.
  EXPECT_EQ(image::resize_exact(Image{0, 5, 3, {}}, 1, 1).pixels.size(), 3u);
}

// The box side that limits the scale is filled exactly, and the other side is rounded to nearest
// with a minimum of 1. For 6000x4000 in 1024x1024, the scale is 1024/6000 and 4000 times that is
// 682.67, which gives 683. Smaller sources are enlarged the same way.
TEST(ImageResize, FitSizeRoundsToNearestInBothDirections) {
  struct Case {
    Size from;
    std::uint32_t box_w, box_h;
    Size expected;
  };
  const Case cases[] = {
      {{6000, 4000}, 1024, 1024, {1024, 683}},  // 682.67 rounds up
      {{4000, 6000}, 1600, 1600, {1067, 1600}}, {{10000, 10}, 512, 512, {512, 1}},
      {{10000, 4}, 512, 512, {512, 1}},       // 0.2 is raised to 1
      {{300, 200}, 1024, 1024, {1024, 683}},  // enlarged
      {{1024, 1024}, 1024, 1024, {1024, 1024}}, {{1600, 1200}, 640, 640, {640, 480}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image::fit_size(c.from, c.box_w, c.box_h), c.expected) << c.from.width << "x" << c.from.height;
  }
}

// fit_within hands back an image already inside the box with its pixels unchanged, and shrinks
// larger ones (3200x1600 becomes 1600x800). resize_to_fit also enlarges, so 300x200 becomes
// 1024x683.
TEST(ImageResize, FitWithinNeverEnlargesButResizeToFitDoes) {
  const Image small = gradient(300, 200);
  const Image within = image::fit_within(small, 1600, 1600);
  EXPECT_EQ(within.width, 300u);
  EXPECT_EQ(within.pixels, small.pixels);
  const Image shrunk = image::fit_within(gradient(3200, 1600), 1600, 1600);
  EXPECT_EQ((Size{shrunk.width, shrunk.height}), (Size{1600, 800}));
  const Image grown = image::resize_to_fit(small, 1024, 1024);
  EXPECT_EQ((Size{grown.width, grown.height}), (Size{1024, 683}));
}

}  // namespace
