#pragma once
// Gallery images: the text drawing that watermarks rest on.

#include <cstdint>
#include <string_view>
#include <vector>

namespace gallery {

// The watermark font, Barlow Condensed Bold (a TrueType file), and its SIL Open Font License,
// both embedded at build time.
extern const std::string_view font_ttf;
extern const std::string_view font_licence;

// One line of text as grey coverage: one byte per pixel, row by row from the top left, 0 for no
// ink and 255 for full ink.
struct TextMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// The text drawn with the embedded font, its ascender line at the top edge and `px` pixels from
// ascender to descender, with one spare pixel on every side for overhanging outlines. Never fails.
TextMask text_mask(std::string_view text, float px);

}  // namespace gallery
