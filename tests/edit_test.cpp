/*
 * Checks the image edits against worked pixel values: single tone operations, the named looks, and
 * the apply, render and changes entry points. Every image is 8-bit, interleaved and row-major, and
 * is built by small helpers as a flat fill, a row of greys, left and right halves or colour
 * stripes. Results are compared byte for byte with an image built the same way. Table cases run
 * their operation on a copy of the input, and the look cases go through edit::apply, whose output
 * has three channels.
 */
#include "edit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using image::Image;

// Pixels are interleaved and row-major, so the vector must hold width × height × channels bytes;
// every helper below keeps that.
Image make(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::vector<std::uint8_t> pixels) {
  return Image{width, height, channels, std::move(pixels)};
}

Image flat(std::uint8_t value, std::uint32_t width = 4, std::uint32_t height = 4, std::uint32_t channels = 3) {
  return make(width, height, channels, std::vector<std::uint8_t>(std::size_t(width) * height * channels, value));
}

// A row of grey pixels, one per value.
Image greys(const std::vector<std::uint8_t>& values) {
  std::vector<std::uint8_t> pixels;
  // Each value becomes one pixel with all three channels equal.
  for (std::uint8_t v : values) pixels.insert(pixels.end(), {v, v, v});
  return make(std::uint32_t(values.size()), 1, 3, pixels);
}

// Left half one grey, right half another.
Image halves(std::uint8_t left, std::uint8_t right, std::uint32_t width = 8, std::uint32_t height = 4) {
  Image img = flat(left, width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Columns from width / 2 on are overwritten: with width 8, columns 4 to 7 take the right
    // value.
    for (std::uint32_t x = width / 2; x < width; ++x) {
      for (int c = 0; c < 3; ++c) img.pixels[(std::size_t(y) * width + x) * 3 + c] = right;
    }
  }
  return img;
}

// Saturated stripes of red, green, blue and yellow.
Image colourful(std::uint32_t width = 16, std::uint32_t height = 8) {
  static constexpr std::uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 20}};
  Image img = flat(0, width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // x / 4 picks a stripe four columns wide and % 4 cycles the colours, so a width of 16 shows
      // each colour once per row.
      for (int c = 0; c < 3; ++c) img.pixels[(std::size_t(y) * width + x) * 3 + c] = colours[(x / 4) % 4][c];
    }
  }
  return img;
}

std::vector<std::uint8_t> channel_values(const Image& img) { return img.pixels; }

TEST(Edit, IsPresetMatchesExactIdentifiersOnly) {
  // Matching is exact: a change of case, a surrounding space or the empty string is not a look.
  for (const char* look : {"auto", "warm", "cool", "vivid", "sport", "bw"}) EXPECT_TRUE(edit::is_preset(look)) << look;
  for (const char* text : {"Auto", "BW", "auto ", " bw", "none", ""}) EXPECT_FALSE(edit::is_preset(text)) << text;
}

struct ToneCase {
  std::string name;
  Image input;
  std::function<void(Image&)> op;
  std::vector<std::uint8_t> expected;
};

TEST(Edit, ToneOperationsGiveTheirWorkedValues) {
  // Contrast scales the distance from 128: 100 becomes 128 − 28 × 1.15 = 95.8, stored as 96, while
  // 0 and 255 fall outside and are clamped. Saturation 0 leaves the luma 0.2126 × 200 + 0.7152 ×
  // 100 + 0.0722 × 50 = 117.65, so 118. In the gamma fallback 255 × (10 / 255)^0.05 ≈ 216.8 gives
  // 217.
  const std::vector<ToneCase> cases = {
      {"contrast 1.15 around 128", greys({128, 100, 0, 255}), [](Image& i) { edit::contrast(i, 1.15f); },
       channel_values(greys({128, 96, 0, 255}))},
      {"saturate 0 gives the rounded luma",
       make(1, 1, 3, {200, 100, 50}),
       [](Image& i) { edit::saturate(i, 0.0f); },
       {118, 118, 118}},
      {"s-curve 0.35", greys({0, 64, 127, 128, 192, 255}), [](Image& i) { edit::s_curve(i, 0.35f); },
       channel_values(greys({0, 56, 127, 128, 200, 255}))},
      {"s-curve of any strength keeps the ends", greys({0, 255}), [](Image& i) { edit::s_curve(i, 1.0f); },
       channel_values(greys({0, 255}))},
      {"levels on flat grey 100: gain capped at 1.6", flat(100), edit::auto_levels, channel_values(flat(80))},
      // 5 of 1000 dark pixels do not exceed the 0.5 % point; the white outliers stay above 99.5 %.
      {"levels ignore up to 0.5 % at each end",
       [] {
         std::vector<std::uint8_t> v(5, 0);
         v.insert(v.end(), 991, 100);
         v.insert(v.end(), 4, 255);
         return greys(v);
       }(),
       edit::auto_levels,
       [] {
         // Only the 991 middle pixels move, 100 to 80 as on the flat image; the outliers keep 0
         // and 255.
         std::vector<std::uint8_t> v(5, 0);
         v.insert(v.end(), 991, 80);
         v.insert(v.end(), 4, 255);
         return channel_values(greys(v));
       }()},
      // One more dark pixel moves the black point to 0: gain 255 / 177.5.
      {"levels take the black point once the count exceeds 0.5 %",
       [] {
         std::vector<std::uint8_t> v(6, 0);
         v.insert(v.end(), 990, 100);
         v.insert(v.end(), 4, 255);
         return greys(v);
       }(),
       edit::auto_levels,
       [] {
         // 100 × 255 / 177.5 ≈ 143.7, rounded to 144; the black and white pixels stay at 0 and
         // 255.
         std::vector<std::uint8_t> v(6, 0);
         v.insert(v.end(), 990, 144);
         v.insert(v.end(), 4, 255);
         return channel_values(greys(v));
       }()},
      {"levels leave an image without pixels alone", make(0, 0, 3, {}), edit::auto_levels, {}},
      {"brightness keeping lifts flat 74 to 100", flat(74), [](Image& i) { edit::keep_brightness(i, 100.0f); },
       channel_values(flat(100))},
      {"brightness keeping never darkens", flat(120), [](Image& i) { edit::keep_brightness(i, 100.0f); },
       channel_values(flat(120))},
      {"brightness keeping stops at the target", flat(100), [](Image& i) { edit::keep_brightness(i, 100.0f); },
       channel_values(flat(100))},
      {"brightness keeping ignores targets of 254 and more", flat(74),
       [](Image& i) { edit::keep_brightness(i, 254.0f); }, channel_values(flat(74))},
      // Black stays black under any gamma, so no gamma reaches 200 and the smallest one is taken.
      {"brightness keeping falls back to gamma 0.05", greys({0, 10}),
       [](Image& i) { edit::keep_brightness(i, 200.0f); }, channel_values(greys({0, 217}))},
  };
  for (const ToneCase& c : cases) {
    // Each case works on a copy of its input, and the width check shows that no tone operation
    // resizes.
    Image img = c.input;
    c.op(img);
    EXPECT_EQ(img.pixels, c.expected) << c.name;
    EXPECT_EQ(img.width, c.input.width) << c.name;
  }
}

struct LookCase {
  std::string name;
  Image input;
  std::string look;
  std::vector<std::uint8_t> expected;
};

TEST(Edit, LooksGiveTheirWorkedValues) {
  const std::vector<LookCase> cases = {
      // Levels skip a flat image, the S-curve turns 50 into 41, brightness comes back to 50 + 60 * 0.35.
      {"auto on flat 50 reaches the lifted target", flat(50), "auto", channel_values(flat(71))},
      // The S-curve darkens 115 slightly; a reference of 110 or more is itself the target.
      {"auto on flat 115 keeps the reference", flat(115), "auto", channel_values(flat(115))},
      {"auto on halves 50/200", halves(50, 200), "auto", channel_values(halves(0, 255))},
      {"vivid on halves 50/200", halves(50, 200), "vivid", channel_values(halves(19, 231))},
      {"bw on halves 50/200", halves(50, 200), "bw", channel_values(halves(16, 234))},
      // Levels to 31 and 220, red x 1.06 and blue x 0.93, saturation 1.08; the mean ends above 125.
      {"warm on halves 50/200", halves(50, 200), "warm",
       [] {
         Image img = halves(0, 0);
         for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
           // Pixel index i / 3 modulo the width 8 gives the column, so columns 4 to 7 take the
           // right half's values; the channels run red, green, blue.
           const bool right = (i / 3) % 8 >= 4;
           img.pixels[i] = right ? 234 : 33;
           img.pixels[i + 1] = right ? 220 : 31;
           img.pixels[i + 2] = right ? 204 : 29;
         }
         return img.pixels;
       }()},
  };
  for (const LookCase& c : cases) {
    // Every look's output is checked for three channels as well as for its bytes.
    const Image out = edit::apply(c.input, c.look);
    EXPECT_EQ(out.channels, 3u) << c.name;
    EXPECT_EQ(out.pixels, c.expected) << c.name;
  }
}

TEST(Edit, ReferenceBrightnessHoldsOnLargeImages) {
  // Two million pixels: a single-precision running sum would put the mean near 48.7 and the target at 70.
  const Image out = edit::apply(flat(50, 2000, 1000), "auto");
  EXPECT_EQ(out.pixels, flat(71, 2000, 1000).pixels);
}

TEST(Edit, BlackAndWhiteMakesEveryPixelGrey) {
  const Image out = edit::apply(colourful(), "bw");
  // Every pixel, the coloured stripes included, comes out with red, green and blue equal.
  for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
    EXPECT_EQ(out.pixels[i], out.pixels[i + 1]);
    EXPECT_EQ(out.pixels[i], out.pixels[i + 2]);
  }
}

TEST(Edit, ApplyWithoutALookOnlyConverts) {
  const Image rgba = make(2, 1, 4, {10, 20, 30, 40, 200, 150, 100, 0});
  // Texts that are not looks, a look's display name among them, only drop the alpha channel: 40
  // and 0 go, the colour bytes stay.
  for (const char* text : {"", "Auto", "none"}) {
    const Image out = edit::apply(rgba, text);
    EXPECT_EQ(out.channels, 3u) << text;
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{10, 20, 30, 200, 150, 100})) << text;
  }
  const Image rgb = colourful();
  // An RGB image needs no conversion, so it comes back with the same size and bytes.
  const Image same = edit::apply(rgb, "");
  EXPECT_EQ(same.width, rgb.width);
  EXPECT_EQ(same.height, rgb.height);
  EXPECT_EQ(same.pixels, rgb.pixels);
}

TEST(Edit, ApplyConvertsGreyInputBeforeTheLook) {
  // A one-channel grey of 50 ends at the same 71 as the three-channel one, so the grey is expanded
  // to RGB before the look is applied.
  EXPECT_EQ(edit::apply(flat(50, 4, 4, 1), "auto").pixels, flat(71).pixels);
}

// Grey columns: left half dark, right half bright, one hard edge in the middle.
Image step_edge() { return halves(60, 180, 32, 8); }

TEST(Edit, SportSharpensHardEdges) {
  const Image out = edit::apply(step_edge(), "sport");
  // Reads the red channel of row 4; the edge lies between columns 15 and 16, and columns 2, 5 and
  // 29 are well away from it.
  const auto at = [&](std::uint32_t x) { return out.pixels[(std::size_t(4) * 32 + x) * 3]; };
  EXPECT_LT(at(15), at(2)) << "dark side of the edge is pushed darker";
  EXPECT_GT(at(16), at(29)) << "bright side of the edge is pushed brighter";
  EXPECT_EQ(at(2), at(5)) << "flat areas stay flat";
}

double mean_luma(const Image& rgb) {
  double sum = 0.0;
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    // Each pixel's luma is taken in single precision with the weights added in this order, then
    // summed in a double; the result is the reference brightness the tone steps below are told to
    // restore.
    sum += (float(rgb.pixels[i]) * 0.2126f + float(rgb.pixels[i + 1]) * 0.7152f) + float(rgb.pixels[i + 2]) * 0.0722f;
  }
  return sum / double(rgb.pixels.size() / 3);
}

TEST(Edit, SportLeavesGentleGradientsUnsharpened) {
  // One level per pixel: after the tone steps every value stays within 3 of its blurred value.
  Image ramp = flat(0, 64, 4);
  // i / 3 is the pixel and % 64 its column, so every row runs from 80 to 143, one level per
  // column.
  for (std::size_t i = 0; i < ramp.pixels.size(); ++i) ramp.pixels[i] = std::uint8_t(80 + (i / 3) % 64);
  Image tones = ramp;
  // The tone steps done one by one; equal output shows that sport added no sharpening on this
  // ramp.
  edit::auto_levels(tones);
  edit::contrast(tones, 1.18f);
  edit::saturate(tones, 1.15f);
  edit::keep_brightness(tones, float(mean_luma(ramp)));
  EXPECT_EQ(edit::apply(ramp, "sport").pixels, tones.pixels);
}

TEST(Edit, RenderNeverEnlargesAndKeepsTheLayoutWithoutALook) {
  const Image grey = flat(90, 1200, 800, 1);
  // No look, a display name and the empty text all leave the image as it is: 1600 exceeds 1200, so
  // nothing is enlarged, and grey stays one channel.
  for (std::optional<std::string_view> look :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"Auto"},
        std::optional<std::string_view>{""}}) {
    const Image out = edit::render(grey, look, 1600);
    EXPECT_EQ(out.width, 1200u);
    EXPECT_EQ(out.height, 800u);
    EXPECT_EQ(out.channels, 1u);
    EXPECT_EQ(out.pixels, grey.pixels);
  }
  const Image rgba = flat(90, 100, 50, 4);
  // RGBA keeps its four channels without a look, here at a size equal to the width.
  EXPECT_EQ(edit::render(rgba, std::nullopt, 100).channels, 4u);
}

TEST(Edit, RenderFitsTheLongerSideToTheSize) {
  struct Case {
    std::uint32_t width, height, size, out_width, out_height;
  };
  // The longer side becomes the size and the other is scaled and rounded: 2000 × 1000 / 3000 ≈
  // 666.7 gives 667, while 1000 × 1 at size 10 keeps a height of 1.
  for (const Case& c : {Case{4000, 3000, 800, 800, 600}, Case{3000, 2000, 1000, 1000, 667},
                        Case{2000, 3000, 1000, 667, 1000}, Case{1000, 1, 10, 10, 1}}) {
    const Image out = edit::render(flat(90, c.width, c.height, 1), std::nullopt, c.size);
    EXPECT_EQ(out.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(out.height, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(out.channels, 1u);
  }
}

TEST(Edit, RenderAppliesTheLookAfterFitting) {
  const Image big = flat(50, 400, 300, 1);
  // Fitting 400 × 300 to 80 gives 80 × 60; the look then gives three channels at 71, the same as a
  // flat 50 of any size.
  const Image out = edit::render(big, "auto", 80);
  EXPECT_EQ(out.width, 80u);
  EXPECT_EQ(out.height, 60u);
  EXPECT_EQ(out.channels, 3u);
  EXPECT_EQ(out.pixels, flat(71, 80, 60).pixels);
}

struct ChangeCase {
  std::string name;
  Image input;
  std::string look;
  bool changes;
};

TEST(Edit, ChangesAnswersAroundTwoLevels) {
  // The S-curve brightens flat 140 to 142 and flat 131 to 132; brighter results are kept as they are.
  ASSERT_EQ(edit::apply(flat(140), "auto").pixels, flat(142).pixels);
  ASSERT_EQ(edit::apply(flat(131), "auto").pixels, flat(132).pixels);
  // With the outputs fixed above, a mean difference of exactly 2 counts as a change and one of 1
  // does not; grey input counts because its 50 becomes 71, and bw on an image already grey does
  // not.
  const std::vector<ChangeCase> cases = {
      {"mean difference exactly 2.0", flat(140), "auto", true},
      {"mean difference 1.0", flat(131), "auto", false},
      {"a look that changes nothing", flat(120), "auto", false},
      {"bw on a grey image", flat(100), "bw", false},
      {"bw on a colourful image", colourful(), "bw", true},
      {"not a look", colourful(), "none", false},
      {"display name is not a look", flat(50), "Auto", false},
      {"empty text", flat(50), "", false},
      {"grey input changed by auto", flat(50, 4, 4, 1), "auto", true},
  };
  for (const ChangeCase& c : cases) EXPECT_EQ(edit::changes(c.input, c.look), c.changes) << c.name;
}

}  // namespace
