// Photo quality measures on images in memory, their stored text, and the clean-up's judgement of a
// photo against its event's medians.

#include "quality.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using quality::Quality;

// Builds a width by height image in which every pixel is a copy of pixel. The channel count is the
// length of pixel, so {128} gives one channel and {128, 128, 128, 0} gives four. Samples are
// appended row by row.
image::Image uniform(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixel) {
  image::Image img{width, height, std::uint32_t(pixel.size()), {}};
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
    img.pixels.insert(img.pixels.end(), pixel.begin(), pixel.end());
  return img;
}

// A busy picture whose every pixel differs from its neighbours in its own way.
image::Image textured(std::uint32_t width, std::uint32_t height, std::uint32_t channels = 3) {
  // Every sample comes from a fixed-seed linear congruential sequence, so equal sizes always give
  // identical images. The resize comparisons below depend on that.
  image::Image img{width, height, channels, std::vector<std::uint8_t>(std::size_t(width) * height * channels)};
  std::uint32_t state = 12345;
  for (auto& sample : img.pixels) {
    // Unsigned arithmetic wraps modulo 2^32. Only the top byte of each state is kept, because the
    // low bits of such a sequence repeat quickly.
    state = state * 1103515245u + 12345u;
    sample = std::uint8_t(state >> 24);
  }
  return img;
}

// The expected Quality is given in field order {sharpness, brightness, clipped_high, clipped_low},
// as the JSON tests below confirm.
struct MeasureCase {
  const char* name;
  image::Image img;
  Quality expected;
};

TEST(Measure, FlatImagesAndTheirLevels) {
  const std::vector<MeasureCase> cases = {
      {"grey 128", uniform(300, 200, {128}), {0, 128, 0, 0}},
      {"white", uniform(300, 200, {255, 255, 255}), {0, 255, 1, 0}},
      {"black", uniform(300, 200, {0, 0, 0}), {0, 0, 0, 1}},
      // 722 x 7 / 10000 is cut to 0, not rounded to 1.
      {"blue 7", uniform(300, 200, {0, 0, 7}), {0, 0, 0, 1}},
      {"alpha ignored", uniform(300, 200, {128, 128, 128, 0}), {0, 128, 0, 0}},
  };
  // A flat image has no edges, so each case expects sharpness 0. The clipped shares are 0 or 1
  // because every pixel sits at the same level.
  for (const auto& c : cases) EXPECT_EQ(quality::measure(c.img), c.expected) << c.name;
}

TEST(Measure, ThinImageHasNoInteriorSoNoSharpness) {
  // 3000 x 4 is measured at 1024 x 1.
  EXPECT_EQ(quality::measure(textured(3000, 4)).sharpness, 0.0f);
  // At 3000 x 40 the scaled image is more than one row high, so interior pixels exist and the
  // noise gives a positive sharpness.
  EXPECT_GT(quality::measure(textured(3000, 40)).sharpness, 0.0f);
}

TEST(Measure, FitsTheLongerSideTo1024BothWays) {
  // An image already of the measuring size is measured unchanged.
  const auto big = textured(6000, 4000, 1);
  // 4000 x 1024 / 6000 = 682.67. The 1024 x 683 version measures the same and 1024 x 682 does not,
  // so the short side is rounded to nearest and not cut.
  EXPECT_EQ(quality::measure(big), quality::measure(image::resize_exact(big, 1024, 683)));
  EXPECT_NE(quality::measure(big), quality::measure(image::resize_exact(big, 1024, 682)));
  const auto small = textured(640, 480);
  // 480 x 1024 / 640 = 768 exactly. Smaller images are therefore scaled up to the measuring size
  // as well.
  EXPECT_EQ(quality::measure(small), quality::measure(image::resize_exact(small, 1024, 768)));
  EXPECT_NE(quality::measure(small), quality::measure(image::resize_exact(small, 1024, 767)));
}

// One bright pixel of height k in a flat cell of n interior pixels: the Laplacian is 4k there and
// -k at its four neighbours, so the cell's variance is 20 k^2 / n.
TEST(Measure, SharpnessIsTheMeanOfTheTwoSharpestCells) {
  auto img = uniform(1024, 1024, {100});
  // Indexing by y * 1024 + x works only because uniform was given one channel.
  const auto set = [&img](std::uint32_t x, std::uint32_t y, std::uint8_t level) { img.pixels[y * 1024 + x] = level; };
  set(80, 120, 200);   // cell 0: x 1..170, y 1..255
  set(900, 120, 150);  // cell 5: x 854..1022, y 1..255
  set(500, 600, 120);  // cell 14, weaker: left out
  // Level 200 on a base of 100 gives k = 100. The cell holds 170 x 255 interior pixels, so its
  // variance is 20 x 100^2 / 43350.
  const double cell0 = 20.0 * 100 * 100 / (170.0 * 255);
  // Level 150 gives k = 50 in a cell one column narrower. The pixel in cell 14 has k = 20, so its
  // variance of about 8000 / n is the smallest, and it is left out.
  const double cell5 = 20.0 * 50 * 50 / (169.0 * 255);
  // Sharpness is only compared to within a few float steps, because the measure works in single
  // precision.
  EXPECT_FLOAT_EQ(quality::measure(img).sharpness, float((cell0 + cell5) / 2));
}

TEST(QualityJson, StoredTextIsCompactSortedAndWidened) {
  const Quality q{10, 0.2f, 0, 1};
  // Keys come out in alphabetical order with no spaces. Each float is widened to double, which is
  // why 0.2f is written as 0.20000000298023224 and whole values as 10.0.
  EXPECT_EQ(quality::to_json(q).dump(),
            R"({"brightness":0.20000000298023224,"clipped_high":0.0,"clipped_low":1.0,"sharpness":10.0})");
  EXPECT_EQ(quality::from_json(quality::to_json(q)), q);
}

TEST(QualityJson, ReadsIntegersAndRefusesMissingOrTextValues) {
  using nlohmann::json;
  EXPECT_EQ(quality::from_json(json::parse(R"({"brightness":128,"clipped_high":0,"clipped_low":0,"sharpness":10})")),
            (Quality{10, 128, 0, 0}));
  // Each of the four keys is required. Dropping clipped_low gives an empty result and does not
  // throw.
  EXPECT_FALSE(quality::from_json(json::parse(R"({"brightness":128,"clipped_high":0,"sharpness":10})")));
  EXPECT_FALSE(
      quality::from_json(json::parse(R"({"brightness":128,"clipped_high":0,"clipped_low":"0","sharpness":10})")));
  EXPECT_FALSE(quality::from_json(json::array()));
  // Text that fails to parse gives an empty result rather than an exception.
  EXPECT_FALSE(quality::from_text("{not json"));
  EXPECT_EQ(quality::from_text(R"({"brightness":1,"clipped_high":0,"clipped_low":0,"sharpness":2})"),
            (Quality{2, 1, 0, 0}));
}

TEST(Medians, UpperMiddleValueOfEachMeasureApart) {
  // Each measure is sorted on its own. Sharpness 10, 30, 40, 50 gives 40 and brightness 20, 100,
  // 120, 140 gives 120, so the two medians come from different photos.
  const std::vector<Quality> four = {{40, 140, 0, 0}, {10, 20, 0, 0}, {50, 120, 0, 0}, {30, 100, 0, 0}};
  const auto m = quality::medians(four);
  EXPECT_EQ(m.brightness, 120.0f);
  EXPECT_EQ(m.sharpness, 40.0f);
  // An empty list gives medians of zero, which the reasons below treat as unmeasured.
  EXPECT_EQ(quality::medians({}).sharpness, 0.0f);
  EXPECT_EQ(quality::medians({}).brightness, 0.0f);
}

struct ReasonCase {
  const char* name;
  Quality q;
  quality::Medians medians;
  const char* strictness;
  std::vector<std::string_view> expected;
};

TEST(Reasons, AgainstTheMediansAtEachStrictness) {
  using quality::blurred, quality::burnt, quality::too_dark;
  // Medians are given as {sharpness, brightness}.
  const quality::Medians sharp40{40, 128};
  const quality::Medians bright120{0, 120};
  const quality::Medians unmeasured{0, 0};
  // Strictness is matched case-sensitively: "Gentle" and "STRICT" fall back to normal. The 215
  // case shows normal does not yet call that burnt, while 230 is. A clipped share such as 0.31
  // high or 0.5 low triggers at every strictness, including gentle.
  const std::vector<ReasonCase> cases = {
      {"10 of 40, normal", {10, 128, 0, 0}, sharp40, "normal", {blurred}},
      {"10 of 40, gentle", {10, 128, 0, 0}, sharp40, "gentle", {}},
      {"40 of 40", {40, 128, 0, 0}, sharp40, "strict", {}},
      {"no median sharpness", {0, 128, 0, 0}, unmeasured, "strict", {}},
      {"20 of 120", {0, 20, 0, 0}, bright120, "normal", {too_dark}},
      {"70 of 120", {0, 70, 0, 0}, bright120, "normal", {too_dark}},
      {"120 of 120", {0, 120, 0, 0}, bright120, "normal", {}},
      {"130 of 120", {0, 130, 0, 0}, bright120, "normal", {}},
      {"140 of 120", {0, 140, 0, 0}, bright120, "normal", {}},
      {"20, strict, no median", {0, 20, 0, 0}, unmeasured, "strict", {too_dark}},
      {"20, normal, no median", {0, 20, 0, 0}, unmeasured, "normal", {too_dark}},
      {"20, gentle, no median", {0, 20, 0, 0}, unmeasured, "gentle", {}},
      {"20, gentle, half of 50", {0, 20, 0, 0}, {0, 50}, "gentle", {too_dark}},
      {"crushed blacks", {0, 128, 0, 0.5f}, unmeasured, "gentle", {too_dark}},
      {"230, gentle", {0, 230, 0, 0}, unmeasured, "gentle", {}},
      {"230, normal", {0, 230, 0, 0}, unmeasured, "normal", {burnt}},
      {"230, strict", {0, 230, 0, 0}, unmeasured, "strict", {burnt}},
      {"burnt share, gentle", {0, 128, 0.31f, 0}, unmeasured, "gentle", {burnt}},
      {"burnt share, normal", {0, 128, 0.31f, 0}, unmeasured, "normal", {burnt}},
      {"burnt share, strict", {0, 128, 0.31f, 0}, unmeasured, "strict", {burnt}},
      {"Gentle is normal", {0, 230, 0, 0}, unmeasured, "Gentle", {burnt}},
      {"STRICT is normal", {0, 215, 0, 0}, unmeasured, "STRICT", {}},
      {"all three in order", {1, 10, 0.5f, 0.5f}, sharp40, "normal", {blurred, too_dark, burnt}},
  };
  // Reasons are compared as ordered lists, so a photo with several faults must list blurred,
  // too_dark and burnt in that order.
  for (const auto& c : cases) EXPECT_EQ(quality::reasons(c.q, c.medians, c.strictness), c.expected) << c.name;
}

}  // namespace
