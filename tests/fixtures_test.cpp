// The test-photo writers produce what they claim, checked with readers they do not use:
// Exiv2 for EXIF and embedded previews, libpng, TurboJPEG, and LibRaw for the DNG.

#include "fixtures.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <exiv2/exiv2.hpp>
#include <memory>

#include "support/tempdir.h"

// The process environment, handed unchanged to each spawned child in run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fixtures::Rgb;

// Which upright quadrant each stored quadrant shows, from the EXIF definition of each value:
// the side of the picture that the stored first row and first column show.
enum Corner { TL, TR, BL, BR };
// Each row gives, for the stored quadrants top-left, top-right, bottom-left and bottom-right in
// that order, the upright quadrant each one shows. For orientation 6, stored row 0 is the upright
// right side and stored column 0 its top, so the stored top-left shows upright TR.
struct StoredCorners {
  std::uint16_t orientation;
  Corner tl, tr, bl, br;
};
constexpr StoredCorners kCornerTable[] = {
    {1, TL, TR, BL, BR},  // row 0 top, column 0 left
    {2, TR, TL, BR, BL},  // top, right
    {3, BR, BL, TR, TL},  // bottom, right
    {4, BL, BR, TL, TR},  // bottom, left
    {5, TL, BL, TR, BR},  // left, top
    {6, TR, BR, TL, BL},  // right, top
    {7, BR, TR, BL, TL},  // right, bottom
    {8, BL, TL, BR, TR},  // left, bottom
};

Rgb quadrant_colour(Corner c) {
  switch (c) {
    case TL: return fixtures::kTopLeft;
    case TR: return fixtures::kTopRight;
    case BL: return fixtures::kBottomLeft;
    case BR: return fixtures::kBottomRight;
  }
  // Reached only for a value outside the enum.
  return {};
}

// Quadrant centres and the outermost pixel of each corner, in stored coordinates.
constexpr double kQuadrant[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};

// Samples each stored quadrant centre and expects the upright colour that the row assigns to it.
// Then it checks that the mark appears in exactly one corner. Callers pass tolerance 0 for raw
// images and 30 after a lossy JPEG round trip.
void expect_stored_layout(const image::Image& stored, const StoredCorners& row, int tolerance) {
  Corner shows[4] = {row.tl, row.tr, row.bl, row.br};
  for (int q = 0; q < 4; ++q) {
    Rgb got = fixtures::sample(stored, kQuadrant[q][0], kQuadrant[q][1]);
    EXPECT_TRUE(fixtures::near(got, quadrant_colour(shows[q]), tolerance))
        << "orientation " << row.orientation << " stored quadrant " << q << " got " << int(got.r) << "," << int(got.g)
        << "," << int(got.b);
    // The red mark sits in the stored corner that shows the upright top-left one.
    double fx = kQuadrant[q][0] < 0.5 ? 0.0 : 1.0, fy = kQuadrant[q][1] < 0.5 ? 0.0 : 1.0;
    // fx and fy push the quadrant centre out to that corner's outermost pixel. The mark must be
    // present only where the quadrant shows upright TL, and absent in the other three corners.
    EXPECT_EQ(fixtures::near(fixtures::sample(stored, fx, fy), fixtures::kMark, tolerance), shows[q] == TL)
        << "orientation " << row.orientation << " corner " << q;
  }
}

// Optionals separate a missing tag from an empty one. any records whether the file had any EXIF at
// all.
struct SeenExif {
  std::optional<long> orientation;
  std::optional<std::string> datetime;
  std::optional<std::string> subsec;
  bool any = false;
};

std::optional<std::string> exif_text(const Exiv2::ExifData& data, const char* key) {
  auto it = data.findKey(Exiv2::ExifKey(key));
  if (it == data.end()) return std::nullopt;
  return it->toString();
}

// Exiv2 throws Exiv2::Error when it cannot open the file, as the garbage test expects. The
// orientation is read as a number and the two times as text.
SeenExif read_exif(const fs::path& path) {
  auto img = Exiv2::ImageFactory::open(path.string());
  img->readMetadata();
  const auto& data = img->exifData();
  SeenExif out;
  out.any = !data.empty();
  auto it = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (it != data.end()) out.orientation = it->toLong();
  out.datetime = exif_text(data, "Exif.Photo.DateTimeOriginal");
  out.subsec = exif_text(data, "Exif.Photo.SubSecTimeOriginal");
  return out;
}

struct Preview {
  std::uint32_t width, height;
  std::string mime;
  fixtures::Bytes data;
};

// Copies out every preview Exiv2 finds, with the size and MIME type Exiv2 reports, so callers can
// decode each one independently.
std::vector<Preview> read_previews(const fs::path& path) {
  auto img = Exiv2::ImageFactory::open(path.string());
  img->readMetadata();
  Exiv2::PreviewManager manager(*img);
  std::vector<Preview> out;
  for (const auto& p : manager.getPreviewProperties()) {
    auto preview = manager.getPreviewImage(p);
    out.push_back(
        {p.width_, p.height_, p.mimeType_, fixtures::Bytes(preview.pData(), preview.pData() + preview.size())});
  }
  return out;
}

struct PngPixels {
  std::uint32_t width = 0, height = 0;
  image::Image rgb;
};

// With pixels false, only the header is read, so a huge declared size is never allocated.
// Otherwise the image is decoded as packed 8-bit RGB (stride 0), into a buffer sized by
// PNG_IMAGE_SIZE.
std::optional<PngPixels> decode_png(const fixtures::Bytes& bytes, bool pixels = true) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  PngPixels out{png.width, png.height, {}};
  if (!pixels) {
    png_image_free(&png);
    return out;
  }
  png.format = PNG_FORMAT_RGB;
  out.rgb = image::Image{png.width, png.height, 3, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, out.rgb.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// LibRaw's development with its defaults, as an 8-bit RGB image.
std::optional<image::Image> develop(const fixtures::Bytes& bytes) {
  // Held by unique_ptr, so every early return releases the LibRaw object.
  auto raw = std::make_unique<LibRaw>(0);
  // open_buffer takes a non-const pointer, hence the cast.
  if (raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS) return std::nullopt;
  if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
  int err = 0;
  libraw_processed_image_t* mem = raw->dcraw_make_mem_image(&err);
  if (!mem) return std::nullopt;
  // The bytes are copied before the memory image is cleared, and the clear happens before the type
  // check, so no return path leaks mem. Anything other than an 8-bit, three-colour bitmap is
  // refused.
  image::Image img{mem->width, mem->height, 3, std::vector<std::uint8_t>(mem->data, mem->data + mem->data_size)};
  bool rgb8 = mem->type == LIBRAW_IMAGE_BITMAP && mem->colors == 3 && mem->bits == 8;
  LibRaw::dcraw_clear_mem(mem);
  if (!rgb8) return std::nullopt;
  return img;
}

// Which colour a developed quadrant is: the development rescales brightness, so compare hues.
char hue(Rgb c) {
  // Order matters. White is tested first because a bright grey would otherwise fall through.
  // Yellow is tested before red because a yellow with a high green fails the red test anyway. Any
  // colour that fits no branch, such as a dim (90,90,10), gives '?'.
  int r = c.r, g = c.g, b = c.b;
  if (r > 150 && g > 150 && b > 150) return 'W';
  if (r > 2 * b && g > 2 * b && r > 100 && g > 100) return 'Y';
  if (r > 2 * g && r > 2 * b) return 'R';
  if (g > 2 * r && g > b) return 'G';
  if (b > 2 * r && b > g) return 'B';
  return '?';
}

// Orientations 5 to 8 swap the stored width and height, and 80x60 becomes 60x80. The layout must
// match exactly, at tolerance 0. Values outside 1 to 8 leave the pixels untouched.
TEST(FixturesPattern, StoredLayoutFollowsTheExifMeaningOfEveryOrientation) {
  image::Image upright = fixtures::marked_image(80, 60);
  for (const auto& row : kCornerTable) {
    image::Image stored = fixtures::stored_for_orientation(upright, row.orientation);
    bool swapped = row.orientation >= 5;
    EXPECT_EQ(stored.width, swapped ? 60u : 80u);
    EXPECT_EQ(stored.height, swapped ? 80u : 60u);
    expect_stored_layout(stored, row, 0);
  }
  for (std::uint16_t other : {0, 9, 65535})
    EXPECT_EQ(fixtures::stored_for_orientation(upright, other).pixels, upright.pixels) << other;
}

// Here the spec's width and height are the stored size, which stays 96x64 for every orientation.
TEST(FixturesJpeg, ExifAndPixelsForEveryOrientation) {
  testsupport::TempDir dir;
  for (const auto& row : kCornerTable) {
    fixtures::JpegSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.exif = {row.orientation, "2024:05:01 10:00:00", "123"};
    fs::path path = dir / ("o" + std::to_string(row.orientation) + ".jpg");
    ASSERT_TRUE(fixtures::write_jpeg(path, spec));

    SeenExif exif = read_exif(path);
    EXPECT_EQ(exif.orientation, row.orientation);
    EXPECT_EQ(exif.datetime, "2024:05:01 10:00:00");
    EXPECT_EQ(exif.subsec, "123");

    auto stored = fixtures::decode_jpeg(*fixtures::read_bytes(path));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 96u);
    EXPECT_EQ(stored->height, 64u);
    expect_stored_layout(*stored, row, 30);
  }
}

// A default spec writes no EXIF at all.
TEST(FixturesJpeg, OnlyTheAskedTagsAreWritten) {
  testsupport::TempDir dir;
  fixtures::JpegSpec plain;
  ASSERT_TRUE(fixtures::write_jpeg(dir / "plain.jpg", plain));
  EXPECT_FALSE(read_exif(dir / "plain.jpg").any);

  // Out-of-range values are written as given, for readers that must ignore them.
  fixtures::JpegSpec odd;
  odd.exif.orientation = 9;
  odd.exif.datetime_original = "    :  :     :  :  ";
  ASSERT_TRUE(fixtures::write_jpeg(dir / "odd.jpg", odd));
  SeenExif exif = read_exif(dir / "odd.jpg");
  EXPECT_EQ(exif.orientation, 9);
  EXPECT_EQ(exif.datetime, "    :  :     :  :  ");
  EXPECT_EQ(exif.subsec, std::nullopt);
}

// A given upright image sets the size: 80x48 upright is stored as 48x80 under orientation 8, whose
// row is kCornerTable[7].
TEST(FixturesJpeg, AGivenUprightImageIsStoredTurned) {
  image::Image upright = fixtures::marked_image(80, 48);
  fixtures::JpegSpec spec;
  spec.upright = upright;
  spec.exif.orientation = 8;
  auto bytes = fixtures::jpeg_bytes(spec);
  ASSERT_TRUE(bytes);
  auto stored = fixtures::decode_jpeg(*bytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width, 48u);
  EXPECT_EQ(stored->height, 80u);
  expect_stored_layout(*stored, kCornerTable[7], 30);
}

// PNG is lossless, so the stored pixels are compared exactly with the marked 200x300 upright image
// turned by orientation 6, which gives the stored 300x200. std::end minus one drops the string's
// terminating null, so the search matches only the four chunk-type bytes.
TEST(FixturesPng, LosslessPixelsWithAndWithoutAnExifChunk) {
  testsupport::TempDir dir;
  fixtures::PngSpec with;
  with.exif = {6, "2023:12:31 23:59:59", std::nullopt};
  ASSERT_TRUE(fixtures::write_png(dir / "with.png", with));
  ASSERT_TRUE(fixtures::write_png(dir / "without.png", fixtures::PngSpec{}));

  SeenExif exif = read_exif(dir / "with.png");
  EXPECT_EQ(exif.orientation, 6);
  EXPECT_EQ(exif.datetime, "2023:12:31 23:59:59");
  EXPECT_FALSE(read_exif(dir / "without.png").any);

  auto bytes = *fixtures::read_bytes(dir / "with.png");
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin("eXIf"), std::end("eXIf") - 1), bytes.end());
  auto png = decode_png(bytes);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 300u);
  EXPECT_EQ(png->height, 200u);
  EXPECT_EQ(png->rgb.pixels, fixtures::stored_for_orientation(fixtures::marked_image(200, 300), 6).pixels);
}

// LibRaw applies the orientation itself, so every file must develop to one upright pattern. The
// quadrants read green, blue, yellow and white, and the point at (0.01, 0.01) reads red for the
// mark.
TEST(FixturesDng, LibRawDevelopsItUprightForEveryOrientation) {
  for (const auto& row : kCornerTable) {
    SCOPED_TRACE(row.orientation);
    fixtures::DngSpec spec;
    spec.exif.orientation = row.orientation;
    auto bytes = fixtures::dng_bytes(spec);
    ASSERT_TRUE(bytes);
    auto developed = develop(*bytes);
    ASSERT_TRUE(developed);
    // The sensor holds 256x192; LibRaw turns it as the file says.
    EXPECT_EQ(developed->width, row.orientation >= 5 ? 192u : 256u);
    EXPECT_EQ(developed->height, row.orientation >= 5 ? 256u : 192u);
    std::string hues;
    for (auto [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.01, 0.01}})
      hues += hue(fixtures::sample(*developed, fx, fy));
    EXPECT_EQ(hues, "GBYWR");
  }
}

// A DNG given a preview lists exactly that one preview at 128x96 and still develops. A default
// spec lists no previews.
TEST(FixturesDng, ExifAndAnOptionalPreviewAreVisible) {
  testsupport::TempDir dir;
  fixtures::DngSpec spec;
  spec.exif = {3, "2024:05:18 14:03:07", "25"};
  spec.preview = fixtures::Size{128, 96};
  ASSERT_TRUE(fixtures::write_dng(dir / "IMG_0001.DNG", spec));

  SeenExif exif = read_exif(dir / "IMG_0001.DNG");
  EXPECT_EQ(exif.orientation, 3);
  EXPECT_EQ(exif.datetime, "2024:05:18 14:03:07");
  EXPECT_EQ(exif.subsec, "25");
  auto previews = read_previews(dir / "IMG_0001.DNG");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].width, 128u);
  EXPECT_EQ(previews[0].height, 96u);
  EXPECT_TRUE(develop(*fixtures::read_bytes(dir / "IMG_0001.DNG")));

  ASSERT_TRUE(fixtures::write_dng(dir / "plain.dng", fixtures::DngSpec{}));
  EXPECT_TRUE(read_previews(dir / "plain.dng").empty());
}

// Each of these sizes makes dng_bytes return nothing rather than a file.
TEST(FixturesDng, RefusesSizesTheDeveloperCannotUse) {
  for (auto [w, h] : {std::pair{21u, 40u}, {40u, 20u}, {0u, 0u}}) {
    fixtures::DngSpec spec;
    spec.width = w;
    spec.height = h;
    EXPECT_FALSE(fixtures::dng_bytes(spec)) << w << "x" << h;
  }
}

// The three previews are sorted before comparing, so the order Exiv2 lists them in is not
// asserted. Every preview must decode as a JPEG of its reported size, with the orientation-6
// stored layout (kCornerTable[5]). Each extension must hold a file that LibRaw refuses to develop.
TEST(FixturesFakeRaw, ExivListsEveryPreviewAndLibRawCannotDevelopIt) {
  testsupport::TempDir dir;
  fixtures::FakeRawSpec spec;
  spec.previews = {{160, 120}, {1616, 1080}, {320, 240}};
  spec.exif = {6, "2024:05:01 10:00:00", std::nullopt};
  for (const char* name : {"A.NEF", "B.CR2", "C.ARW"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fixtures::write_fake_raw(dir / name, spec));
    auto previews = read_previews(dir / name);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& p : previews) {
      EXPECT_EQ(p.mime, "image/jpeg");
      auto decoded = fixtures::decode_jpeg(p.data);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->width, p.width);
      EXPECT_EQ(decoded->height, p.height);
      expect_stored_layout(*decoded, kCornerTable[5], 30);
      sizes.emplace_back(p.width, p.height);
    }
    std::ranges::sort(sizes);
    EXPECT_EQ(sizes, (decltype(sizes){{160, 120}, {320, 240}, {1616, 1080}}));
    SeenExif exif = read_exif(dir / name);
    EXPECT_EQ(exif.orientation, 6);
    EXPECT_EQ(exif.datetime, "2024:05:01 10:00:00");
    EXPECT_FALSE(develop(*fixtures::read_bytes(dir / name)));
  }
}

TEST(FixturesFakeRaw, WithoutPreviewsItIsABareTiff) {
  testsupport::TempDir dir;
  ASSERT_TRUE(fixtures::write_fake_raw(dir / "bare.NEF", {}));
  EXPECT_TRUE(read_previews(dir / "bare.NEF").empty());
  auto bytes = *fixtures::read_bytes(dir / "bare.NEF");
  std::uint8_t soi[] = {0xFF, 0xD8, 0xFF};
  // No JPEG start-of-image bytes appear anywhere, so no embedded JPEG hides in the file.
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(soi), std::end(soi)), bytes.end());
}

TEST(FixturesBroken, PngBombDeclaresAHugeSizeInATinyFile) {
  auto bomb = fixtures::png_bomb_bytes();
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 1024u);
  auto header = decode_png(*bomb, false);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 100000u);
  EXPECT_EQ(header->height, 100000u);
}

// prefix clips to the data's length, so asking for ten bytes too many returns the whole JPEG.
// garbage_bytes repeats for the same seed and differs across seeds.
TEST(FixturesBroken, TruncatedGarbageAndEmptyFiles) {
  testsupport::TempDir dir;
  auto jpeg = fixtures::jpeg_bytes({});
  ASSERT_TRUE(jpeg);
  auto cut = fixtures::prefix(*jpeg, jpeg->size() / 2);
  ASSERT_EQ(cut.size(), jpeg->size() / 2);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), jpeg->begin()));
  EXPECT_FALSE(fixtures::decode_jpeg(cut));
  EXPECT_EQ(fixtures::prefix(*jpeg, jpeg->size() + 10), *jpeg);

  auto garbage = fixtures::garbage_bytes(4096, 3);
  EXPECT_EQ(garbage, fixtures::garbage_bytes(4096, 3));
  EXPECT_NE(garbage, fixtures::garbage_bytes(4096, 4));
  EXPECT_FALSE(fixtures::decode_jpeg(garbage));
  EXPECT_FALSE(decode_png(garbage, false));
  ASSERT_TRUE(fixtures::write_bytes(dir / "garbage.jpg", garbage));
  EXPECT_THROW(Exiv2::ImageFactory::open((dir / "garbage.jpg").string()), Exiv2::Error);

  ASSERT_TRUE(fixtures::write_bytes(dir / "empty.jpg", {}));
  EXPECT_EQ(fs::file_size(dir / "empty.jpg"), 0u);
}

// args is taken by value, so each data() pointer stays writable and alive through the spawn, and
// argv ends with the null that posix_spawn requires. argv[0] is used as a path, not searched for.
// The result is -1 if the spawn fails or the child does not exit normally, for instance when a
// signal kills it.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FixturesProgram, WritesWhatItsOptionsAsk) {
  const std::string tool = VIRETA_BUILD_DIR "/vireta-fixtures";
  ASSERT_TRUE(fs::exists(tool)) << "build the vireta-fixtures program first";
  testsupport::TempDir dir;
  std::string jpeg = dir / "out.jpg";
  ASSERT_EQ(run({tool, "jpeg", jpeg, "--size", "640x480", "--orientation", "6", "--datetime", "2024:05:01 10:00:00",
                 "--subsec", "123"}),
            0);
  SeenExif exif = read_exif(jpeg);
  EXPECT_EQ(exif.orientation, 6);
  EXPECT_EQ(exif.datetime, "2024:05:01 10:00:00");
  EXPECT_EQ(exif.subsec, "123");
  auto decoded = fixtures::decode_jpeg(*fixtures::read_bytes(jpeg));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->height, 480u);

  std::string raw = dir / "IMG_1.CR2";
  ASSERT_EQ(run({tool, "raw", raw, "--preview", "160x120", "--preview", "1616x1080"}), 0);
  EXPECT_EQ(read_previews(raw).size(), 2u);

  std::string cut = dir / "cut.jpg";
  ASSERT_EQ(run({tool, "truncate", cut, "--from", jpeg, "--bytes", "100"}), 0);
  EXPECT_EQ(fs::file_size(cut), 100u);

  // A malformed size or an unknown option must end the program with status 2.
  EXPECT_EQ(run({tool, "jpeg", jpeg, "--size", "640by480"}), 2);
  EXPECT_EQ(run({tool, "jpeg", jpeg, "--colour", "red"}), 2);
}

}  // namespace
