#include "gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using gallery::text_mask;
using gallery::TextMask;

std::uint8_t at(const TextMask& mask, std::uint32_t x, std::uint32_t y) {
  return mask.bytes[std::size_t(y) * mask.width + x];
}

bool row_blank(const TextMask& mask, std::uint32_t y) {
  for (std::uint32_t x = 0; x < mask.width; ++x)
    if (at(mask, x, y) != 0) return false;
  return true;
}

bool column_blank(const TextMask& mask, std::uint32_t x) {
  for (std::uint32_t y = 0; y < mask.height; ++y)
    if (at(mask, x, y) != 0) return false;
  return true;
}

// At 1200 px one font unit is one pixel, so a text's pen advance is a whole number.
std::uint32_t advance_at_1200(std::string_view text) { return text_mask(text, 1200).width - 2; }

TEST(TextMask, EmbedsTheWatermarkFontWithItsLicence) {
  EXPECT_EQ(gallery::font_ttf.size(), 104316u);
  EXPECT_EQ(gallery::font_ttf.substr(0, 4), std::string_view("\0\1\0\0", 4));
  EXPECT_NE(gallery::font_licence.find("SIL Open Font License"), std::string_view::npos);
}

TEST(TextMask, EmptyTextIsThreePixelsWideAndAsHighAsTheFontPlusTwo) {
  struct Case {
    float px;
    std::uint32_t height;
  };
  // px 20 gives 23: 16.666668 + 3.3333335 rounds to 20.000002 in 32-bit floats.
  for (auto [px, height] : {Case{18, 20}, Case{20, 23}, Case{97, 99}, Case{1200, 1202}}) {
    auto mask = text_mask("", px);
    EXPECT_EQ(mask.width, 3u) << px;
    EXPECT_EQ(mask.height, height) << px;
    ASSERT_EQ(mask.bytes.size(), std::size_t(mask.width) * mask.height);
    EXPECT_TRUE(std::all_of(mask.bytes.begin(), mask.bytes.end(), [](auto b) { return b == 0; })) << px;
  }
}

TEST(TextMask, OneCharacterIsTheCeilingOfItsScaledAdvancePlusTwo) {
  for (std::string_view c : {"7", "1", "W", "i"}) {
    auto units = advance_at_1200(c);
    ASSERT_GT(units, 0u) << c;
    for (float px : {18.0f, 97.0f, 620.0f}) {
      float scale = px / 1200.0f;
      auto expected = std::uint32_t(std::ceil(scale * float(units))) + 2;
      EXPECT_EQ(text_mask(c, px).width, expected) << c << " at " << px;
    }
  }
}

TEST(TextMask, GlyphsFollowEachOtherWithoutKerning) {
  // "AV" and "To" are kerned pairs in the font's positioning tables, which are not applied.
  for (auto [pair, first, second] : {std::tuple{"AV", "A", "V"}, {"To", "T", "o"}, {"73", "7", "3"}})
    EXPECT_EQ(advance_at_1200(pair), advance_at_1200(first) + advance_at_1200(second)) << pair;
}

TEST(TextMask, DigitsSitBetweenTheAscenderLineAndTheBaselineWithASpareBorder) {
  // Flat-bottomed digits: round ones dip a little below the baseline.
  auto mask = text_mask("17", 620);
  float baseline = 620.0f / 1200.0f * 1000.0f;  // about 516.7
  EXPECT_TRUE(row_blank(mask, 0));
  EXPECT_TRUE(row_blank(mask, mask.height - 1));
  EXPECT_TRUE(column_blank(mask, 0));
  EXPECT_TRUE(column_blank(mask, mask.width - 1));
  // Digits stand on the baseline and reach up to about the cap height, 70 % of the ascender.
  std::uint32_t top = mask.height, bottom = 0;
  for (std::uint32_t y = 0; y < mask.height; ++y)
    if (!row_blank(mask, y)) {
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  EXPECT_NEAR(double(bottom), baseline, 1.0);
  EXPECT_GT(top, 100u);
  EXPECT_LT(top, 250u);
  // Solid strokes are full ink, their edges partial.
  auto full = std::count(mask.bytes.begin(), mask.bytes.end(), 255);
  auto partial = std::count_if(mask.bytes.begin(), mask.bytes.end(), [](auto b) { return b > 0 && b < 255; });
  EXPECT_GT(full, 10000);
  EXPECT_GT(partial, 100);
}

TEST(TextMask, SpacesHaveAnAdvanceButNoInk) {
  auto mask = text_mask("   ", 97);
  EXPECT_GT(mask.width, 3u);
  EXPECT_TRUE(std::all_of(mask.bytes.begin(), mask.bytes.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(advance_at_1200("AB   "), advance_at_1200("AB") + advance_at_1200("   "));
}

TEST(TextMask, CharactersTheFontLacksAndBrokenUtf8StillTakeRoom) {
  auto missing = text_mask("\u4e00", 97);
  EXPECT_GT(missing.width, 3u);
  auto broken = text_mask(
      "A\xff"
      "B",
      97);
  EXPECT_GT(broken.width, text_mask("AB", 97).width);
}

TEST(TextMask, AccentedCapitalsDrawAboveTheCapHeight) {
  auto plain = text_mask("E", 120);
  auto accented = text_mask("\u00c8", 120);
  auto first_inked_row = [](const TextMask& mask) {
    for (std::uint32_t y = 0; y < mask.height; ++y)
      if (!row_blank(mask, y)) return y;
    return mask.height;
  };
  EXPECT_LT(first_inked_row(accented), first_inked_row(plain));
}

// A dot below and a caron that overhangs its advance both reach past the spare border: the ink up
// to the mask's last column and row is drawn as it would be in a larger mask, the rest is cut, and
// nothing is written outside the mask.
TEST(TextMask, InkReachingTheLastColumnAndRowIsDrawnUpToTheEdge) {
  const TextMask mask = text_mask("\u1ea0\u010f", 97);
  ASSERT_EQ(mask.bytes.size(), std::size_t(mask.width) * mask.height);
  EXPECT_FALSE(column_blank(mask, mask.width - 1));
  EXPECT_FALSE(row_blank(mask, mask.height - 1));
  // A space after them leaves the glyphs where they were, in a wider mask.
  const TextMask wider = text_mask("\u1ea0\u010f ", 97);
  ASSERT_EQ(wider.height, mask.height);
  ASSERT_GT(wider.width, mask.width);
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    for (std::uint32_t x = 0; x < mask.width; ++x) differing += at(mask, x, y) != at(wider, x, y);
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_FALSE(column_blank(wider, mask.width)) << "the caron goes on beyond the narrower mask";
}

}  // namespace
