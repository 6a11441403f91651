// Plate crops on real plates read by the real program, and photos at the limits of size.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fixtures_plates.h"
#include "image.h"
#include "recognize.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using recognize::Discipline;
using recognize::EventRules;
using recognize::OcrPlaces;

const EventRules moto{{}, Discipline::Moto, false};

std::vector<std::string> numbers_of(const std::vector<library::AutoLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.display_number);
  return out;
}

// ---- tight plates, wide rims and bibs, read by the real program ------------------------------

struct TightCase {
  const char* name;
  std::string number;
  const char* font;  // in the DejaVu folder
  double rim, rim_y, angle, text_height;
  fixtures::Carrier carrier = fixtures::Carrier::Plate;
};

fixtures::PlatePhotoSpec tight_photo(const TightCase& c) {
  auto spec = fixtures::readable_plate_photo(c.number);
  auto& t = spec.texts[0];
  t.font = fs::path(fixtures::kDejaVuRoot) / c.font;
  t.rim = c.rim;
  t.rim_y = c.rim_y;
  t.angle_degrees = c.angle;
  t.text_height = c.text_height;
  t.carrier = c.carrier;
  if (c.carrier == fixtures::Carrier::Bib) {
    t.sponsor_above = "PANIFICIO ALBA";
    t.sponsor_below = "BANCA DEL LAGO";
  }
  return spec;
}

// A number that fills its plate used to lose its outer digits to the crop, and both readings of
// the cut crop agreed on what was left, which confirmed it: "386" became "8".
TEST(TightPlates, ConfirmedNumbersAreTheirOwnOrOfferedForReview) {
  const TightCase cases[] = {
      {"digits touch the sides", "386", "DejaVuSans.ttf", 0.05, 0.15, 2, 0.10},
      {"digits nearly touch every edge", "768", "DejaVuSansCondensed-Bold.ttf", 0.15, 0.12, -3, 0.14},
      {"small and serif", "337", "DejaVuSerif-Bold.ttf", 0.12, 0.2, 1, 0.07},
      {"two digits", "46", "DejaVuSansMono-Bold.ttf", 0.1, 0.15, -2, 0.12},
      {"wide rim", "52", "DejaVuSans-Bold.ttf", 1.6, 0.8, 3, 0.08},
      {"bib with sponsor lines", "118", "DejaVuSans-Bold.ttf", 0.2, 0.1, 1, 0.09, fixtures::Carrier::Bib},
  };
  testsupport::TempDir dir;
  const OcrPlaces places;
  for (const auto& c : cases) {
    const fs::path photo = dir / (c.number + ".jpg");
    auto jpeg = fixtures::plate_photo_jpeg(tight_photo(c));
    ASSERT_TRUE(jpeg) << jpeg.error().display();
    ASSERT_TRUE(fixtures::write_bytes(photo, *jpeg));
    auto d = recognize::read_file(photo, moto, places);
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    const auto confirmed = numbers_of(d->confirmed), review = numbers_of(d->review);
    for (const auto& n : confirmed) EXPECT_EQ(n, c.number) << c.name << ": confirmed a number not its own";
    EXPECT_TRUE(std::ranges::find(confirmed, c.number) != confirmed.end() ||
                std::ranges::find(review, c.number) != review.end())
        << c.name << ": " << c.number
        << " neither confirmed nor offered for review; review:" << testing::PrintToString(review)
        << " confirmed:" << testing::PrintToString(confirmed);
  }
}

// Bold digits within a narrow rim leave less than half of the plate bright; the plate is still
// found, and its box holds the number.
TEST(TightPlates, PlateFilledByItsDigitsIsACandidate) {
  const TightCase c{"bold digits within a narrow rim", "386", "DejaVuSans-Bold.ttf", 0.1, 0.1, 0, 0.12};
  const auto spec = tight_photo(c);
  auto photo = fixtures::render_plate_photo(spec);
  ASSERT_TRUE(photo) << photo.error().display();
  const auto boxes = recognize::find_plate_boxes(*photo);
  const float cx = float(spec.texts[0].cx) * float(photo->width), cy = float(spec.texts[0].cy) * float(photo->height);
  const float digits = float(spec.texts[0].text_height) * float(photo->height);
  // The middle of the number: most of its width and height around its centre.
  const float half_w = digits * 0.6f, half_h = digits * 0.4f;
  EXPECT_TRUE(std::ranges::any_of(boxes, [&](const recognize::Box& b) {
    return float(b.x) < cx - half_w && cx + half_w < float(b.x + b.width) && float(b.y) < cy - half_h &&
           cy + half_h < float(b.y + b.height);
  })) << testing::PrintToString(boxes);
}

// Two plates read by the real program in one run of each mode: each number comes back with its
// own plate, as the page it was read on tells.
TEST(TightPlates, EachPlateOfAPhotoGetsTheNumberOfItsOwnPage) {
  auto spec = fixtures::readable_plate_photo("46");
  spec.texts.push_back(spec.texts[0]);
  spec.texts[0].cx = 0.27;
  spec.texts[1].cx = 0.72;
  spec.texts[1].text = "83";
  spec.truth = {"46", "83"};
  auto photo = fixtures::render_plate_photo(spec);
  ASSERT_TRUE(photo) << photo.error().display();
  auto reading = recognize::read_plates(*photo, moto, OcrPlaces{});
  ASSERT_TRUE(reading) << reading.error().display();
  std::vector<std::string> left, right;
  for (const auto& o : reading->observations) {
    const bool on_the_left = 2 * (o.box.x + o.box.width / 2) < std::int32_t(photo->width);
    (on_the_left ? left : right).push_back(o.text);
  }
  EXPECT_EQ(left, std::vector<std::string>{"46"}) << testing::PrintToString(right);
  EXPECT_EQ(right, std::vector<std::string>{"83"}) << testing::PrintToString(left);
}

// ---- photos at the limits ---------------------------------------------------------------------

// A stand-in for the program: the whole-photo passes find no word, every page of a plate run reads
// 12 and is kept as crop-<n>.png, and each plate run is noted in plate-runs; the image of each
// whole-photo pass, a PNG file or a copy sent on standard input, is kept as pass-<n>.png.
OcrPlaces fake_program(const fs::path& dir) {
  const fs::path program = dir / "tesseract";
  std::ofstream(program)
      << "#!/bin/sh\n"
         "d='"
      << dir.string()
      << "'\n"
         "if [ \"$1\" = --version ]; then echo fake; exit 0; fi\n"
         "pass=\"$d/pass-$(ls \"$d\" | grep -c '^pass-').png\"\n"
         "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\t"
         "width\\theight\\tconf\\ttext\\n'\n"
         "case \"$1 $6\" in\n"
         "  'stdin 11' | 'stdin 6') cat > \"$pass\" ;;\n"
         "  stdin*) echo \"$6\" >> \"$d/plate-runs\"\n"
         "    '" VIRETA_TIFF_PAGES
         "' \"$d\" crop | awk 'NF { printf \"5\\t%d\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\t12\\n\", NR }'\n"
         "    ;;\n"
         "  *) cp \"$1\" \"$pass\" ;;\n"
         "esac\n";
  ::chmod(program.c_str(), 0755);
  fs::create_directories(dir / "tmp");
  OcrPlaces places;
  places.own_program = std::nullopt;
  places.fixed_programs = {program};
  places.search_name = "vireta-no-such-tesseract";
  return places;
}

image::Image filled(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  return image::Image{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, grey)};
}

void fill_rect(image::Image& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
               std::uint8_t grey) {
  for (std::uint32_t j = y; j < y + h; ++j)
    std::fill_n(img.pixels.begin() + std::ptrdiff_t((std::size_t(j) * img.width + x) * 3), std::size_t(w) * 3, grey);
}

// The sizes of the images the stand-in kept under that name: "crop" or "pass".
std::vector<std::pair<std::uint32_t, std::uint32_t>> kept_sizes(const fs::path& dir, const std::string& name) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (int i = 0; fs::exists(dir / (name + "-" + std::to_string(i) + ".png")); ++i) {
    auto png = image::decode_file(dir / (name + "-" + std::to_string(i) + ".png"));
    EXPECT_TRUE(png) << i;
    if (png) sizes.emplace_back(png->width, png->height);
  }
  return sizes;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> crop_sizes(const fs::path& dir) { return kept_sizes(dir, "crop"); }

// How many plate runs the stand-in made.
std::size_t plate_runs(const fs::path& dir) {
  std::ifstream in(dir / "plate-runs");
  std::size_t runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  return runs;
}

// The pixels written as a PNG photo in the test's folder and read with the stand-in program.
Result<recognize::Decision> read_as_photo(const testsupport::TempDir& dir, const recognize::OcrOptions& options,
                                          const image::Image& pixels) {
  fixtures::PngSpec png;
  png.upright = pixels;
  const fs::path photo = dir / "tmp" / "photo.png";
  EXPECT_TRUE(fixtures::write_png(photo, png)) << photo;
  return recognize::read_file(photo, moto, options);
}

// Whether one of the boxes holds the whole of the area.
bool any_covers(const std::vector<recognize::Box>& boxes, std::int32_t x, std::int32_t y, std::int32_t w,
                std::int32_t h) {
  return std::ranges::any_of(boxes, [&](const recognize::Box& b) {
    return b.x <= x && x + w <= b.x + b.width && b.y <= y && y + h <= b.y + b.height;
  });
}

// Under 40 pixels wide the search copy is wider than the photo, so candidates map back to
// slivers a few pixels across, and the box of a bright photo reaches past its last pixel. A photo
// 2,000 times as high as it is wide is searched on a copy one pixel wide.
TEST(PlatesAtTheLimits, NarrowPhotosAreReadWithoutFailing) {
  struct Narrow {
    const char* name;
    image::Image pixels;
    bool plate_read;
  };
  image::Image plate = filled(39, 60, 40);
  fill_rect(plate, 4, 20, 30, 20, 240);
  fill_rect(plate, 10, 23, 3, 14, 10);  // a digit's stroke
  image::Image strip = filled(100, 200000, 40);
  for (std::uint32_t y = 100; y + 40 <= strip.height; y += 400) {
    fill_rect(strip, 10, y, 80, 40, 240);
    fill_rect(strip, 40, y + 8, 12, 24, 10);
  }
  Narrow cases[] = {
      {"39 wide with a plate", plate, true},         {"1 x 1 white", filled(1, 1, 255), false},
      {"3 x 2 white", filled(3, 2, 255), false},     {"39 x 1 white", filled(39, 1, 255), false},
      {"2 x 300 white", filled(2, 300, 255), false}, {"100 x 200000 with plates", strip, false},
  };
  for (auto& c : cases) {
    testsupport::TempDir dir;
    const OcrPlaces places = fake_program(dir.path());
    auto d = read_as_photo(dir, places, c.pixels);
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    const auto crops = crop_sizes(dir.path());
    EXPECT_EQ(crops.size(), c.plate_read ? 2u : 0u) << c.name;
    for (const auto& [w, h] : crops) {
      EXPECT_GE(w, 1u) << c.name;
      EXPECT_LE(w, c.pixels.width) << c.name;
      EXPECT_LE(h, c.pixels.height) << c.name;
    }
  }
}

// The one candidate of an all-white photo is the whole photo, one pixel past it on each side; it
// holds no ink, so no number, and is not read.
TEST(PlatesAtTheLimits, AllWhitePhotoHoldsNoNumber) {
  testsupport::TempDir dir;
  const OcrPlaces places = fake_program(dir.path());
  const image::Image white = filled(640, 400, 255);
  ASSERT_EQ(recognize::find_plate_boxes(white), (std::vector<recognize::Box>{{0, 0, 641, 401}}));
  auto d = read_as_photo(dir, places, white);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->status, "UNKNOWN");
  EXPECT_TRUE(crop_sizes(dir.path()).empty());
}

// The largest photo the decoder accepts: its plate is found on the search copy and cut out of the
// photo at full size.
TEST(PlatesAtTheLimits, PhotoOf250MegapixelsIsRead) {
  testsupport::TempDir dir;
  const OcrPlaces places = fake_program(dir.path());
  image::Image photo = filled(20000, 12500, 40);
  ASSERT_EQ(std::uint64_t(photo.width) * photo.height, image::max_pixels);
  fill_rect(photo, 8000, 5000, 2000, 800, 240);
  fill_rect(photo, 8600, 5200, 800, 400, 10);  // the number's ink
  auto reading = recognize::read_plates(photo, moto, places);
  ASSERT_TRUE(reading) << reading.error().display();
  ASSERT_EQ(reading->boxes.size(), 1u);
  EXPECT_EQ(reading->observations.size(), 1u);
  const auto sizes = crop_sizes(dir.path());
  ASSERT_EQ(sizes.size(), 2u);
  // The ink (800 x 400) with a quarter of its height of paper around it (1000 x 600), found on a
  // smaller copy of the plate and so to within a few pixels, sent with its number as high as the
  // reading needs.
  const double scale = double(recognize::ReadingLimits{}.number_height) / 400.0;
  EXPECT_NEAR(sizes[0].first, 1000 * scale, 3);
  EXPECT_NEAR(sizes[0].second, 600 * scale, 3);
}

// A bright area with dark strokes across it is one candidate whose ink is the strokes: with paper
// beside them its crop would be wider than the photo as it is read. Its number's height keeps the
// crop far below the megapixel limit; with numbers of any height, the strokes of a bright square
// photo make a crop larger than that limit, which is sent at the limit.
TEST(PlatesAtTheLimits, BrightFrameSendsNoImageLargerThanThePhotoOrTheLimits) {
  struct Frame {
    const char* name;
    image::Image pixels;
    std::uint32_t number_height;
    bool at_pixel_limit;
  };
  image::Image wide = filled(6000, 4000, 235);
  for (std::uint32_t x = 0; x < 6000; x += 594) fill_rect(wide, x, 1700, 60, 600, 20);
  image::Image square = filled(4000, 4000, 40);
  fill_rect(square, 0, 400, 4000, 3250, 235);
  for (std::uint32_t x = 500; x < 3500; x += 600) fill_rect(square, x, 650, 60, 2750, 20);
  const std::uint32_t number_height = recognize::ReadingLimits{}.number_height;
  Frame cases[] = {{"6000 x 4000, strokes edge to edge", wide, number_height, false},
                   {"4000 x 4000, numbers of any height", square, UINT32_MAX, true}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    recognize::OcrOptions options(fake_program(dir.path()));
    options.limits.number_height = c.number_height;
    auto d = read_as_photo(dir, options, c.pixels);
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();

    const recognize::ReadingLimits& limits = options.limits;
    const double read_scale = double(limits.photo_side) / std::max(c.pixels.width, c.pixels.height);
    const auto crops = crop_sizes(dir.path());
    ASSERT_FALSE(crops.empty()) << c.name;
    for (const auto& [w, h] : crops) {
      EXPECT_LE(w, std::lround(c.pixels.width * read_scale)) << c.name;
      EXPECT_LE(h, std::lround(c.pixels.height * read_scale)) << c.name;
      EXPECT_LE(std::uint64_t(w) * h, limits.crop_pixels) << c.name << ": " << w << " x " << h;
      if (c.at_pixel_limit) {
        EXPECT_GE(std::uint64_t(w) * h, limits.crop_pixels * 99 / 100) << c.name;
      }
    }
    const auto passes = kept_sizes(dir.path(), "pass");
    ASSERT_EQ(passes.size(), 2u) << c.name;
    for (const auto& [w, h] : passes) EXPECT_LE(std::max(w, h), limits.photo_side) << c.name;
  }
}

// Twenty-four bright areas larger than the one small plate: blank ones (snow, banners, a white sky)
// hold no ink and are not read; sponsors' boards, each with a word in capitals, and areas around a
// patch of what lies behind them are read with the plate, all in the one run of each plate mode.
// None of them takes the plate's place.
TEST(PlatesAmongBoards, ThePlateIsReadAmongMoreLargerBoardsWithWords) {
  const struct {
    const char* name;
    std::optional<std::uint8_t> letters;  // the grey of the word's letters on each area
    std::optional<std::uint8_t> patch;    // the grey of a block inside each area
    std::size_t read;
  } cases[] = {{"blank areas", std::nullopt, std::nullopt, 1},
               {"boards with dark words", 20, std::nullopt, 25},
               {"boards with pale words", 150, std::nullopt, 25},
               {"areas around a pale patch", std::nullopt, 165, 25}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const OcrPlaces places = fake_program(dir.path());
    image::Image photo = filled(1600, 1000, 40);
    for (std::uint32_t y : {20u, 130u, 780u, 890u}) {
      for (std::uint32_t x = 20; x + 200 <= 1600; x += 240) {
        fill_rect(photo, x, y, 200, 90, 240);
        if (c.patch) fill_rect(photo, x + 40, y + 20, 120, 50, *c.patch);
        // Five capitals, each a stem and a bar, as tall as the plate's digits and wider.
        for (std::uint32_t letter = 0; c.letters && letter < 5; ++letter) {
          fill_rect(photo, x + 22 + letter * 32, y + 25, 7, 40, *c.letters);
          fill_rect(photo, x + 22 + letter * 32, y + 25, 22, 7, *c.letters);
        }
      }
    }
    fill_rect(photo, 760, 480, 90, 45, 240);  // the plate, and its two digits' strokes
    fill_rect(photo, 785, 488, 8, 28, 15);
    fill_rect(photo, 810, 488, 8, 28, 15);

    auto reading = recognize::read_plates(photo, moto, places);
    ASSERT_TRUE(reading) << c.name << ": " << reading.error().display();
    EXPECT_EQ(reading->boxes.size(), c.read) << c.name;
    EXPECT_TRUE(any_covers(reading->boxes, 760, 480, 90, 45))
        << c.name << ": " << testing::PrintToString(reading->boxes);
    EXPECT_EQ(plate_runs(dir.path()), 2u) << c.name;
    EXPECT_EQ(crop_sizes(dir.path()).size(), 2 * c.read) << c.name;
  }
}

// Only past the bounds of one run, far above what a photo holds, are the most plate-like read
// first, of those alike the largest: on a grid of 240 bright cells, each with a stroke like a
// digit, the one large plate is read among them whichever bound holds them back.
TEST(PlatesAtTheLimits, PastTheBoundsOfARunTheLargestAreReadFirst) {
  image::Image grid = filled(1600, 1000, 40);
  for (std::uint32_t y = 20; y + 36 <= 1000; y += 80) {
    for (std::uint32_t x = 20; x + 60 <= 1600; x += 80) {
      fill_rect(grid, x, y, 60, 36, 235);
      fill_rect(grid, x + 26, y + 8, 8, 20, 20);
    }
  }
  fill_rect(grid, 1200, 800, 340, 180, 40);  // room for the plate, among the last cells found
  fill_rect(grid, 1220, 820, 300, 140, 240);
  fill_rect(grid, 1330, 850, 80, 80, 10);
  const std::size_t found = recognize::find_plate_boxes(grid).size();
  ASSERT_GT(found, 200u);

  const struct {
    const char* name;
    std::size_t pages;
    std::uint64_t page_pixels;
    bool all_read;
  } cases[] = {{"the product's bounds", recognize::ReadingLimits{}.pages, recognize::ReadingLimits{}.page_pixels, true},
               {"16 pages", 16, recognize::ReadingLimits{}.page_pixels, false},
               {"the pixels of some of them", recognize::ReadingLimits{}.pages, 60'000, false}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    recognize::OcrOptions options(fake_program(dir.path()));
    options.limits.pages = c.pages;
    options.limits.page_pixels = c.page_pixels;
    auto reading = recognize::read_plates(grid, moto, options);
    ASSERT_TRUE(reading) << c.name << ": " << reading.error().display();
    EXPECT_TRUE(any_covers(reading->boxes, 1220, 820, 300, 140)) << c.name;
    const auto crops = crop_sizes(dir.path());
    EXPECT_EQ(crops.size(), 2 * reading->boxes.size()) << c.name;
    EXPECT_LE(reading->boxes.size(), c.pages) << c.name;
    std::uint64_t pixels = 0;
    for (const auto& [w, h] : crops) pixels += std::uint64_t(w) * h;
    EXPECT_LE(pixels, 2 * c.page_pixels) << c.name;
    if (c.all_read) {
      EXPECT_EQ(reading->boxes.size(), found) << c.name;
    } else {
      EXPECT_LT(reading->boxes.size(), found) << c.name;
      EXPECT_GT(reading->boxes.size(), 8u) << c.name;
    }
  }

  // Pixels for all but the plate's page: the plate is passed over, and the cells after it are read.
  std::uint64_t plate_page = 0;
  {
    testsupport::TempDir dir;
    ASSERT_TRUE(recognize::read_plates(grid, moto, fake_program(dir.path())));
    for (const auto& [w, h] : crop_sizes(dir.path())) plate_page = std::max(plate_page, std::uint64_t(w) * h);
  }
  testsupport::TempDir dir;
  recognize::OcrOptions options(fake_program(dir.path()));
  options.limits.page_pixels = plate_page - 1;
  auto reading = recognize::read_plates(grid, moto, options);
  ASSERT_TRUE(reading) << reading.error().display();
  EXPECT_FALSE(any_covers(reading->boxes, 1220, 820, 300, 140));
  EXPECT_GT(reading->boxes.size(), 8u);
}

// A photo 32 times as high as it is wide, the thinnest whose search copy still finds its plates:
// a plate every 100 rows, each read, in the one run of each plate mode.
TEST(PlatesAtTheLimits, LongThinPhotoReadsEveryPlateInOneRunOfEachMode) {
  testsupport::TempDir dir;
  const OcrPlaces places = fake_program(dir.path());
  image::Image strip = filled(100, 3200, 40);
  for (std::uint32_t y = 20; y + 60 <= strip.height; y += 100) {
    fill_rect(strip, 10, y, 80, 60, 240);
    fill_rect(strip, 42, y + 12, 16, 36, 10);
  }
  const std::size_t found = recognize::find_plate_boxes(strip).size();
  ASSERT_GT(found, 16u);
  auto d = read_as_photo(dir, places, strip);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(crop_sizes(dir.path()).size(), 2 * found);
  EXPECT_EQ(plate_runs(dir.path()), 2u);
}

// Light plates with dark, red and blue digits, in full light and in shade, all reach the program:
// how dark a number's ink is says nothing of whether it is one.
TEST(PlatesInColourAndShade, EveryInkAndLightReachesTheProgram) {
  const struct {
    const char* name;
    fixtures::Rgb ink;
  } inks[] = {{"dark", {15, 15, 15}}, {"red", {220, 35, 35}}, {"blue", {40, 70, 200}}};
  // Full light, and a little under: the white paper is then still bright enough to be found.
  const double exposures[] = {1.0, 0.8};
  for (const auto& ink : inks) {
    for (const double exposure : exposures) {
      const std::string name = std::string(ink.name) + " digits at exposure " + std::to_string(exposure);
      auto spec = fixtures::readable_plate_photo("386");
      // A dark sky, which the shaded plate still stands out from.
      spec.background = fs::path(fixtures::kBackgroundRoot) / "nature" / "Storm.jpg";
      spec.texts[0].ink = ink.ink;
      spec.texts[0].paper = {255, 255, 255};
      spec.texts[0].text_height = 0.05;
      spec.blur_sigma = 1.0;
      auto photo = fixtures::render_plate_photo(spec);
      ASSERT_TRUE(photo) << name << ": " << photo.error().display();
      for (auto& v : photo->pixels) v = std::uint8_t(std::lround(v * exposure));
      testsupport::TempDir dir;
      auto reading = recognize::read_plates(*photo, moto, fake_program(dir.path()));
      ASSERT_TRUE(reading) << name << ": " << reading.error().display();
      const float cx = float(spec.texts[0].cx) * float(photo->width);
      const float cy = float(spec.texts[0].cy) * float(photo->height);
      EXPECT_TRUE(std::ranges::any_of(reading->boxes,
                                      [&](const recognize::Box& b) {
                                        return float(b.x) < cx && cx < float(b.x + b.width) && float(b.y) < cy &&
                                               cy < float(b.y + b.height);
                                      }))
          << name << ": " << testing::PrintToString(reading->boxes);
    }
  }
}

}  // namespace
