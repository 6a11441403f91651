/*
 * Draws one line of text into a grey coverage mask with FreeType and the embedded font. text_mask
 * scales the font so its ascender-to-descender span is px pixels, walks the code points with a pen
 * position, adding kerning and each glyph's advance, then sizes the mask from the final pen and
 * the span and has draw_glyph rasterize each placed glyph into it. The library and face are held
 * by unique_ptr deleters, so each early return frees them.
 */
#include "gallery.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H
#include FT_BITMAP_H
#include FT_TRUETYPE_TABLES_H

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace gallery {
namespace {

struct LibraryCloser {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceCloser {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using LibraryHandle = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryCloser>;
using FaceHandle = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceCloser>;

// The font's typographic ascender and descender in font units.
struct VerticalMetrics {
  float ascender;
  float descender;
};

VerticalMetrics vertical_metrics(FT_Face face) {
  auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // The OS/2 table's typographic values are used when the table is there and its version is not
  // 0xFFFF; otherwise the face's own ascender and descender.
  if (os2 != nullptr && os2->version != 0xFFFF)
    return {static_cast<float>(os2->sTypoAscender), static_cast<float>(os2->sTypoDescender)};
  return {static_cast<float>(face->ascender), static_cast<float>(face->descender)};
}

// The code points of the text; a malformed byte stands for U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  std::size_t i = 0;
  while (i < text.size()) {
    gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
    // -1 marks an invalid sequence and -2 one cut short by the end of the text; either becomes one
    // U+FFFD and only one byte is skipped, so "a\xFFb" gives a, U+FFFD, b.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      points.push_back(0xFFFD);
      ++i;
      continue;
    }
    points.push_back(c);
    i += static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
  }
  return points;
}

struct Placed {
  FT_UInt glyph;
  float x;
};

FT_Fixed to_fixed(double value) { return static_cast<FT_Fixed>(std::lround(value * 65536.0)); }

// Rasterizes one glyph, scaled by `scale` with its origin at (x, baseline), into the mask; each
// pixel keeps the larger coverage.
void draw_glyph(FT_Library library, FT_Face face, const Placed& placed, float scale, float baseline, TextMask& mask) {
  // Loaded unscaled and unhinted, so the outline is in font units and the matrix below is its only
  // scaling, matching the advances used in layout.
  if (FT_Load_Glyph(face, placed.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points == 0) return;
  FT_Outline& outline = face->glyph->outline;

  // Work in 26.6 pixels with y growing upwards from the mask's bottom edge, so that the bitmap's
  // top row is a mask row.
  FT_Matrix matrix{to_fixed(scale * 64.0), 0, 0, to_fixed(scale * 64.0)};
  FT_Outline_Transform(&outline, &matrix);
  double flipped_baseline = static_cast<double>(mask.height) - baseline;
  // Example: a mask 32 rows tall with baseline 24 puts the glyph origin 8 pixels above the bottom
  // edge.
  FT_Outline_Translate(&outline, static_cast<FT_Pos>(std::lround(placed.x * 64.0)),
                       static_cast<FT_Pos>(std::lround(flipped_baseline * 64.0)));

  FT_BBox box;
  if (FT_Outline_Get_BBox(&outline, &box) != 0) return;
  long left = static_cast<long>(std::floor(box.xMin / 64.0));
  long right = static_cast<long>(std::ceil(box.xMax / 64.0));
  long bottom = static_cast<long>(std::floor(box.yMin / 64.0));
  long top = static_cast<long>(std::ceil(box.yMax / 64.0));
  if (right <= left || top <= bottom) return;
  // Moving the pixel-aligned box's lower left corner to the origin makes the bitmap cover exactly
  // columns by rows.
  FT_Outline_Translate(&outline, -left * 64, -bottom * 64);

  auto columns = static_cast<unsigned>(right - left);
  auto rows = static_cast<unsigned>(top - bottom);
  std::vector<unsigned char> coverage(static_cast<std::size_t>(columns) * rows, 0);
  FT_Bitmap bitmap;
  FT_Bitmap_Init(&bitmap);
  bitmap.rows = rows;
  bitmap.width = columns;
  bitmap.pitch = static_cast<int>(columns);
  bitmap.buffer = coverage.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(library, &outline, &bitmap) != 0) return;

  // The bitmap's first row is its top, which lands on mask row height minus top: a top of 28 in a
  // 32-row mask lands on row 4; rows and columns outside the mask are clipped.
  long first_row = static_cast<long>(mask.height) - top;
  for (unsigned row = 0; row < rows; ++row) {
    long y = first_row + row;
    if (y < 0 || y >= static_cast<long>(mask.height)) continue;
    for (unsigned column = 0; column < columns; ++column) {
      long x = left + column;
      if (x < 0 || x >= static_cast<long>(mask.width)) continue;
      auto& pixel = mask.bytes[static_cast<std::size_t>(y) * mask.width + static_cast<std::size_t>(x)];
      pixel = std::max(pixel, coverage[static_cast<std::size_t>(row) * columns + column]);
    }
  }
}

}  // namespace

TextMask text_mask(std::string_view text, float px) {
  FT_Library raw_library = nullptr;
  FT_Face raw_face = nullptr;
  TextMask mask;
  // Any FreeType failure returns the empty mask, width and height 0, which is how text_mask never
  // fails.
  if (FT_Init_FreeType(&raw_library) != 0) return mask;
  LibraryHandle library(raw_library);
  if (FT_New_Memory_Face(raw_library, reinterpret_cast<const FT_Byte*>(font_ttf.data()),
                         static_cast<FT_Long>(font_ttf.size()), 0, &raw_face) != 0)
    return mask;
  FaceHandle face(raw_face);

  // All layout arithmetic in 32-bit floats, as the mask sizes depend on its rounding.
  auto metrics = vertical_metrics(raw_face);
  // Example: ascender 800 and descender -200 with px 30 give scale 0.03 and a baseline 24 pixels
  // below the top.
  float scale = px / (metrics.ascender - metrics.descender);
  float baseline = scale * metrics.ascender;
  float pen = 0.0f;
  std::vector<Placed> placed;
  FT_UInt previous = 0;
  for (char32_t c : code_points(text)) {
    FT_UInt glyph = FT_Get_Char_Index(raw_face, c);
    // The first glyph gets no kerning; later ones are kerned against the glyph before, in font
    // units times scale.
    if (!placed.empty() && FT_HAS_KERNING(raw_face)) {
      FT_Vector kern{0, 0};
      if (FT_Get_Kerning(raw_face, previous, glyph, FT_KERNING_UNSCALED, &kern) == 0)
        pen += scale * static_cast<float>(kern.x);
    }
    placed.push_back({glyph, pen});
    float advance = 0.0f;
    // A glyph that will not load advances the pen by nothing.
    if (FT_Load_Glyph(raw_face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
      advance = static_cast<float>(raw_face->glyph->metrics.horiAdvance);
    pen += scale * advance;
    previous = glyph;
  }

  float ascent = scale * metrics.ascender;
  float descent = scale * metrics.descender;
  float extent = ascent - descent;
  // With the example above the extent is 30, so the mask is ceil(30) + 2 = 32 rows; empty text
  // still gives a mask 3 pixels wide.
  mask.width = static_cast<std::uint32_t>(std::max(std::ceil(pen), 1.0f)) + 2;
  mask.height = static_cast<std::uint32_t>(std::max(std::ceil(extent), 1.0f)) + 2;
  mask.bytes.assign(static_cast<std::size_t>(mask.width) * mask.height, 0);
  for (const auto& glyph : placed) draw_glyph(raw_library, raw_face, glyph, scale, baseline, mask);
  return mask;
}

}  // namespace gallery
