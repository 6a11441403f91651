/*
 * Generates seeded synthetic photos of race numbers, registrations and signs on plates, bibs and
 * bands, together with the numbers they should yield, and writes them as JPEG and JSON pairs.
 * random_plate_photo draws every choice from one seeded Dice into a PlatePhotoSpec.
 * render_plate_photo crops a background and paints blank panels; it renders each text with
 * FreeType into an RGBA patch, warps the patch into the photo through a homography, then blurs and
 * adds noise. write_plate_set builds all specs first, then renders and writes them on several
 * threads. The FreeType library and the decoded-background cache are process-wide statics, each
 * behind its own mutex.
 */
#include "fixtures_plates.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <utility>

namespace fixtures {
namespace {

// ---- seeded choices -----------------------------------------------------------

// The engine's raw output is fixed by the standard; the distributions are not, so they are ours.
class Dice {
 public:
  // Every value comes from the engine's 32-bit outputs through unit(), so a seed gives the same
  // sequence everywhere. Each call consumes draws, so adding, removing or reordering a call
  // changes every later choice for that seed.
  explicit Dice(std::uint32_t seed) : engine_(seed) {}
  // Divides by 2^32, so the result lies in [0, 1) and never reaches 1.
  double unit() { return double(engine_()) / 4294967296.0; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // Floors unit × (hi − lo + 1): integer(1, 9) returns 9 only when unit is at least 8/9.
  int integer(int lo, int hi) { return lo + int(unit() * double(hi - lo + 1)); }  // both ends included
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // The index floor(unit × size) stays below size; items must not be empty.
    return items[std::size_t(unit() * double(items.size()))];
  }
  double normal() {
    // Box–Muller: one standard normal value from two uniforms. u1 is kept above zero so the log
    // stays finite.
    const double u1 = std::max(unit(), 1e-12), u2 = unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::mt19937 engine_;
};

// ---- text ---------------------------------------------------------------------

// Coverage of a text line, 0..255, trimmed to its ink.
struct Mask {
  // Row-major coverage bytes, width × height of them.
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> cover;
  // Anything outside the mask reads as no ink, so callers may sample past its edges.
  std::uint8_t at(std::int64_t x, std::int64_t y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return cover[std::size_t(y) * width + std::size_t(x)];
  }
};

// Owns a FreeType library handle for as long as the object lives.
struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() { FT_Init_FreeType(&lib); }
  ~FtLibrary() { FT_Done_FreeType(lib); }
};

// Releases the face only if FT_New_Face set one.
struct FtFace {
  FT_Face face = nullptr;
  ~FtFace() {
    if (face) FT_Done_Face(face);
  }
};

// One line of text whose digits are about digit_height pixels high (sized by its digits, not its em box).
Result<Mask> render_line(const std::filesystem::path& font, std::string_view text, std::uint32_t digit_height) {
  static std::mutex ft_mutex;  // FreeType's library object is not shared between threads
  std::lock_guard lock(ft_mutex);
  // Created on the first call, under the lock, and shared by every later call. A digit height of
  // 73 asks for a 100-pixel em, with 4 as the minimum.
  static FtLibrary library;
  FtFace face;
  // If the font cannot be opened, an error is returned; the face is closed when this call ends.
  if (!library.lib || FT_New_Face(library.lib, font.c_str(), 0, &face.face) != 0)
    return fail(error::Error::message("cannot open font " + font.string()));
  // Digits are about 0.73 em high in the fonts used.
  FT_Set_Pixel_Sizes(face.face, 0, std::max<FT_UInt>(4, FT_UInt(std::lround(digit_height / 0.73))));

  struct Glyph {
    int left, top;
    std::uint32_t w, h;
    std::vector<std::uint8_t> bits;
    long pen;
  };
  std::vector<Glyph> glyphs;
  long pen = 0;
  int ascent = 0, descent = 0;
  for (unsigned char c : text) {
    // Characters the font cannot load are skipped, and the pen does not advance for them.
    if (FT_Load_Char(face.face, c, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face.face->glyph;
    Glyph out{g->bitmap_left, g->bitmap_top, g->bitmap.width, g->bitmap.rows, {}, pen};
    for (std::uint32_t y = 0; y < out.h; ++y)
      for (std::uint32_t x = 0; x < out.w; ++x) out.bits.push_back(g->bitmap.buffer[y * g->bitmap.pitch + x]);
    // Ascent is the highest bitmap top above the baseline and descent the deepest bottom below it,
    // over all glyphs.
    ascent = std::max(ascent, out.top);
    descent = std::max(descent, int(out.h) - out.top);
    // Advances are in 26.6 fixed point, so shifting by 6 drops the fraction: 2560 becomes 40
    // pixels.
    pen += g->advance.x >> 6;
    glyphs.push_back(std::move(out));
  }
  // Starting at 0 and 1 keeps the pen origin inside the box and the width at least 1, even with no
  // glyphs.
  long min_x = 0, max_x = 1;
  for (const auto& g : glyphs) {
    min_x = std::min(min_x, g.pen + g.left);
    max_x = std::max(max_x, g.pen + g.left + long(g.w));
  }
  // The height is ascent + descent, at least 1, and a glyph's row 0 lands at mask row ascent −
  // top.
  Mask mask{std::uint32_t(max_x - min_x), std::uint32_t(std::max(ascent + descent, 1)), {}};
  mask.cover.assign(std::size_t(mask.width) * mask.height, 0);
  for (const auto& g : glyphs) {
    for (std::uint32_t y = 0; y < g.h; ++y) {
      for (std::uint32_t x = 0; x < g.w; ++x) {
        const std::size_t mx = std::size_t(g.pen + g.left + long(x) - min_x);
        const std::size_t my = std::size_t(ascent - g.top + int(y));
        auto& cell = mask.cover[my * mask.width + mx];
        // Taking the maximum keeps overlapping glyphs from adding up past full coverage.
        cell = std::max(cell, g.bits[y * g.w + x]);
      }
    }
  }
  return mask;
}

// ---- carriers -------------------------------------------------------------------

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::array<float, 4>> px;  // straight (not premultiplied) colour and alpha 0..1
  // Unchecked: x and y must lie inside the patch.
  std::array<float, 4>& at(std::uint32_t x, std::uint32_t y) { return px[std::size_t(y) * width + x]; }
};

// Blends ink over the patch colour by mask coverage and leaves alpha as it is, so ink shows only
// where the patch is already opaque. Mask pixels beyond the patch are dropped.
void paint_mask(Rgba& patch, const Mask& mask, std::int64_t ox, std::int64_t oy, Rgb ink) {
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      const std::int64_t px = ox + x, py = oy + y;
      if (px < 0 || py < 0 || px >= patch.width || py >= patch.height) continue;
      const float a = mask.at(x, y) / 255.0f;
      auto& p = patch.at(std::uint32_t(px), std::uint32_t(py));
      p[0] = p[0] * (1 - a) + ink.r * a;
      p[1] = p[1] * (1 - a) + ink.g * a;
      p[2] = p[2] * (1 - a) + ink.b * a;
    }
  }
}

// Tests the pixel centre against a rectangle with corners of radius r. The centre is clamped into
// the rectangle shrunk by r and must lie within r of the clamped point. With r = 6, pixel (0, 0)
// has centre (0.5, 0.5), about 7.8 from (6, 6), so it is outside; with r = 0 every pixel is
// inside.
bool inside_rounded(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, float r) {
  const float fx = x + 0.5f, fy = y + 0.5f;
  const float cx = std::clamp(fx, r, float(w) - r), cy = std::clamp(fy, r, float(h) - r);
  return (fx - cx) * (fx - cx) + (fy - cy) * (fy - cy) <= r * r;
}

// A line of small text centred on the patch with its top at `top`.
void paint_small_line(Rgba& patch, const std::optional<Mask>& line, std::int64_t top, Rgb ink) {
  // Centres by halving the width difference. A line wider than the patch starts at a negative x
  // and is clipped by paint_mask.
  if (line) paint_mask(patch, *line, (std::int64_t(patch.width) - line->width) / 2, top, ink);
}

// A sponsor line's mask; none for an empty text.
Result<std::optional<Mask>> small_line(const std::filesystem::path& font, std::string_view text,
                                       std::uint32_t text_px) {
  // Empty text means no line and no height, not an error.
  if (text.empty()) return std::nullopt;
  auto line = render_line(font, text, text_px);
  if (!line) return fail(line.error());
  return std::optional(std::move(*line));
}

// Lays the carrier out from the top: bib strip, padding, sponsor above, number, gap and sponsor
// below, then padding. Sizes are measured from the rendered number's height, the rounded shape is
// filled, and the texts are painted over it.
Result<Rgba> carrier_patch(const DrawnText& t, std::uint32_t digit_px) {
  auto line = render_line(t.font, t.text, digit_px);
  if (!line) return fail(line.error());
  const float th = float(line->height);
  const bool band = t.carrier == Carrier::Band;
  const bool bib = t.carrier == Carrier::Bib;
  // Rims are multiples of the number's height: rim 0.5 on a 60-pixel line pads 30 pixels on each
  // side.
  const auto pad_x = std::uint32_t(th * float(t.rim));
  const auto pad_y = std::uint32_t(th * float(t.rim_y));
  // Only bibs carry a coloured strip across the top, 0.42 of the number's height.
  const auto strip_h = bib ? std::uint32_t(th * 0.42f) : 0u;
  // Sponsor lines: a third of the digits' height, with a gap of an eighth between them and the number.
  const auto sponsor_px = std::max<std::uint32_t>(4, digit_px / 3);
  // digit_px 60 gives sponsor_px 20 and sponsor_h 27 + 7 = 34, the line's em height plus the gap.
  const auto sponsor_h = std::uint32_t(float(sponsor_px) / 0.73f) + digit_px / 8;
  auto above = small_line(t.font, t.sponsor_above, sponsor_px);
  if (!above) return fail(above.error());
  auto below = small_line(t.font, t.sponsor_below, sponsor_px);
  if (!below) return fail(below.error());
  const auto above_h = *above ? sponsor_h : 0u;
  const auto below_h = *below ? sponsor_h : 0u;
  // A sponsor line fits its carrier with half a letter's height to spare on each side.
  std::uint32_t sponsor_w = 0;
  for (const auto* s : {&*above, &*below})
    if (*s) sponsor_w = std::max(sponsor_w, (*s)->width + sponsor_px);
  Rgba patch;
  patch.height = line->height + 2 * pad_y + strip_h + above_h + below_h;
  // The width is the largest of the padded number, the padded sponsor line and min_aspect ×
  // height, so a single digit still makes a plate wider than it is high.
  patch.width = std::max({line->width + 2 * pad_x, sponsor_w, std::uint32_t(std::ceil(t.min_aspect * patch.height))});
  // Corners round at 12 % of the shorter side; bands keep square corners.
  const float radius = band ? 0.0f : std::min(patch.width, patch.height) * 0.12f;
  // Pixels outside the shape stay fully transparent, and place skips them.
  patch.px.assign(std::size_t(patch.width) * patch.height, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < patch.height; ++y) {
    for (std::uint32_t x = 0; x < patch.width; ++x) {
      if (!inside_rounded(x, y, patch.width, patch.height, radius)) continue;
      // Rows in the strip take the strip colour; all others take the paper colour.
      const Rgb c = y < strip_h ? t.strip : t.paper;
      patch.at(x, y) = {float(c.r), float(c.g), float(c.b), 1.0f};
    }
  }
  if (bib && !t.caption.empty()) {
    // Caption letters are 55 % of the strip's height, at least 4 pixels, centred in the strip in
    // near-white.
    auto caption = render_line(t.font, t.caption, std::max<std::uint32_t>(4, strip_h * 55 / 100));
    if (!caption) return fail(caption.error());
    paint_mask(patch, *caption, (std::int64_t(patch.width) - caption->width) / 2,
               (std::int64_t(strip_h) - caption->height) / 2, Rgb{250, 250, 250});
  }
  const std::int64_t number_top = strip_h + pad_y + above_h;
  paint_small_line(patch, *above, strip_h + pad_y, t.ink);
  // The lower sponsor line sits an eighth of the digit size below the number, the same gap
  // sponsor_h leaves above it.
  paint_small_line(patch, *below, number_top + line->height + digit_px / 8, t.ink);
  paint_mask(patch, *line, (std::int64_t(patch.width) - line->width) / 2, number_top, t.ink);
  return patch;
}

// ---- placing with perspective -------------------------------------------------------

using Mat3 = std::array<double, 9>;

// The projective map taking the four source corners to the four destination corners.
Mat3 homography(const std::array<std::array<double, 2>, 4>& src, const std::array<std::array<double, 2>, 4>& dst) {
  // Solves for the eight unknowns of the 3 × 3 map, with its last entry fixed at 1. Each corner
  // pair gives two linear rows from u = (h0x + h1y + h2)/(h6x + h7y + 1) and the same for v, with
  // the right-hand side in column 8.
  double a[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const double x = src[i][0], y = src[i][1], u = dst[i][0], v = dst[i][1];
    double r1[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
    double r2[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
    std::copy(r1, r1 + 9, a[2 * i]);
    std::copy(r2, r2 + 9, a[2 * i + 1]);
  }
  // Gauss–Jordan elimination with partial pivoting clears each column above and below its pivot,
  // leaving a diagonal system.
  for (int c = 0; c < 8; ++c) {
    int best = c;
    for (int r = c + 1; r < 8; ++r)
      if (std::abs(a[r][c]) > std::abs(a[best][c])) best = r;
    std::swap(a[c], a[best]);
    for (int r = 0; r < 8; ++r) {
      if (r == c || a[c][c] == 0) continue;
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 9; ++k) a[r][k] -= f * a[c][k];
    }
  }
  Mat3 h{};
  // Reads each unknown as the right-hand side over its pivot; a zero pivot yields 0 for that
  // entry.
  for (int i = 0; i < 8; ++i) h[i] = a[i][i] != 0 ? a[i][8] / a[i][i] : 0;
  h[8] = 1;
  return h;
}

// The adjugate over the determinant, row-major; a singular matrix gives all zeros.
Mat3 inverse(const Mat3& m) {
  const double det =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double d = det != 0 ? 1.0 / det : 0;
  return {(m[4] * m[8] - m[5] * m[7]) * d, (m[2] * m[7] - m[1] * m[8]) * d, (m[1] * m[5] - m[2] * m[4]) * d,
          (m[5] * m[6] - m[3] * m[8]) * d, (m[0] * m[8] - m[2] * m[6]) * d, (m[2] * m[3] - m[0] * m[5]) * d,
          (m[3] * m[7] - m[4] * m[6]) * d, (m[1] * m[6] - m[0] * m[7]) * d, (m[0] * m[4] - m[1] * m[3]) * d};
}

// Pixel centres sit at .5, so (0.5, 0.5) reads pixel (0, 0) exactly. Colours are weighted by alpha
// and then divided back, so transparent neighbours do not darken an edge. Taps outside the patch
// count as transparent, which fades alpha across the border pixel.
std::array<float, 4> sample_bilinear(const Rgba& p, double x, double y) {
  const double fx = x - 0.5, fy = y - 0.5;
  const auto x0 = std::int64_t(std::floor(fx)), y0 = std::int64_t(std::floor(fy));
  const float ax = float(fx - double(x0)), ay = float(fy - double(y0));
  std::array<float, 4> out{};
  float alpha = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const std::int64_t sx = x0 + dx, sy = y0 + dy;
      if (sx < 0 || sy < 0 || sx >= p.width || sy >= p.height) continue;
      const float w = (dx ? ax : 1 - ax) * (dy ? ay : 1 - ay);
      const auto& s = p.px[std::size_t(sy) * p.width + std::size_t(sx)];
      for (int c = 0; c < 3; ++c) out[c] += s[c] * s[3] * w;
      alpha += s[3] * w;
    }
  }
  if (alpha > 0)
    for (int c = 0; c < 3; ++c) out[c] /= alpha;
  out[3] = alpha;
  return out;
}

void place(image::Image& photo, const Rgba& patch, const DrawnText& t) {
  const double w = patch.width, h = patch.height;
  // The centre is given as fractions of the photo: 0.45 on a 960-wide photo is x 432.
  const double cx = t.cx * photo.width, cy = t.cy * photo.height;
  const double angle = t.angle_degrees * std::numbers::pi / 180.0;
  // Perspective: the left edge grows and the right edge shrinks (or the other way round).
  const double left = 1 + t.perspective, right = 1 - t.perspective;
  // Corners about the patch centre, clockwise from top left. Perspective 0.2 makes the left edge
  // 1.2 and the right edge 0.8 times the height.
  const std::array<std::array<double, 2>, 4> local = {
      {{-w / 2, -h / 2 * left}, {w / 2, -h / 2 * right}, {w / 2, h / 2 * right}, {-w / 2, h / 2 * left}}};
  std::array<std::array<double, 2>, 4> dst{};
  for (int i = 0; i < 4; ++i) {
    // Rotates by angle, which turns clockwise on screen because y grows downward.
    dst[i] = {cx + local[i][0] * std::cos(angle) - local[i][1] * std::sin(angle),
              cy + local[i][0] * std::sin(angle) + local[i][1] * std::cos(angle)};
  }
  const std::array<std::array<double, 2>, 4> src = {{{0, 0}, {w, 0}, {w, h}, {0, h}}};
  // Maps photo pixels back into the patch, so each covered photo pixel is sampled exactly once and
  // the warp leaves no holes.
  const Mat3 back = inverse(homography(src, dst));

  double min_x = 1e18, max_x = -1e18, min_y = 1e18, max_y = -1e18;
  for (const auto& d : dst) {
    min_x = std::min(min_x, d[0]);
    max_x = std::max(max_x, d[0]);
    min_y = std::min(min_y, d[1]);
    max_y = std::max(max_y, d[1]);
  }
  // The bounding box of the warped corners, widened by a pixel for the bilinear fringe and clipped
  // to the photo.
  const auto x0 = std::int64_t(std::max(0.0, std::floor(min_x) - 1));
  const auto y0 = std::int64_t(std::max(0.0, std::floor(min_y) - 1));
  const auto x1 = std::int64_t(std::min(double(photo.width), std::ceil(max_x) + 1));
  const auto y1 = std::int64_t(std::min(double(photo.height), std::ceil(max_y) + 1));
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // The projective divide by z gives the patch coordinate.
      const double z = back[6] * px + back[7] * py + back[8];
      const double sx = (back[0] * px + back[1] * py + back[2]) / z;
      const double sy = (back[3] * px + back[4] * py + back[5]) / z;
      const auto s = sample_bilinear(patch, sx, sy);
      if (s[3] <= 0) continue;
      std::uint8_t* d = photo.pixels.data() + std::size_t(y) * photo.stride() + std::size_t(x) * 3;
      // A straight-alpha over blend, rounded and clamped to a byte.
      for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(std::clamp(d[c] * (1 - s[3]) + s[c] * s[3] + 0.5f, 0.0f, 255.0f));
    }
  }
}

// ---- the photograph and its finish -------------------------------------------------

// Decoded backgrounds are kept: a set uses each of them many times.
Result<std::shared_ptr<const image::Image>> background(const std::filesystem::path& path) {
  // The lock is held while decoding, so two threads asking for the same new path decode it once,
  // and decodes of different paths run one at a time. Failed decodes are not cached and are tried
  // again on the next call.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<const image::Image>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto decoded = image::decode_file(path);
  if (!decoded) return fail(decoded.error());
  // Stored as 8-bit RGB, matching the three bytes per pixel the rest of this code indexes.
  auto rgb = std::make_shared<const image::Image>(image::to_rgb8(*decoded));
  cache.emplace(path, rgb);
  return rgb;
}

// Takes the largest crop of the output's aspect that the share allows, then scales it to the exact
// output size. A 4000 × 3000 background at share 0.8 for a 1200 × 800 photo crops 3200 × 2133. A
// crop taller than the background is cut to its height and narrowed to keep the aspect.
image::Image crop_resized(const image::Image& bg, const PlatePhotoSpec& spec) {
  const double aspect = double(spec.height) / spec.width;
  double cw = std::clamp(spec.crop_share, 0.05, 1.0) * bg.width;
  double ch = cw * aspect;
  if (ch > bg.height) {
    ch = bg.height;
    cw = ch / aspect;
  }
  const auto w = std::max<std::uint32_t>(1, std::uint32_t(cw)), h = std::max<std::uint32_t>(1, std::uint32_t(ch));
  // crop_x and crop_y place the crop within the spare room: 0 at the left or top edge, 1 at the
  // right or bottom.
  const auto x0 = std::uint32_t(std::clamp(spec.crop_x, 0.0, 1.0) * (bg.width - w));
  const auto y0 = std::uint32_t(std::clamp(spec.crop_y, 0.0, 1.0) * (bg.height - h));
  image::Image crop{w, h, 3, {}};
  crop.pixels.resize(crop.stride() * h);
  for (std::uint32_t y = 0; y < h; ++y)
    std::copy_n(bg.pixels.data() + std::size_t(y0 + y) * bg.stride() + std::size_t(x0) * 3, crop.stride(),
                crop.pixels.data() + std::size_t(y) * crop.stride());
  return image::resize_exact(crop, spec.width, spec.height);
}

// Each sample sums its taps in kernel order, whichever way the loops run, so a photo is the same
// to the bit at every speed; a row at a time keeps a camera-sized photo quick to blur.
void gaussian_blur(image::Image& img, double sigma) {
  // A sigma of 0.05 or less leaves the image untouched.
  if (sigma <= 0.05) return;
  // Three sigmas on each side: sigma 1 gives radius 3 and seven taps, normalised to sum to 1.
  const int radius = int(std::ceil(sigma * 3));
  std::vector<float> kernel;
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    kernel.push_back(float(std::exp(-(i * i) / (2 * sigma * sigma))));
    sum += kernel.back();
  }
  for (auto& k : kernel) k /= sum;
  const std::int64_t w = img.width, h = img.height, row = w * 3;
  // acc holds one blurred row, and padded holds one source row with its edge repeats.
  std::vector<float> acc(static_cast<std::size_t>(row)), padded(static_cast<std::size_t>((w + 2 * radius) * 3));
  const auto store = [&](std::uint8_t* out) {
    // Rounds and clamps each sum to a byte, so the horizontal result is stored as bytes before the
    // vertical pass reads it.
    for (std::int64_t j = 0; j < row; ++j) out[j] = std::uint8_t(std::clamp(acc[std::size_t(j)] + 0.5f, 0.0f, 255.0f));
  };
  // Across: each row with its edge pixels repeated `radius` times on both sides.
  for (std::int64_t y = 0; y < h; ++y) {
    std::uint8_t* line = img.pixels.data() + std::size_t(y * row);
    // padded is filled from the row before store overwrites it, so every tap reads unblurred
    // values.
    for (std::int64_t x = -radius; x < w + radius; ++x)
      for (int c = 0; c < 3; ++c)
        padded[std::size_t((x + radius) * 3 + c)] = line[std::clamp<std::int64_t>(x, 0, w - 1) * 3 + c];
    std::ranges::fill(acc, 0.0f);
    for (int i = 0; i <= 2 * radius; ++i) {
      const float k = kernel[std::size_t(i)];
      const float* in = padded.data() + i * 3;
      for (std::int64_t j = 0; j < row; ++j) acc[std::size_t(j)] += k * in[j];
    }
    store(line);
  }
  // Down: each row from the rows above and below it, the first and last repeated.
  const image::Image src = img;
  // Reads from the copy taken after the horizontal pass, so rows already rewritten in this pass
  // never feed later rows.
  for (std::int64_t y = 0; y < h; ++y) {
    std::ranges::fill(acc, 0.0f);
    for (int i = -radius; i <= radius; ++i) {
      const float k = kernel[std::size_t(i + radius)];
      // Rows past the top or bottom clamp to the first or last row.
      const std::uint8_t* in = src.pixels.data() + std::size_t(std::clamp<std::int64_t>(y + i, 0, h - 1) * row);
      for (std::int64_t j = 0; j < row; ++j) acc[std::size_t(j)] += k * float(in[j]);
    }
    store(img.pixels.data() + std::size_t(y * row));
  }
}

// Adds independent normal noise with the given sigma to every byte, rounded and clamped. The
// generator's seed depends only on the photo's seed, so a given spec always gets the same noise.
void add_noise(image::Image& img, double sigma, std::uint32_t seed) {
  if (sigma <= 0) return;
  Dice dice(seed ^ 0x9E3779B9u);
  for (auto& v : img.pixels) v = std::uint8_t(std::clamp(double(v) + dice.normal() * sigma + 0.5, 0.0, 255.0));
}

// ---- what a random photo holds ----------------------------------------------------------

std::vector<std::filesystem::path> backgrounds() {
  // Collects the .jpg files of the nature folder, plus one abstract image if it exists. A missing
  // folder yields no entries rather than an error.
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const std::filesystem::path nature = std::filesystem::path(kBackgroundRoot) / "nature";
  for (const auto& entry : std::filesystem::directory_iterator(nature, ec))
    if (entry.path().extension() == ".jpg") out.push_back(entry.path());
  const auto elephants = std::filesystem::path(kBackgroundRoot) / "abstract" / "Elephants.jpg";
  if (std::filesystem::exists(elephants, ec)) out.push_back(elephants);
  // Sorting makes a Dice index pick the same file whatever order the directory lists its entries
  // in.
  std::ranges::sort(out);
  return out;
}

std::vector<std::filesystem::path> number_fonts() {
  const std::filesystem::path dv(kDejaVuRoot), lb(kLiberationRoot);
  // Eight font paths, so one draw picks among eight, and reordering them changes which font each
  // seed gets.
  return {dv / "DejaVuSans-Bold.ttf",      dv / "DejaVuSansCondensed-Bold.ttf",
          dv / "DejaVuSansMono-Bold.ttf",  dv / "DejaVuSerif-Bold.ttf",
          lb / "LiberationSans-Bold.ttf",  lb / "LiberationMono-Bold.ttf",
          lb / "LiberationSerif-Bold.ttf", dv / "DejaVuSans.ttf"};
}

std::string digits(Dice& dice, int min_len, int max_len) {
  const int len = dice.integer(min_len, max_len);
  // The first digit is 1 to 9, so numbers never start with 0. The length is drawn first: length 3
  // is, say, "4" plus two more digits.
  std::string s = std::to_string(dice.integer(1, 9));
  while (int(s.size()) < len) s += char('0' + dice.integer(0, 9));
  return s;
}

std::string letters(Dice& dice, int count) {
  std::string s;
  while (int(s.size()) < count) s += char('A' + dice.integer(0, 25));
  return s;
}

// A race number that the event's rules accept without an entry list.
std::string race_number(PlateCategory category, Dice& dice) {
  // Only a running number can have four digits, so only running numbers are redrawn. "1987" and
  // "2015" are rejected, while "2100" and "1800" are kept.
  for (;;) {
    std::string n = category == PlateCategory::Running ? digits(dice, 1, 5) : digits(dice, 1, 3);
    const bool year = n.size() == 4 && (n.starts_with("19") || n.starts_with("20"));
    if (!year) return n;
  }
}

// (painted, normalised): "N123AB" or "D-ABCD" and the like.
std::pair<std::string, std::string> registration(Dice& dice) {
  // Half the time: "N" plus one to four digits and up to two letters, painted and expected alike.
  // Otherwise a prefix, a dash and letters, four after a one-letter prefix and three after a
  // two-letter one, expected without the dash: "HB-XYZ" becomes "HBXYZ".
  if (dice.chance(0.5)) {
    std::string n = "N" + digits(dice, 1, 4) + letters(dice, dice.integer(0, 2));
    return {n, n};
  }
  static const std::vector<std::string> prefixes = {"D", "F", "G", "I", "HB", "OE", "EC"};
  const std::string prefix = dice.pick(prefixes);
  const std::string tail = letters(dice, prefix.size() == 1 ? 4 : 3);
  return {prefix + "-" + tail, prefix + tail};
}

const std::vector<std::string> kSignWords = {"FINISH", "START", "PIT LANE", "PADDOCK", "PRESS", "EXIT", "PARKING"};
const std::vector<std::string> kCaptions = {"CITY RUN", "MARATHON", "TRAIL", "HALF MARATHON", "10 KM"};

struct Palette {
  Rgb paper, ink;
};

// Paper and ink pairs per carrier. Aviation, None and every category not named fall to the band
// palette.
Palette plate_palette(PlateCategory category, Dice& dice) {
  static const std::vector<Palette> moto = {{{245, 245, 240}, {15, 15, 15}},
                                            {{250, 215, 30}, {10, 10, 10}},
                                            {{20, 20, 20}, {245, 245, 245}},
                                            {{30, 60, 170}, {250, 250, 250}},
                                            {{240, 240, 235}, {200, 20, 20}}};
  static const std::vector<Palette> kart = {{{250, 220, 0}, {10, 10, 10}}, {{245, 245, 245}, {20, 20, 20}}};
  static const std::vector<Palette> bib = {{{250, 250, 248}, {10, 10, 10}}, {{250, 250, 248}, {20, 40, 160}}};
  static const std::vector<Palette> band = {
      {{235, 235, 235}, {20, 20, 20}}, {{250, 250, 250}, {30, 40, 120}}, {{210, 215, 220}, {15, 15, 15}}};
  switch (category) {
    case PlateCategory::Moto: return dice.pick(moto);
    case PlateCategory::Kart: return dice.pick(kart);
    case PlateCategory::Running: return dice.pick(bib);
    default: return dice.pick(band);
  }
}

// Draws font, palette, turn, perspective and rim in this order for every category, then the
// category's own values; this order is part of what each seed yields.
DrawnText drawn(PlateCategory category, std::string text, Dice& dice, double cx, double cy) {
  DrawnText t;
  t.text = std::move(text);
  t.font = dice.pick(number_fonts());
  const Palette palette = plate_palette(category, dice);
  t.paper = palette.paper;
  t.ink = palette.ink;
  t.cx = cx;
  t.cy = cy;
  t.angle_degrees = dice.between(-8, 8);
  t.perspective = dice.between(-0.2, 0.2);
  t.rim = dice.between(0.3, 1.1);
  switch (category) {
    case PlateCategory::Running:
      t.carrier = Carrier::Bib;
      // Bib digits are 5 to 11 % of the photo's height, and 60 % of bibs get a caption.
      t.text_height = dice.between(0.05, 0.11);
      if (dice.chance(0.6)) t.caption = dice.pick(kCaptions);
      t.strip = dice.pick(std::vector<Rgb>{{200, 30, 30}, {20, 90, 180}, {20, 140, 60}});
      break;
    case PlateCategory::Aviation:
    case PlateCategory::None:
      t.carrier = Carrier::Band;
      t.text_height = dice.between(0.05, 0.09);
      // Bands turn half as far, at most 4 degrees, with a wider rim and a fixed vertical rim of
      // 0.35.
      t.angle_degrees /= 2;
      t.rim = dice.between(0.8, 1.6);
      t.rim_y = 0.35;
      break;
    // Moto and kart numbers keep the default carrier, at 6 to 14 % of the height.
    default: t.text_height = dice.between(0.06, 0.14); break;
  }
  return t;
}

const std::vector<std::string> kSponsors = {"PANIFICIO ALBA", "BANCA DEL LAGO", "FERRAMENTA LORI", "OTTICA SOLE",
                                            "TRASPORTI NERI"};

// A number that fills its bright plate, or sits on a plate with a wide rim, or on a bib between two
// sponsor lines; always dark on bright, only slightly turned.
DrawnText tight_drawn(Dice& dice) {
  // Every pair is dark ink on bright paper.
  static const std::vector<Palette> bright = {{{245, 245, 240}, {15, 15, 15}},
                                              {{250, 215, 30}, {10, 10, 10}},
                                              {{240, 240, 235}, {200, 20, 20}},
                                              {{250, 250, 248}, {20, 40, 160}}};
  DrawnText t;
  t.text = digits(dice, 1, 3);
  t.font = dice.pick(number_fonts());
  const Palette palette = dice.pick(bright);
  t.paper = palette.paper;
  t.ink = palette.ink;
  t.cx = dice.between(0.3, 0.7);
  t.cy = dice.between(0.3, 0.7);
  t.text_height = dice.between(0.05, 0.16);
  t.angle_degrees = dice.between(-4, 4);
  t.perspective = dice.between(-0.08, 0.08);
  // Four layouts, each equally likely. Case 2 leaves a rim of one to 1.8 number-heights on each
  // side.
  switch (dice.integer(0, 3)) {
    case 0:  // the digits touch the edge of the plate
      t.rim = dice.between(0.0, 0.08);
      t.rim_y = dice.between(0.02, 0.1);
      break;
    case 1:  // the digits fill the plate within a narrow rim
      t.rim = dice.between(0.08, 0.3);
      t.rim_y = dice.between(0.1, 0.3);
      break;
    case 2:
      t.rim = dice.between(1.0, 1.8);
      t.rim_y = dice.between(0.5, 0.9);
      break;
    default:
      // A bib with a sponsor line above and below and a coloured strip, but no caption.
      t.carrier = Carrier::Bib;
      t.rim = dice.between(0.05, 0.4);
      t.rim_y = dice.between(0.05, 0.2);
      t.sponsor_above = dice.pick(kSponsors);
      t.sponsor_below = dice.pick(kSponsors);
      t.strip = dice.pick(std::vector<Rgb>{{200, 30, 30}, {20, 90, 180}, {20, 140, 60}});
      break;
  }
  // Plates and bibs are wider than high however few the digits.
  t.min_aspect = dice.between(1.25, 1.6);
  return t;
}

// Two to four competitors across a wide shot, each with a small plate or bib: digits 1.25 to 3.5 %
// of the photo's height (50 to 140 pixels on a 24-megapixel photo), one competitor in each part of
// the frame.
void wide_shot(PlatePhotoSpec& spec, Dice& dice) {
  // Two to four parts of width 0.8 / count, running from 0.1 to 0.9. With four, competitor 1 sits
  // at x 0.37 to 0.43.
  const int count = dice.integer(2, 4);
  const double part = 0.8 / count;
  for (int i = 0; i < count; ++i) {
    const PlateCategory carrier = dice.chance(0.5) ? PlateCategory::Moto : PlateCategory::Running;
    std::string number = race_number(carrier, dice);
    const double cx = 0.1 + part * (i + dice.between(0.35, 0.65));
    DrawnText t = drawn(carrier, number, dice, cx, dice.between(0.38, 0.62));
    // drawn() has already made its own height draw, so overriding it here leaves the sequence of
    // later draws unchanged.
    t.text_height = dice.between(0.0125, 0.035);
    spec.texts.push_back(std::move(t));
    spec.truth.push_back(std::move(number));
  }
}

// One of five near-white colours.
Rgb off_white(Dice& dice) {
  static const std::vector<Rgb> whites = {
      {248, 248, 245}, {236, 241, 248}, {242, 244, 250}, {232, 232, 228}, {250, 246, 236}};
  return dice.pick(whites);
}

// A row of `count` blank panels side by side across the frame, each larger than any plate of a
// wide shot (up to 0.07 of the photo high with its bib's strip), with a gap between them.
void panel_row(PlatePhotoSpec& spec, Dice& dice, double top, int count) {
  // Panels start at 0.02 and share 0.96 of the width. With five panels each part is 0.192, and a
  // panel takes 70 to 85 % of it, leaving gaps. The centre is top + height / 2, so every top
  // aligns at top.
  const double part = 0.96 / count;
  for (int i = 0; i < count; ++i) {
    const double height = dice.between(0.075, 0.1);
    const double width = part * dice.between(0.7, 0.85);
    spec.panels.push_back(Panel{0.02 + part * (i + 0.5), top + height / 2, width, height, off_white(dice)});
  }
}

// Blank bright areas along the top and bottom of the frame, away from the competitors: two rows of
// panels at each edge (banners, snow banks, white shirts), or a band of overexposed sky at the top
// and the panels at the bottom only.
void bright_areas(PlatePhotoSpec& spec, Dice& dice) {
  // 35 % of photos get one sky band 0.18 to 0.24 high at the top, in place of the two upper rows.
  if (dice.chance(0.35)) {
    const double height = dice.between(0.18, 0.24);
    spec.panels.push_back(
        Panel{dice.between(0.35, 0.65), 0.01 + height / 2, dice.between(0.45, 0.65), height, off_white(dice)});
  } else {
    panel_row(spec, dice, 0.01, dice.integer(5, 6));
    panel_row(spec, dice, 0.12, dice.integer(5, 6));
  }
  // Rows are at most 0.1 high, so one starting at 0.78 ends by 0.88, before the next starts at
  // 0.89; the same holds for 0.01 and 0.12.
  panel_row(spec, dice, 0.78, dice.integer(5, 6));
  panel_row(spec, dice, 0.89, dice.integer(5, 6));
}

const std::vector<std::string> kBoardWords = {"ALBA", "LAGO", "SOLE", "NERI", "LORI", "BANCA", "OTTICA", "GARAGE",
                                              "PNEUMI", "CAFFE", "HOTEL", "RADIO", "SPORT", "GELATI"};

// A row of `count` sponsors' boards side by side across the frame, each an off-white board with
// one dark word in capitals, larger than any plate of a wide shot: its letters are at least as
// tall as the tallest digits there and the board is several letters wide.
void board_row(PlatePhotoSpec& spec, Dice& dice, double cy, int count) {
  // Each board draws one of three dark inks.
  static const std::vector<Rgb> inks = {{15, 15, 15}, {20, 40, 140}, {170, 20, 20}};
  const double part = 0.96 / count;
  for (int i = 0; i < count; ++i) {
    DrawnText t;
    t.text = dice.pick(kBoardWords);
    t.font = dice.pick(number_fonts());
    t.carrier = Carrier::Band;
    t.paper = off_white(dice);
    t.ink = dice.pick(inks);
    t.cx = 0.02 + part * (i + dice.between(0.45, 0.55));
    t.cy = cy + dice.between(-0.005, 0.005);
    // Letters are 3.6 to 4.4 % of the photo's height, above the 3.5 % of a wide shot's largest
    // digits.
    t.text_height = dice.between(0.036, 0.044);
    t.angle_degrees = dice.between(-2, 2);
    t.perspective = dice.between(-0.1, 0.1);
    t.rim = dice.between(0.3, 0.5);
    t.rim_y = dice.between(0.3, 0.45);
    spec.texts.push_back(std::move(t));
  }
}

// Sponsors' boards along the top and bottom of the frame, away from the competitors: two rows at
// each edge, as a track's banners, a finish arch or the riders' shirts show them.
void boards(PlatePhotoSpec& spec, Dice& dice) {
  // Four rows of five boards, centred at 6, 17, 83 and 94 % of the height.
  for (const double cy : {0.06, 0.17, 0.83, 0.94}) board_row(spec, dice, cy, 5);
}

void paint_panel(image::Image& photo, const Panel& p) {
  // Converts a centre and size in fractions to a pixel range clipped to the photo: centre 0.5 and
  // size 0.1 on 1000 pixels gives 450 to 550.
  const auto span = [](double centre, double size, std::uint32_t whole) {
    const auto first = std::int64_t(std::max(0.0, (centre - size / 2) * whole));
    const auto last = std::int64_t(std::min(double(whole), (centre + size / 2) * whole));
    return std::pair{first, last};
  };
  const auto [x0, x1] = span(p.cx, p.width, photo.width);
  const auto [y0, y1] = span(p.cy, p.height, photo.height);
  // A solid fill with no blending; texts painted later cover panels.
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* row = photo.pixels.data() + std::size_t(y) * photo.stride();
    for (std::int64_t x = x0; x < x1; ++x) {
      row[x * 3] = p.colour.r;
      row[x * 3 + 1] = p.colour.g;
      row[x * 3 + 2] = p.colour.b;
    }
  }
}

// Blur, noise, compression and how the camera stored it.
void finish(PlatePhotoSpec& spec, Dice& dice) {
  // Half the photos are blurred, with noise up to a sigma of 6 and quality 75 to 92.
  spec.blur_sigma = dice.chance(0.5) ? dice.between(0.3, 1.4) : 0.0;
  spec.noise_sigma = dice.between(0.0, 6.0);
  spec.quality = dice.integer(75, 92);
  // A third are stored with EXIF orientation 6, which marks a quarter turn clockwise for display;
  // the rest use 1.
  spec.orientation = dice.chance(0.33) ? 6 : 1;
}

}  // namespace

// The lower-case name used in file names and JSON. A value outside the listed ones falls back to
// "none".
std::string_view category_name(PlateCategory category) {
  switch (category) {
    case PlateCategory::Moto: return "moto";
    case PlateCategory::Running: return "running";
    case PlateCategory::Kart: return "kart";
    case PlateCategory::Aviation: return "aviation";
    case PlateCategory::None: return "none";
    case PlateCategory::Tight: return "tight";
    case PlateCategory::Wide: return "wide";
    case PlateCategory::Bright: return "bright";
    case PlateCategory::Boards: return "boards";
  }
  return "none";
}

// Matches the exact lower-case name against both category lists; an unknown name gives nullopt.
std::optional<PlateCategory> parse_category(std::string_view name) {
  for (const auto& set :
       {std::span<const PlateCategory>(kPlateCategories), std::span<const PlateCategory>(kWideCategories)})
    for (auto c : set)
      if (category_name(c) == name) return c;
  return std::nullopt;
}

// The first draws (background, crop and size) are common to every category, and then each branch
// draws its texts and finish.
PlatePhotoSpec random_plate_photo(PlateCategory category, std::uint32_t seed) {
  // A bright or boards scene is the wide shot of the same seed with its bright areas or its boards
  // added.
  const bool wide_scene = category == PlateCategory::Bright || category == PlateCategory::Boards;
  const PlateCategory scene = wide_scene ? PlateCategory::Wide : category;
  // The scene is part of the seed, so one seed gives unrelated photos in different categories but
  // the same base photo for wide, bright and boards.
  Dice dice(seed * 2654435761u + std::uint32_t(scene) * 40503u + 1u);
  PlatePhotoSpec spec;
  spec.category = category;
  spec.seed = seed;
  spec.background = dice.pick(backgrounds());
  spec.crop_share = dice.between(0.55, 1.0);
  spec.crop_x = dice.unit();
  spec.crop_y = dice.unit();
  spec.width = std::uint32_t(dice.integer(1000, 1600));
  // The output is always 3:2: width 1500 gives height 1000.
  spec.height = spec.width * 2 / 3;

  if (scene == PlateCategory::Wide) {
    wide_shot(spec, dice);
    finish(spec, dice);
    // Bright areas and boards use a Dice of their own, drawn after finish, so the competitors and
    // finish match the plain wide photo of the same seed.
    Dice areas(seed ^ 0x5bd1e995u);
    if (category == PlateCategory::Bright) bright_areas(spec, areas);
    if (category == PlateCategory::Boards) boards(spec, areas);
    return spec;
  }
  if (category == PlateCategory::Tight) {
    spec.texts.push_back(tight_drawn(dice));
    spec.truth.push_back(spec.texts.back().text);
    finish(spec, dice);
    return spec;
  }
  // Two competitors side by side in some photos; a sign or nothing in photos without a number.
  const int count = category == PlateCategory::None ? (dice.chance(0.5) ? 1 : 0) : dice.chance(0.2) ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    // With two competitors, one sits in the left third and one in the right; a single one sits
    // near the middle.
    const double cx =
        count == 1 ? dice.between(0.3, 0.7) : (i == 0 ? dice.between(0.2, 0.35) : dice.between(0.65, 0.8));
    const double cy = dice.between(0.3, 0.7);
    if (category == PlateCategory::None) {
      // A quarter of signs show a time with hours 7 to 18 and minutes 10 to 59, such as "9:45".
      // None photos add no expected numbers.
      std::string sign = dice.chance(0.25)
                             ? std::to_string(dice.integer(7, 18)) + ":" + std::to_string(dice.integer(10, 59))
                             : dice.pick(kSignWords);
      spec.texts.push_back(drawn(category, std::move(sign), dice, cx, cy));
    } else if (category == PlateCategory::Aviation) {
      // Painted with its dash and expected without it.
      auto [painted, number] = registration(dice);
      spec.texts.push_back(drawn(category, painted, dice, cx, cy));
      spec.truth.push_back(number);
    } else {
      std::string number = race_number(category, dice);
      spec.texts.push_back(drawn(category, number, dice, cx, cy));
      spec.truth.push_back(number);
    }
  }
  if (count == 2) {  // two side by side are smaller
    // Caps each of two side-by-side texts at 9 % of the photo's height.
    for (auto& t : spec.texts) t.text_height = std::min(t.text_height, 0.09);
  }
  finish(spec, dice);
  return spec;
}

// A fixed photo with no random draws: one bold number at 10 % of a 960 × 640 photo's height,
// slightly turned and tilted, lightly blurred and noised.
PlatePhotoSpec readable_plate_photo(std::string number) {
  PlatePhotoSpec spec;
  spec.background = std::filesystem::path(kBackgroundRoot) / "nature" / "Dune.jpg";
  spec.width = 960;
  spec.height = 640;
  DrawnText t;
  t.text = number;
  t.font = std::filesystem::path(kDejaVuRoot) / "DejaVuSans-Bold.ttf";
  t.cx = 0.45;
  t.cy = 0.55;
  t.text_height = 0.1;
  t.angle_degrees = 3;
  t.perspective = 0.05;
  t.rim = 0.8;
  spec.texts = {t};
  spec.truth = {std::move(number)};
  spec.noise_sigma = 3;
  spec.blur_sigma = 0.6;
  spec.quality = 85;
  return spec;
}

// Panels are painted first, then texts in list order so later ones cover earlier ones, then blur
// and noise over the whole photo.
Result<image::Image> render_plate_photo(const PlatePhotoSpec& spec) {
  auto bg = background(spec.background);
  if (!bg) return fail(bg.error());
  image::Image photo = crop_resized(**bg, spec);
  for (const auto& p : spec.panels) paint_panel(photo, p);
  for (const auto& t : spec.texts) {
    // Digit size in pixels: 0.1 of a 640-high photo gives 64, never below 8.
    const auto digit_px = std::max<std::uint32_t>(8, std::uint32_t(t.text_height * spec.height));
    auto patch = carrier_patch(t, digit_px);
    if (!patch) return fail(patch.error());
    place(photo, *patch, t);
  }
  gaussian_blur(photo, spec.blur_sigma);
  add_noise(photo, spec.noise_sigma, spec.seed);
  return photo;
}

Result<Bytes> plate_photo_jpeg(const PlatePhotoSpec& spec) {
  auto upright = render_plate_photo(spec);
  if (!upright) return fail(upright.error());
  JpegSpec jpeg;
  jpeg.upright = std::move(*upright);
  jpeg.quality = spec.quality;
  // Orientation 1 adds no EXIF orientation entry.
  if (spec.orientation != 1) jpeg.exif.orientation = spec.orientation;
  return jpeg_bytes(jpeg);
}

// Two-space indented JSON with a trailing newline. "texts" lists every painted string; "numbers"
// lists only the expected ones.
std::string truth_json(const PlatePhotoSpec& spec) {
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& t : spec.texts) texts.push_back(t.text);
  nlohmann::json j = {{"category", category_name(spec.category)},
                      {"numbers", spec.truth},
                      {"texts", texts},
                      {"orientation", spec.orientation},
                      {"background", spec.background.filename().string()},
                      {"seed", spec.seed}};
  return j.dump(2) + "\n";
}

PlatePhotoSpec at_megapixels(PlatePhotoSpec spec, double megapixels) {
  // The width of a 3:2 photo with that many pixels: 24 megapixels gives 6000 × 4000.
  const auto width = std::uint32_t(std::lround(std::sqrt(megapixels * 1e6 * 1.5)));
  // Blur scales with the width, so it stays the same share of the frame; noise is per pixel and
  // stays as drawn.
  spec.blur_sigma *= double(width) / double(spec.width);
  spec.width = width;
  spec.height = width * 2 / 3;
  return spec;
}

// Builds every spec in order first, so names, seeds and expected numbers do not depend on thread
// timing, and then renders and writes them in parallel.
Result<std::vector<PlateSample>> write_plate_set(const std::filesystem::path& folder, std::uint32_t per_category,
                                                 std::uint32_t seed, std::optional<double> megapixels,
                                                 std::span<const PlateCategory> categories) {
  std::vector<PlateSample> samples;
  std::vector<PlatePhotoSpec> specs;
  for (auto category : categories) {
    for (std::uint32_t i = 0; i < per_category; ++i) {
      // Photo i gets seed × 100003 + i. The category enters the Dice seed inside
      // random_plate_photo.
      PlatePhotoSpec spec = random_plate_photo(category, seed * 100003u + i);
      if (megapixels) spec = at_megapixels(std::move(spec), *megapixels);
      char name[64];
      // Names such as "moto-007"; indices above 999 take more digits.
      std::snprintf(name, sizeof name, "%s-%03u", std::string(category_name(category)).c_str(), i);
      samples.push_back(PlateSample{folder / (std::string(name) + ".jpg"), folder / (std::string(name) + ".json"),
                                    category, spec.truth});
      specs.push_back(std::move(spec));
    }
  }
  std::vector<Status> written(samples.size());
  std::atomic<std::size_t> next{0};
  // Each worker claims the next unclaimed index until none remain. Every result goes to its own
  // slot of written, so the counter is the only thing the workers share.
  const auto write_next = [&] {
    for (std::size_t i = next++; i < samples.size(); i = next++) {
      auto jpeg = plate_photo_jpeg(specs[i]);
      // A failed photo is recorded, and the worker moves on to the next index.
      if (!jpeg) {
        written[i] = fail(jpeg.error());
        continue;
      }
      const std::string truth = truth_json(specs[i]);
      written[i] = write_bytes(samples[i].photo, *jpeg);
      // The truth file is written only if its photo was written.
      if (written[i])
        written[i] =
            write_bytes(samples[i].truth, std::span(reinterpret_cast<const std::uint8_t*>(truth.data()), truth.size()));
    }
  };
  std::vector<std::thread> writers;
  // One worker per hardware thread, and one when the count is unknown.
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) writers.emplace_back(write_next);
  for (auto& t : writers) t.join();
  // Every photo is attempted first, and then the first failure in sample order is returned.
  for (auto& w : written)
    if (!w) return fail(w.error());
  return samples;
}

}  // namespace fixtures
