/*
 * Tests the RAW development shim and the RAW preview writer on files built in memory by fixtures:
 * DNGs with a 256 x 192 sensor, fake RAW containers holding embedded JPEG previews, and JPEGs,
 * some cut short or altered. Each preview test writes a RAW file into its own temporary directory
 * and has thumbs::write_raw_preview_at write analysis/p.jpg there. That JPEG is then decoded to
 * check its size and that a coloured mark sits at the top left after any turning. The cases cover
 * the choice between an embedded JPEG and development, orientation, unreadable or oversized input,
 * the limit on probed markers, and runs under a memory cap whose exit code reports the outcome.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures.h"
#include "support/processes.h"
#include "support/tempdir.h"
#include "thumbs.h"
#include "vireta_raw.h"

namespace {

using thumbs::PreviewInfo;
using Bytes = std::vector<std::uint8_t>;

// Sets only the orientation and leaves the other two Exif fields empty.
fixtures::Exif with_orientation(std::uint16_t o) { return fixtures::Exif{o, std::nullopt, std::nullopt}; }

// If the fixture builder fails, the test is marked failed and an empty buffer is returned so the
// remaining checks still run. dng and jpeg work the same way.
Bytes fake_raw(std::vector<fixtures::Size> previews, fixtures::Exif exif = {}) {
  fixtures::FakeRawSpec spec;
  spec.previews = std::move(previews);
  spec.exif = std::move(exif);
  auto bytes = fixtures::fake_raw_bytes(spec);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

Bytes dng(std::optional<fixtures::Size> preview = std::nullopt, fixtures::Exif exif = {}) {
  fixtures::DngSpec spec;
  spec.preview = preview;
  spec.exif = std::move(exif);
  auto bytes = fixtures::dng_bytes(spec);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

Bytes jpeg(std::uint32_t width, std::uint32_t height) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  auto bytes = fixtures::jpeg_bytes(spec);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

image::Image decoded(const std::filesystem::path& path) {
  auto bytes = fixtures::read_bytes(path);
  EXPECT_TRUE(bytes) << path;
  auto img = bytes ? fixtures::decode_jpeg(*bytes) : fail(bytes.error());
  EXPECT_TRUE(img) << path;
  return img ? *img : image::Image{};
}

// Samples at 3%, 75% and 97% of each side. A picture turned or mirrored the wrong way would move
// the mark away from the top left and fail the first or last check.
void expect_mark_top_left(const image::Image& img, const std::string& what) {
  EXPECT_TRUE(fixtures::near(fixtures::sample(img, 0.03, 0.03), fixtures::kMark, 60)) << what;
  EXPECT_TRUE(fixtures::near(fixtures::sample(img, 0.75, 0.75), fixtures::kBottomRight, 60)) << what;
  EXPECT_FALSE(fixtures::near(fixtures::sample(img, 0.97, 0.97), fixtures::kMark, 60)) << what;
}

// raw_file names files IMG_1.CR2 unless told otherwise, so the extension alone does not select the
// DNG path.
class RawPreview : public ::testing::Test {
 protected:
  std::filesystem::path raw_file(const Bytes& bytes, const std::string& name = "IMG_1.CR2") {
    const auto path = dir_ / name;
    EXPECT_TRUE(fixtures::write_bytes(path, bytes));
    return path;
  }
  Result<PreviewInfo> preview(const Bytes& bytes, std::uint32_t side) {
    return thumbs::write_raw_preview_at(raw_file(bytes), out(), side);
  }
  std::filesystem::path out() const { return dir_ / "analysis" / "p.jpg"; }

  testsupport::TempDir dir_;
};

// Unreadable input is an Image error with one fixed message, whatever the reason the file failed.
void expect_unreadable(const Result<PreviewInfo>& info, const std::string& what) {
  ASSERT_FALSE(info) << what;
  EXPECT_EQ(info.error().kind(), error::Kind::Image) << what;
  EXPECT_EQ(info.error().text(), "RAW non leggibile e senza anteprima JPEG usabile") << what;
}

// ---- the shim ----

TEST(RawShim, DevelopsAtHalfSizeOnlyWhenHalfStillReachesTheTarget) {
  const Bytes file = dng();
  struct Case {
    std::uint32_t target, width, height;
  };
  // The sensor is 256 x 192. Target 128 or 64 develops at half size, 128 x 96, which still reaches
  // it. Target 129 does not fit in half, so the full 256 x 192 is used. Target 2048 also gets 256
  // x 192, because development never scales up.
  for (const Case c : {Case{128, 128, 96}, Case{64, 128, 96}, Case{129, 256, 192}, Case{2048, 256, 192}}) {
    std::uint32_t w = 0, h = 0;
    const std::uint8_t* pixels = nullptr;
    // The failure pointer may be null when the caller does not need the reason.
    vireta_raw_image* handle = vireta_raw_develop(file.data(), file.size(), c.target, &w, &h, &pixels, nullptr);
    ASSERT_NE(handle, nullptr) << c.target;
    EXPECT_EQ(w, c.width) << c.target;
    EXPECT_EQ(h, c.height) << c.target;
    ASSERT_NE(pixels, nullptr);
    // The pixels are copied into img before vireta_raw_free releases the handle.
    const image::Image img{w, h, 3, Bytes(pixels, pixels + std::size_t(w) * h * 3)};
    vireta_raw_free(handle);
    expect_mark_top_left(img, "target " + std::to_string(c.target));
  }
}

TEST(RawShim, AppliesTheRecordedOrientation) {
  const Bytes file = dng(std::nullopt, with_orientation(6));
  std::uint32_t w = 0, h = 0;
  const std::uint8_t* pixels = nullptr;
  vireta_raw_image* handle = vireta_raw_develop(file.data(), file.size(), 512, &w, &h, &pixels, nullptr);
  ASSERT_NE(handle, nullptr);
  // Orientation 6 turns the 256 x 192 sensor into a 192 x 256 picture, and the mark must still
  // land at the top left.
  EXPECT_EQ(w, 192u);
  EXPECT_EQ(h, 256u);
  const image::Image img{w, h, 3, Bytes(pixels, pixels + std::size_t(w) * h * 3)};
  vireta_raw_free(handle);
  expect_mark_top_left(img, "orientation 6");
}

TEST(RawShim, FailuresOfTheFileGiveNullLeaveOutputsUntouchedAndSaySo) {
  const Bytes good = dng();
  // The cases are a plain JPEG, half a DNG, its first 100 bytes, random bytes, nothing at all, and
  // a fake RAW holding only a JPEG preview. Every one must be refused.
  const Bytes cases[] = {jpeg(64, 48),
                         fixtures::prefix(good, good.size() / 2),
                         fixtures::prefix(good, 100),
                         fixtures::garbage_bytes(4096),
                         Bytes{},
                         fake_raw({{640, 480}})};
  for (const Bytes& bytes : cases) {
    // The odd starting values and the sentinel address let the test see that a failed call writes
    // none of its outputs.
    std::uint32_t w = 7, h = 9;
    const std::uint8_t sentinel = 0;
    const std::uint8_t* pixels = &sentinel;
    vireta_raw_failure failure{};
    EXPECT_EQ(vireta_raw_develop(bytes.data(), bytes.size(), 512, &w, &h, &pixels, &failure), nullptr) << bytes.size();
    EXPECT_EQ(failure, VIRETA_RAW_UNREADABLE) << bytes.size();
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 9u);
    EXPECT_EQ(pixels, &sentinel);
  }
  // Freeing a null handle must be accepted, which the memory tests below rely on.
  vireta_raw_free(nullptr);
}

// ---- RAW previews ----

TEST_F(RawPreview, LargeEmbeddedJpegIsUsedUpToTheCapThenDevelopmentIsTried) {
  const Bytes file = fake_raw({{1616, 1080}});
  struct Case {
    std::uint32_t side;
    PreviewInfo expected;
  };
  // PreviewInfo is {orientation, width, height, thumb_width, thumb_height, developed}. The
  // thumbnail's longer side equals side, so 1080 x 512 / 1616 = 342.18 gives 342 and 1080 x 1280 /
  // 1616 = 855.4 gives 855.
  const Case cases[] = {
      {512, {1, 1616, 1080, 512, 342, false}},
      {1280, {1, 1616, 1080, 1280, 855, false}},
      // 2048 asked: the JPEG is too small, the file does not develop, so the JPEG is written after all.
      {8000, {1, 1616, 1080, 1616, 1080, false}},
  };
  for (const Case& c : cases) {
    auto info = preview(file, c.side);
    ASSERT_TRUE(info) << c.side << ": " << info.error().display();
    EXPECT_EQ(*info, c.expected) << c.side;
    const image::Image written = decoded(out());
    EXPECT_EQ(written.width, c.expected.thumb_width);
    EXPECT_EQ(written.height, c.expected.thumb_height);
  }
}

TEST_F(RawPreview, LargestEmbeddedJpegByAreaWins) {
  // The largest preview is chosen wherever it sits in the file.
  auto info = preview(fake_raw({{640, 480}, {1616, 1080}, {320, 240}}), 1280);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, 1616u);
}

TEST_F(RawPreview, EmbeddedJpegIsTurnedByTheRawFilesOrientation) {
  auto info = preview(fake_raw({{1616, 1080}}, with_orientation(6)), 512);
  ASSERT_TRUE(info) << info.error().display();
  // Width and height are reported after turning, so the 1616 x 1080 preview becomes 1080 x 1616
  // and its thumbnail 342 x 512.
  EXPECT_EQ(*info, (PreviewInfo{6, 1080, 1616, 342, 512, false}));
  expect_mark_top_left(decoded(out()), "embedded, orientation 6");
}

TEST_F(RawPreview, SmallPreviewsAndFilesWithoutOne) {
  // Previews below 160 do not count, and without one the fake RAW has nothing else to offer.
  expect_unreadable(preview(fake_raw({{120, 90}}), 512), "only a 120x90 preview");
  expect_unreadable(preview(fake_raw({}), 512), "no preview");
  expect_unreadable(preview(fixtures::garbage_bytes(10000), 512), "garbage");
  expect_unreadable(preview(Bytes{}, 512), "empty file");
  expect_unreadable(preview(Bytes{0xFF, 0xD8}, 512), "two bytes");
  // No output file is left behind after any of these failures.
  EXPECT_FALSE(std::filesystem::exists(out()));

  auto small = preview(fake_raw({{160, 120}}), 512);
  ASSERT_TRUE(small) << small.error().display();
  // A 160 x 120 preview is written at its own size rather than enlarged to 512.
  EXPECT_EQ(*small, (PreviewInfo{1, 160, 120, 160, 120, false}));

  auto missing = thumbs::write_raw_preview_at(dir_ / "missing.CR2", out(), 512);
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an Io error, not an Image error.
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
}

TEST_F(RawPreview, DngWithoutAUsablePreviewIsDevelopedUpright) {
  struct Case {
    std::optional<fixtures::Size> preview;
    std::uint16_t orientation;
    PreviewInfo expected;
  };
  // A developed file reports orientation 1 because the shim has already turned the pixels. With
  // orientation 8 the output is 192 x 256.
  const Case cases[] = {
      {std::nullopt, 1, {1, 256, 192, 256, 192, true}},
      {fixtures::Size{120, 90}, 1, {1, 256, 192, 256, 192, true}},   // below 160: not a preview
      {fixtures::Size{160, 120}, 1, {1, 256, 192, 256, 192, true}},  // a preview, but below 512
      {std::nullopt, 8, {1, 192, 256, 192, 256, true}},              // developed upright: orientation 1
  };
  for (const Case& c : cases) {
    auto info = preview(dng(c.preview, with_orientation(c.orientation)), 512);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(*info, c.expected) << "orientation " << c.orientation;
    expect_mark_top_left(decoded(out()), "developed DNG, orientation " + std::to_string(c.orientation));
  }
}

TEST_F(RawPreview, DevelopableFilePrefersALargeEnoughEmbeddedJpeg) {
  const Bytes file = dng(fixtures::Size{1024, 768});
  auto thumb = preview(file, 512);
  ASSERT_TRUE(thumb) << thumb.error().display();
  // The 1024 x 768 JPEG covers a 512 target, so it is used instead of developing.
  EXPECT_EQ(*thumb, (PreviewInfo{1, 1024, 768, 512, 384, false}));
  auto source = preview(file, 8000);
  ASSERT_TRUE(source) << source.error().display();
  // For side 8000 the embedded JPEG is too small and the file can be developed. The 256 x 192
  // development wins even though it is smaller than the JPEG.
  EXPECT_EQ(*source, (PreviewInfo{1, 256, 192, 256, 192, true}));
}

TEST_F(RawPreview, UndecodableLargeCandidateFallsBackToDevelopment) {
  // A header that reads fine over data cut short: the embedded write fails and the DNG is developed.
  Bytes file = dng();
  // Only the first 2000 bytes of the JPEG are appended, so its header can be read but its data
  // cannot.
  const Bytes cut = fixtures::prefix(jpeg(1024, 768), 2000);
  file.insert(file.end(), cut.begin(), cut.end());
  auto info = preview(file, 512);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_TRUE(info->developed);

  // On its own the cut JPEG has nothing to fall back on.
  expect_unreadable(preview(cut, 512), "cut JPEG alone");
}

TEST_F(RawPreview, AtMostSixtyFourMarkersAreProbed) {
  const Bytes real = jpeg(640, 480);
  for (const int junk : {63, 64}) {
    Bytes file;
    // Each four-byte block starts a new candidate marker that decodes to nothing. With 63 blocks
    // the real JPEG is the 64th candidate; with 64 it is the 65th and is never reached.
    for (int i = 0; i < junk; ++i) file.insert(file.end(), {0xFF, 0xD8, 0xFF, 0x00});
    file.insert(file.end(), real.begin(), real.end());
    auto info = preview(file, 512);
    if (junk == 63) {
      ASSERT_TRUE(info) << info.error().display();
      EXPECT_EQ(info->width, 640u);
    } else {
      expect_unreadable(info, "the real JPEG is the 65th marker");
    }
  }
}

TEST_F(RawPreview, CandidateDeclaringAHugeSizeDoesNotHideTheRealPreview) {
  Bytes file = jpeg(64, 64);
  // Starting at 2 skips the start-of-image marker. The width and height of an FF C0 frame header
  // sit five to eight bytes after the marker.
  for (std::size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = 0xEA, file[i + 6] = 0x60, file[i + 7] = 0xEA, file[i + 8] = 0x60;  // 60000 x 60000
      break;
    }
  }
  const Bytes real = jpeg(640, 480);
  file.insert(file.end(), real.begin(), real.end());
  auto info = preview(file, 512);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, 640u);
}

TEST_F(RawPreview, FilesOverTheSizeLimitAreRefusedUnread) {
  // Holds a perfectly good preview, but is one byte over the limit (sparse: no disk used).
  const auto path = raw_file(jpeg(1616, 1080), "big.NEF");
  // Extending the file by truncate leaves it sparse. Only its size, one byte past
  // thumbs::max_raw_bytes, is over the limit.
  ASSERT_EQ(::truncate(path.c_str(), off_t(thumbs::max_raw_bytes) + 1), 0);
  expect_unreadable(thumbs::write_raw_preview_at(path, out(), 512), "over 400 MB");
}

// ---- memory short ----

// A sensor whose development needs far more memory than is left (6000 x 4000, 48 MB of samples).
Bytes large_dng() {
  fixtures::DngSpec spec;
  spec.width = 6000;
  spec.height = 4000;
  auto bytes = fixtures::dng_bytes(spec);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// An allocation that fails says nothing of the file: it is told apart from a file that cannot be
// developed, and the program goes on.
TEST(ShortOfMemoryRawShim, AnAllocationThatFailsIsToldApartFromTheFile) {
  // Skipped where a memory cap cannot be applied, since the result would mean nothing.
  if (!testsupport::memory_limits_work()) GTEST_SKIP() << testsupport::memory_limits_unusable;
  const Bytes file = large_dng();
  // The body runs with only 16 MiB to spare, far below what developing 6000 x 4000 needs. The code
  // returned is 0 if the file developed, or 10 plus the reported failure otherwise.
  const int code = testsupport::exit_code_with_memory_to_spare(16u << 20, [&] {
    std::uint32_t w = 0, h = 0;
    const std::uint8_t* pixels = nullptr;
    vireta_raw_failure failure{};
    vireta_raw_image* handle = vireta_raw_develop(file.data(), file.size(), 1280, &w, &h, &pixels, &failure);
    vireta_raw_free(handle);
    return handle != nullptr ? 0 : 10 + int(failure);
  });
  EXPECT_EQ(code, 10 + VIRETA_RAW_OUT_OF_MEMORY) << "0: developed; 11: the file was blamed; else the program died";
}

// The subclass only gives these tests their own suite name.
class ShortOfMemoryRawPreview : public RawPreview {};

TEST_F(ShortOfMemoryRawPreview, DevelopmentIsTheSystemsFailure) {
  if (!testsupport::memory_limits_work()) GTEST_SKIP() << testsupport::memory_limits_unusable;
  const auto raw = raw_file(large_dng(), "IMG_1.dng");
  // Room for the file itself, not for its development.
  const int code = testsupport::exit_code_with_memory_to_spare(64u << 20, [&] {
    auto info = thumbs::write_raw_preview_at(raw, out(), 1280);
    if (info) return 1;
    // Running out of memory must come back as an Io error carrying ENOMEM. The file must not be
    // called unreadable.
    return info.error().kind() == error::Kind::Io && info.error().code() == ENOMEM ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: developed; 2: another failure; else the program died";
  // A failed development leaves no partial output behind.
  EXPECT_FALSE(std::filesystem::exists(out()));
}

}  // namespace
