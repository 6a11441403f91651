// Number plates and bibs: bright compact areas wider than high, each read as one line of text.

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>

#include "pool.h"
#include "recognize.h"
#include "recognize/common.h"
#include "text.h"

namespace recognize {
namespace {

constexpr std::uint32_t search_width = 320;
// The search copy is 320 pixels wide up to this height: a photo taller than twice its width is
// searched on a copy this tall, so a long thin photo costs no more than an upright one.
constexpr std::uint32_t max_search_height = 640;
constexpr std::uint8_t bright_grey = 190;
constexpr std::size_t min_pixels = 30;
constexpr std::int64_t min_height = 6;
constexpr std::int64_t min_width = 8;
constexpr float min_fill = 0.5f;
constexpr float min_aspect = 1.15f;
constexpr float max_aspect = 6.0f;

// A plate found only by a second look must stand out from what it is on: at least this share of a
// ring this wide around its box is darker than the bright level.
constexpr std::int64_t ring_width = 2;
constexpr float min_dark_ring = 1.0f / 3.0f;
// A box found before that is more than this many times larger than a later one is the bright
// background that hid it, not the same plate.
constexpr std::int64_t max_background_ratio = 3;

// Paper kept around the number's ink, as a share of the number's height: the program reads a line
// best with some paper around it, and a rim cut any closer would cut the digits of a tight plate.
constexpr float paper_share = 0.25f;
constexpr std::int64_t min_paper = 2;
// A row or column with fewer dark pixels inside the plate than this holds noise, not ink.
constexpr std::size_t min_ink = 2;
// A number is at least this many rows of the ink search high: a shorter speck is no number the
// program can read, and it reads one there anyway, a digit that both its modes agree on.
constexpr std::int64_t min_number_rows = 12;
// A number this share of its box high or more is cut out of what surrounds it.
constexpr float min_number_share = 0.25f;
// Ink is looked for on a copy of the box at most this wide and high: enough for the strokes of a
// number, and a bright photo that is one candidate whole stays cheap.
constexpr std::int64_t ink_search_width = 800;
// A number's ink covers this share of its rows and columns: less is grain or hairlines, more a
// dark block (a window, a shadow) that the bright area surrounds.
constexpr float min_stroke_share = 0.1f;
constexpr float max_stroke_share = 0.85f;
// A character is this wide for its height, from a "1" to an "M": a wider run of ink is a line, or
// many characters run together.
constexpr float min_character_aspect = 0.1f;
constexpr float max_character_aspect = 1.2f;
// A number has at most this many characters; a registration has up to seven.
constexpr std::size_t max_characters = 8;

constexpr float agreed_confidence = 90.0f;
constexpr float disputed_confidence = 45.0f;

constexpr std::string_view plate_failed = "Tesseract non ha letto la tabella. Nessun numero è stato assegnato.";

// One connected area of set pixels.
struct Component {
  std::size_t pixels = 0;
  std::uint32_t min_x, min_y, max_x, max_y;
};

// Bright areas join through their sides only, so the dark areas between them join through corners
// too: a dark area that leaks out between two diagonal bright pixels is not enclosed.
enum class Joined { BySides, ByCorners };

Component fill_component(const std::vector<std::uint8_t>& set, std::vector<std::uint8_t>& visited, std::uint32_t w,
                         std::uint32_t h, std::size_t start, std::vector<std::size_t>& stack,
                         Joined joined = Joined::BySides) {
  Component c{0, std::uint32_t(start % w), std::uint32_t(start / w), std::uint32_t(start % w),
              std::uint32_t(start / w)};
  visited[start] = 1;
  stack.assign(1, start);
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const std::uint32_t x = std::uint32_t(i % w), y = std::uint32_t(i / w);
    ++c.pixels;
    c.min_x = std::min(c.min_x, x);
    c.max_x = std::max(c.max_x, x);
    c.min_y = std::min(c.min_y, y);
    c.max_y = std::max(c.max_y, y);
    const auto visit = [&](std::size_t j) {
      if (set[j] && !visited[j]) {
        visited[j] = 1;
        stack.push_back(j);
      }
    };
    if (x > 0) visit(i - 1);
    if (x + 1 < w) visit(i + 1);
    if (y > 0) visit(i - w);
    if (y + 1 < h) visit(i + w);
    if (joined == Joined::BySides) continue;
    if (x > 0 && y > 0) visit(i - w - 1);
    if (x + 1 < w && y > 0) visit(i - w + 1);
    if (x > 0 && y + 1 < h) visit(i + w - 1);
    if (x + 1 < w && y + 1 < h) visit(i + w + 1);
  }
  return c;
}

std::int64_t width_of(const Component& c) { return std::int64_t(c.max_x) - c.min_x + 1; }
std::int64_t height_of(const Component& c) { return std::int64_t(c.max_y) - c.min_y + 1; }

bool plate_shaped(const Component& c) {
  const std::int64_t bw = width_of(c), bh = height_of(c);
  if (c.pixels < min_pixels || bh < min_height || bw < min_width) return false;
  const float aspect = float(bw) / float(bh);
  return aspect >= min_aspect && aspect <= max_aspect;
}

bool filled_enough(const Component& c, std::size_t pixels) {
  return float(pixels) / float(width_of(c) * height_of(c)) >= min_fill;
}

// The pixels of the characters a bright area encloses: the dark areas inside it, each no wider
// than the area is high. A number printed on a plate belongs to the plate as much as its paper, and
// bold digits that fill it leave less than half of it bright. A wider enclosed area is a window
// through it, as inside a ring, and stays out.
std::size_t character_pixels(const std::vector<std::uint8_t>& set, std::uint32_t w, const Component& c,
                             std::size_t start, std::vector<std::size_t>& stack) {
  const auto bw = std::uint32_t(width_of(c)), bh = std::uint32_t(height_of(c));
  const auto local = [&](std::size_t i) { return std::size_t(i / w - c.min_y) * bw + (i % w - c.min_x); };
  std::vector<std::uint8_t> bright(std::size_t(bw) * bh), area(bright.size());
  for (std::uint32_t y = 0; y < bh; ++y)
    for (std::uint32_t x = 0; x < bw; ++x)
      bright[std::size_t(y) * bw + x] = set[std::size_t(c.min_y + y) * w + c.min_x + x];
  fill_component(bright, area, bw, bh, local(start), stack);

  std::vector<std::uint8_t> rest(area.size()), reached(area.size());
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = !area[i];
  const auto reach = [&](std::size_t i) {
    return rest[i] && !reached[i] ? fill_component(rest, reached, bw, bh, i, stack, Joined::ByCorners) : Component{};
  };
  for (std::uint32_t x = 0; x < bw; ++x) reach(x), reach(std::size_t(bh - 1) * bw + x);
  for (std::uint32_t y = 0; y < bh; ++y) reach(std::size_t(y) * bw), reach(std::size_t(y) * bw + bw - 1);

  std::size_t pixels = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const Component hole = reach(i);
    if (hole.pixels > 0 && width_of(hole) <= bh) pixels += hole.pixels;
  }
  return pixels;
}

// One look for plates on the search copy: the pixels at least `level` bright, with dark gaps of at
// most `gap` pixels along a row closed.
struct Look {
  std::uint8_t level;
  std::uint32_t gap;
};

constexpr Look first_look{bright_grey, 0};
// Looks for the plates the first one misses: a plate that a bright background joins (a brighter
// level leaves the background out), and one whose digits reach its edges and cut it into pieces
// (gaps as narrow as a digit's stroke closed).
constexpr Look second_looks[] = {{225, 0}, {245, 0}, {225, 5}, {245, 5}};

void close_row_gaps(std::vector<std::uint8_t>& set, std::uint32_t w, std::uint32_t h, std::uint32_t gap) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto row = set.begin() + std::ptrdiff_t(std::size_t(y) * w);
    std::optional<std::uint32_t> last;
    for (std::uint32_t x = 0; x < w; ++x) {
      if (!row[x]) continue;
      if (last && x - *last - 1 <= gap)
        std::fill(row + std::ptrdiff_t(*last) + 1, row + std::ptrdiff_t(x), std::uint8_t(1));
      last = x;
    }
  }
}

// The pixels of the grey image at least `level` bright.
std::vector<std::uint8_t> bright_mask(const image::Image& grey, std::uint8_t level) {
  std::vector<std::uint8_t> set(grey.pixels.size());
  for (std::size_t i = 0; i < set.size(); ++i) set[i] = grey.pixels[i] >= level;
  return set;
}

// The plate-shaped components of one look that are filled enough, in the order their first pixel
// is met.
std::vector<Component> plate_components(const image::Image& grey, const Look& look) {
  const std::uint32_t w = grey.width, h = grey.height;
  std::vector<std::uint8_t> set = bright_mask(grey, look.level), visited(set.size());
  if (look.gap > 0) close_row_gaps(set, w, h, look.gap);
  std::vector<Component> found;
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!set[i] || visited[i]) continue;
    const Component c = fill_component(set, visited, w, h, i, stack);
    if (!plate_shaped(c)) continue;
    if (!filled_enough(c, c.pixels) && !filled_enough(c, c.pixels + character_pixels(set, w, c, i, stack))) continue;
    found.push_back(c);
  }
  return found;
}

// Whether enough of the ring around the component's box, within the copy, is darker than the
// bright level: a brighter patch of a bright surface is not a plate.
bool stands_out(const image::Image& grey, const Component& c) {
  const std::int64_t w = grey.width, h = grey.height;
  std::size_t ring = 0, dark = 0;
  for (std::int64_t y = std::max<std::int64_t>(c.min_y - ring_width, 0);
       y <= std::min<std::int64_t>(c.max_y + ring_width, h - 1); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(c.min_x - ring_width, 0);
         x <= std::min<std::int64_t>(c.max_x + ring_width, w - 1); ++x) {
      if (c.min_x <= x && x <= c.max_x && c.min_y <= y && y <= c.max_y) continue;
      ++ring;
      dark += grey.pixels[std::size_t(y * w + x)] < bright_grey;
    }
  }
  return ring > 0 && float(dark) >= min_dark_ring * float(ring);
}

std::int64_t box_area(const Component& c) { return width_of(c) * height_of(c); }

std::int64_t overlap(const Component& a, const Component& b) {
  const std::int64_t w = std::int64_t(std::min(a.max_x, b.max_x)) - std::max(a.min_x, b.min_x) + 1;
  const std::int64_t h = std::int64_t(std::min(a.max_y, b.max_y)) - std::max(a.min_y, b.min_y) + 1;
  return w > 0 && h > 0 ? w * h : 0;
}

// A component kept as a plate candidate and the look that found it.
struct Found {
  Component component;
  Look look;
};

// Whether a later look's component is a plate found already: most of its box lies in boxes found
// before that are not much larger than it. A later look finds most plates again, less their rim.
bool found_before(const Component& c, const std::vector<Found>& kept) {
  std::int64_t covered = 0;
  for (const Found& k : kept)
    if (box_area(k.component) <= max_background_ratio * box_area(c)) covered += overlap(c, k.component);
  return covered * 2 > box_area(c);
}

// Inclusive first and last index of a run of rows or columns.
struct Span {
  std::int64_t first = 0, last = -1;
  std::int64_t size() const { return last - first + 1; }
};

// The plate within its grey box: the largest 4-connected area of bright pixels. A plate that its
// digits cut into pieces is the largest area once dark gaps of at most `gap` pixels along a row are
// closed, less those gaps, which are its ink.
std::vector<std::uint8_t> plate_paper(const image::Image& grey, std::uint32_t gap) {
  const std::uint32_t w = grey.width, h = grey.height;
  const std::vector<std::uint8_t> set = bright_mask(grey, bright_grey);
  std::vector<std::uint8_t> joined = set, visited(set.size()), plate(set.size());
  if (gap > 0) close_row_gaps(joined, w, h, gap);
  std::vector<std::size_t> stack;
  std::optional<std::size_t> largest;
  std::size_t largest_pixels = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (!joined[i] || visited[i]) continue;
    const std::size_t pixels = fill_component(joined, visited, w, h, i, stack).pixels;
    if (pixels > largest_pixels) largest = i, largest_pixels = pixels;
  }
  if (largest) fill_component(joined, plate, w, h, *largest, stack);
  for (std::size_t i = 0; i < plate.size(); ++i) plate[i] &= set[i];
  return plate;
}

// The plate's mean colour, one value per channel.
std::vector<std::uint8_t> paper_colour(const image::Image& img, const std::vector<std::uint8_t>& plate) {
  std::vector<std::uint64_t> sums(img.channels);
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < plate.size(); ++i) {
    if (!plate[i]) continue;
    ++count;
    for (std::uint32_t c = 0; c < img.channels; ++c) sums[c] += img.pixels[i * img.channels + c];
  }
  std::vector<std::uint8_t> colour(img.channels, 255);
  if (count > 0)
    for (std::uint32_t c = 0; c < img.channels; ++c) colour[c] = std::uint8_t(sums[c] / count);
  return colour;
}

// The ink of a plate on its grey box: dark pixels that the plate's paper encloses in their row
// or in their column. A plate is convex, so the background in the corners of its box, bright
// specks and all, is never enclosed.
std::vector<std::uint8_t> plate_ink(const std::vector<std::uint8_t>& plate, std::int64_t w, std::int64_t h) {
  const auto paper = [&](std::int64_t x, std::int64_t y) { return plate[std::size_t(y * w + x)] != 0; };
  std::vector<Span> rows(std::size_t(h), Span{w, -1}), columns(std::size_t(w), Span{h, -1});
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      if (!paper(x, y)) continue;
      auto& r = rows[std::size_t(y)];
      auto& c = columns[std::size_t(x)];
      r.first = std::min(r.first, x), r.last = std::max(r.last, x);
      c.first = std::min(c.first, y), c.last = std::max(c.last, y);
    }
  }
  std::vector<std::uint8_t> ink(plate.size());
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      const auto& r = rows[std::size_t(y)];
      const auto& c = columns[std::size_t(x)];
      ink[std::size_t(y * w + x)] = !paper(x, y) && ((r.first < x && x < r.last) || (c.first < y && y < c.last));
    }
  }
  return ink;
}

bool row_inked(const std::vector<std::uint8_t>& ink, std::int64_t w, std::int64_t y) {
  return std::size_t(std::count(ink.begin() + y * w, ink.begin() + (y + 1) * w, 1)) >= min_ink;
}

// The tallest run of rows holding ink: the number, not the sponsor lines above or below it.
std::optional<Span> number_rows(const std::vector<std::uint8_t>& ink, std::int64_t w, std::int64_t h) {
  std::optional<Span> best;
  Span run;
  for (std::int64_t y = 0; y <= h; ++y) {
    const bool inked = y < h && row_inked(ink, w, y);
    if (inked) {
      if (run.size() == 0) run.first = y;
      run.last = y;
    } else if (run.size() > 0) {
      if (!best || run.size() > best->size()) best = run;
      run = Span{};
    }
  }
  return best;
}

// A run of columns holding ink within the number's rows, and how much ink it holds.
struct InkRun {
  Span columns;
  std::size_t ink = 0;
};

// The runs of columns holding ink within the number's rows, left to right: its characters.
std::vector<InkRun> ink_runs(const std::vector<std::uint8_t>& ink, std::int64_t w, const Span& rows) {
  std::vector<InkRun> runs;
  for (std::int64_t x = 0; x < w; ++x) {
    std::size_t count = 0;
    for (std::int64_t y = rows.first; y <= rows.last; ++y) count += ink[std::size_t(y * w + x)];
    if (count < min_ink) continue;
    if (runs.empty() || runs.back().columns.last + 1 < x) runs.push_back(InkRun{Span{x, x}});
    runs.back().columns.last = x;
    runs.back().ink += count;
  }
  return runs;
}

// The number's columns: the run of columns holding the most ink, and the runs beside it at most
// `max_gap` columns apart.
Span number_columns(const std::vector<InkRun>& runs, std::int64_t max_gap) {
  if (runs.empty()) return Span{};
  const auto heaviest = std::size_t(std::ranges::max_element(runs, {}, &InkRun::ink) - runs.begin());
  const auto gap = [&](std::size_t left) { return runs[left + 1].columns.first - runs[left].columns.last - 1; };
  std::size_t first = heaviest, last = heaviest;
  while (first > 0 && gap(first - 1) <= max_gap) --first;
  while (last + 1 < runs.size() && gap(last) <= max_gap) ++last;
  return Span{runs[first].columns.first, runs[last].columns.last};
}

// How many rows next to the number on one side (`step` -1 above, +1 below) hold no ink, up to
// `most`: a sponsor line closer than the paper around the number is left out of the crop.
std::int64_t blank_rows(const std::vector<std::uint8_t>& ink, std::int64_t w, std::int64_t h, std::int64_t from,
                        std::int64_t step, std::int64_t most) {
  std::int64_t blank = 0;
  for (std::int64_t y = from + step; blank < most && 0 <= y && y < h; y += step, ++blank)
    if (row_inked(ink, w, y)) break;
  return blank;
}

// How many of a number's traits the ink of a box shows within the number's rows and columns: dark
// strokes on a light ground, characters with a digit's height-to-width, and a few of them. A
// number shows all three; ink on a bright area that holds none (a crease, a shadow, a window in a
// white wall) fewer.
int digit_traits(const std::vector<InkRun>& runs, const Span& rows, const Span& columns) {
  std::size_t inked = 0, characters = 0;
  std::int64_t character_columns = 0;
  for (const InkRun& run : runs) {
    if (run.columns.first < columns.first || columns.last < run.columns.last) continue;
    inked += run.ink;
    ++characters;
    character_columns += run.columns.size();
  }
  if (characters == 0) return 0;
  const float share = float(inked) / float(rows.size() * columns.size());
  const float aspect = float(character_columns) / float(characters) / float(rows.size());
  return int(min_stroke_share <= share && share <= max_stroke_share) + int(characters <= max_characters) +
         int(min_character_aspect <= aspect && aspect <= max_character_aspect);
}

// Pixel bounds within the image, the last row and column excluded.
struct Bounds {
  std::int64_t x0, y0, x1, y1;
};

// The part of the box inside the image; none when nothing of it is.
std::optional<Bounds> inside(const image::Image& img, const Box& b) {
  const Bounds c{std::max<std::int64_t>(b.x, 0), std::max<std::int64_t>(b.y, 0),
                 std::min<std::int64_t>(std::int64_t(b.x) + b.width, img.width),
                 std::min<std::int64_t>(std::int64_t(b.y) + b.height, img.height)};
  if (c.x1 <= c.x0 || c.y1 <= c.y0) return std::nullopt;
  return c;
}

// What to send of one candidate: the part worth reading, which may reach past the box where the
// number needs more paper than the plate has, the part of the photo shown in it, and the plate's
// colour to fill the rest with.
struct Crop {
  Bounds wanted;
  Bounds shown;
  std::vector<std::uint8_t> paper;  // empty: only the shown part, nothing painted
  std::int64_t number_height = 0;   // in photo pixels
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The wanted part of the photo; what lies outside the shown part is paper.
image::Image cut_on_paper(const image::Image& img, const Crop& crop) {
  const Bounds& s = crop.shown;
  const Bounds& c = crop.wanted;
  image::Image out{std::uint32_t(c.x1 - c.x0), std::uint32_t(c.y1 - c.y0), img.channels, {}};
  out.pixels.resize(out.stride() * out.height);
  if (!crop.paper.empty())
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = crop.paper[i % img.channels];
  const std::int64_t x0 = std::max(c.x0, s.x0), x1 = std::min(c.x1, s.x1);
  const std::int64_t y0 = std::max(c.y0, s.y0), y1 = std::min(c.y1, s.y1);
  for (std::int64_t y = y0; y < y1 && x0 < x1; ++y) {
    const auto* row = img.pixels.data() + std::size_t(y) * img.stride() + std::size_t(x0) * img.channels;
    std::copy_n(row, std::size_t(x1 - x0) * img.channels,
                out.pixels.data() + std::size_t(y - c.y0) * out.stride() + std::size_t(x0 - c.x0) * img.channels);
  }
  return out;
}

// The number a candidate's box holds: the part of the photo to send, and how many of a number's
// traits its ink shows.
struct FoundNumber {
  Crop crop;
  int traits = 0;
};

// The number in the box, and the part of the box worth reading: its ink with paper around it, so
// the rim, the background in the box's corners and sponsor lines are left out and no digit is cut.
// Where the plate ends closer to the ink than that paper, or a sponsor line lies within it, the
// plate's colour stands in for it: the program reads a number that fills its plate badly, and a
// lone digit hardly at all. None when the box holds no number, only paper or a speck: the program
// reads noise there as a digit. How dark the ink is counts for nothing: red or blue digits, and a
// plate in shade, are numbers too. A box larger than the ink search is searched on a smaller copy.
// `gap` is the widest dark gap along a row, in photo pixels, that the look which found the box
// closed.
std::optional<FoundNumber> number_in(const image::Image& img, const Bounds& box, float gap) {
  const std::int64_t w = box.x1 - box.x0, h = box.y1 - box.y0;
  std::int64_t sw = std::min<std::int64_t>(w, ink_search_width);
  std::int64_t sh = std::max<std::int64_t>(h * sw / w, 1);
  if (sh > ink_search_width) sh = ink_search_width, sw = std::max<std::int64_t>(w * sh / h, 1);
  const image::Image small =
      image::resize_exact(cut_on_paper(img, Crop{box, box, {}}), std::uint32_t(sw), std::uint32_t(sh));
  const image::Image grey = image::to_grey8(small);
  const auto plate = plate_paper(grey, std::uint32_t(std::lround(gap * float(sw) / float(w))));
  const auto ink = plate_ink(plate, sw, sh);
  const auto rows = number_rows(ink, sw, sh);
  if (!rows || rows->size() < min_number_rows) return std::nullopt;
  // Only a number tall enough within its box is cut out of what surrounds it: a plate's edge, a
  // shadow or grass further off than half its height is not one of its characters, and a sponsor
  // line closer than its paper is painted over.
  const bool cut_out = float(rows->size()) >= min_number_share * float(sh);
  const std::vector<InkRun> runs = ink_runs(ink, sw, *rows);
  const Span columns = number_columns(runs, cut_out ? rows->size() / 2 : sw);
  if (columns.size() <= 0) return std::nullopt;
  const std::int64_t paper = std::max(min_paper, std::int64_t(paper_share * float(rows->size())));
  // Back to the box, rounded outward.
  const auto top = [&](std::int64_t v) { return box.y0 + floor_div(v * h, sh); };
  const auto bottom = [&](std::int64_t v) { return box.y0 + ceil_div(v * h, sh); };
  const auto left = [&](std::int64_t v) { return box.x0 + floor_div(v * w, sw); };
  const auto right = [&](std::int64_t v) { return box.x0 + ceil_div(v * w, sw); };
  Bounds shown = box;
  if (cut_out) {
    shown.y0 = std::max(box.y0, top(rows->first - blank_rows(ink, sw, sh, rows->first, -1, paper)));
    shown.y1 = std::min(box.y1, bottom(rows->last + 1 + blank_rows(ink, sw, sh, rows->last, 1, paper)));
  }
  const Crop crop{Bounds{left(columns.first - paper), top(rows->first - paper), right(columns.last + paper + 1),
                         bottom(rows->last + paper + 1)},
                  shown, paper_colour(small, plate), bottom(rows->last + 1) - top(rows->first)};
  return FoundNumber{crop, digit_traits(runs, *rows, columns)};
}

// A plate candidate in the photo, with the widest dark gap along a row, in photo pixels, that the
// look which found it closed.
struct Candidate {
  Box box;
  float gap = 0;
};

// How much smaller the crop is sent: its number no taller than the reading needs, no larger than
// the photo (the paper around a bright photo that is one plate whole), and no more pixels than the
// limit. The program reads a line at a fixed height whatever its size; a larger image only costs
// it time and memory.
double sending_scale(const image::Image& cut, const image::Image& photo, std::int64_t number_height,
                     const ReadingLimits& limits) {
  double scale = 1;
  if (number_height > std::int64_t(limits.number_height))
    scale = double(std::max(limits.number_height, 1u)) / double(number_height);
  scale = std::min({scale, double(photo.width) / double(cut.width), double(photo.height) / double(cut.height)});
  const double pixels = double(cut.width) * double(cut.height);
  if (pixels * scale * scale > double(limits.crop_pixels))
    scale = std::sqrt(double(std::max<std::uint64_t>(limits.crop_pixels, 1)) / pixels);
  return scale;
}

// The crop as it is sent: a grey page.
image::Image crop_page(const image::Image& img, const Crop& crop, const ReadingLimits& limits) {
  image::Image cut = image::to_grey8(cut_on_paper(img, crop));
  if (const double scale = sending_scale(cut, img, crop.number_height, limits); scale < 1)
    cut = image::resize_exact(cut, std::max(1u, std::uint32_t(std::lround(double(cut.width) * scale))),
                              std::max(1u, std::uint32_t(std::lround(double(cut.height) * scale))));
  return cut;
}

// The words of plain OCR output, split at Unicode white space.
std::vector<std::string> words_of(std::string_view out) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = out.data(); p < out.data() + out.size();) {
    const char* next = g_utf8_next_char(p);
    if (text::is_white_space(g_utf8_get_char(p))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(p, std::size_t(next - p));
    }
    p = next;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The pieces of one word worth passing to the rules: times, fractions and decimals give none.
std::vector<std::string> pieces_of(std::string_view word) {
  std::string w(text::trim(word));
  std::ranges::transform(w, w.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  const std::size_t first = w.find_first_not_of('|');
  if (first == std::string::npos) return {};
  w = w.substr(first, w.find_last_not_of('|') - first + 1);
  if (w.find_first_of("/:") != std::string::npos) return {};
  if (w.ends_with('.')) w.pop_back();
  if (w.find('.') != std::string::npos) return {};
  return engine_tokens(w);
}

void add_new(std::vector<std::string>& list, const std::string& item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(item);
}

// What the two runs gave for one crop: the tokens, and whether both read the same single one.
struct CropTokens {
  std::vector<std::string> list;
  bool agreed = false;
};

CropTokens crop_tokens(std::vector<std::string> line, const std::vector<std::string>& raw) {
  CropTokens tokens{std::move(line), false};
  tokens.agreed = tokens.list == raw && tokens.list.size() == 1;
  if (!tokens.agreed)
    for (const auto& t : raw) add_new(tokens.list, t);
  return tokens;
}

void add_observations(PlateReading& reading, const Box& box, CropTokens tokens, std::uint32_t width,
                      std::uint32_t height) {
  if (tokens.list.empty()) return;
  reading.boxes.push_back(box);
  const float cx = float(box.x) + float(box.width) * 0.5f;
  const float cy = float(box.y) + float(box.height) * 0.5f;
  for (auto& t : tokens.list) {
    Observation o;
    o.text = std::move(t);
    o.box = box;
    o.confidence = tokens.agreed ? agreed_confidence : disputed_confidence;
    o.bright = true;
    o.near_edge = internal::near_edge(cx, cy, width, height);
    o.corroborated = tokens.agreed;
    reading.observations.push_back(std::move(o));
  }
}

// The size of the search copy: 320 pixels wide, at most 640 high, in the photo's proportions.
image::Size search_size(const image::Image& upright) {
  const std::uint64_t height = std::uint64_t(upright.height) * search_width / upright.width;
  if (height <= max_search_height) return {search_width, std::max<std::uint32_t>(std::uint32_t(height), 1)};
  return {std::max<std::uint32_t>(std::uint32_t(std::uint64_t(upright.width) * max_search_height / upright.height), 1),
          max_search_height};
}

// The candidates of the first look in scan order, then those only a second look finds.
std::vector<Candidate> find_candidates(const image::Image& upright) {
  if (upright.empty()) return {};
  const auto [w, h] = search_size(upright);
  const image::Image grey = image::to_grey8(image::resize_exact(upright, w, h));

  std::vector<Found> kept;
  for (const Component& c : plate_components(grey, first_look)) kept.push_back(Found{c, first_look});
  for (const Look& look : second_looks)
    for (const Component& c : plate_components(grey, look))
      if (stands_out(grey, c) && !found_before(c, kept)) kept.push_back(Found{c, look});

  const float sx = float(upright.width) / float(w);
  const float sy = float(upright.height) / float(h);
  std::vector<Candidate> candidates;
  for (const auto& [c, look] : kept)
    candidates.push_back(
        Candidate{Box{std::int32_t(float(c.min_x) * sx), std::int32_t(float(c.min_y) * sy),
                      std::int32_t(float(width_of(c)) * sx) + 1, std::int32_t(float(height_of(c)) * sy) + 1},
                  float(look.gap) * sx});
  return candidates;
}

// A candidate that holds ink.
struct Numbered {
  Box box;
  FoundNumber number;
};

// The candidates whose boxes hold ink, in the order they were found. Bright areas without any
// (snow, a banner, a white sky) are dropped here: there is nothing on them to read.
std::vector<Numbered> numbered(const image::Image& img, const std::vector<Candidate>& candidates) {
  std::vector<Numbered> found;
  for (const Candidate& c : candidates) {
    const auto within = inside(img, c.box);
    if (!within) continue;
    if (auto number = number_in(img, *within, c.gap)) found.push_back(Numbered{c.box, std::move(*number)});
  }
  return found;
}

// The crops that go to one run, in the order they were found: all of them within the run's limits
// of pages and pixels, else, past them, the most plate-like that fit: those whose ink shows the
// most of a number's traits; among those alike the largest, whose numbers are the nearest and the
// most legible, and of equal ones those found first.
std::vector<std::size_t> within_one_run(const std::vector<Numbered>& plates, const std::vector<image::Image>& pages,
                                        const ReadingLimits& limits) {
  const auto likeness = [&](std::size_t i) {
    return std::pair(plates[i].number.traits, std::int64_t(plates[i].box.width) * plates[i].box.height);
  };
  std::vector<std::size_t> order(plates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, std::greater{}, likeness);
  std::vector<std::size_t> kept;
  std::uint64_t pixels = 0;
  for (std::size_t i : order) {
    if (kept.size() == limits.pages) break;
    const std::uint64_t page = std::uint64_t(pages[i].width) * pages[i].height;
    if (pixels + page > limits.page_pixels) continue;
    kept.push_back(i);
    pixels += page;
  }
  std::ranges::sort(kept);
  return kept;
}

}  // namespace

std::vector<Box> find_plate_boxes(const image::Image& upright) {
  std::vector<Box> boxes;
  for (const Candidate& c : find_candidates(upright)) boxes.push_back(c.box);
  return boxes;
}

std::vector<std::string> engine_tokens(std::string_view word) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : word) {
    if (g_ascii_isalnum(c)) {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(std::exchange(piece, {}));
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

Result<std::vector<std::vector<std::string>>> plate_tokens(std::span<const std::uint8_t> pages, std::size_t count,
                                                           unsigned mode, const EventRules& rules,
                                                           const OcrOptions& options) {
  auto exit = internal::run(internal::plate_run_spec(pages, mode, options), options);
  if (!exit) return fail(exit.error());
  if (!exit->success())
    return fail(error::Error::run_failed(std::string(plate_failed) + " " + internal::program_said(*exit)));

  std::vector<std::vector<std::string>> numbers(count);
  for (const auto& [page, word] : internal::words_of_tsv(text::lossy_utf8(exit->out))) {
    if (page < 1 || std::uint64_t(page) > count) continue;
    for (const auto& w : words_of(word.text))
      for (const auto& piece : pieces_of(w))
        if (auto n = rules.read_number(piece)) add_new(numbers[std::size_t(page - 1)], *n);
  }
  return numbers;
}

Result<PlateReading> read_plates(const image::Image& upright, const EventRules& rules, const OcrOptions& options) {
  internal::PlateRuns runs = internal::cut_plates(upright, options.limits);
  if (options.workers == nullptr) {
    runs.read_one_after_another(rules, options);
  } else {
    pool::Group group(*options.workers);
    runs.submit(group, rules, options);
    group.wait();
  }
  return runs.reading({upright.width, upright.height});
}

namespace internal {

process::Spec plate_run_spec(std::span<const std::uint8_t> pages, unsigned mode, const OcrOptions& options) {
  process::Spec spec = spec_for(options, {"stdin", "stdout", "--oem", "1", "--psm", std::to_string(mode), "tsv"});
  spec.input = pages;
  return spec;
}

PlateRuns cut_plates(const image::Image& upright, const ReadingLimits& limits) {
  const std::vector<Numbered> plates = numbered(upright, find_candidates(upright));
  std::vector<image::Image> pages;
  for (const Numbered& plate : plates) pages.push_back(crop_page(upright, plate.number.crop, limits));
  PlateRuns runs;
  std::vector<image::Image> sent;
  for (std::size_t i : within_one_run(plates, pages, limits)) {
    runs.boxes.push_back(plates[i].box);
    sent.push_back(std::move(pages[i]));
  }
  if (sent.empty()) return runs;
  runs.pages = image::encode_tiff_pages(sent);
  // The pages are ours: failing to write them (short of memory) is never the photo's fault.
  if (!runs.pages) runs.pages = fail(error::Error::internal(runs.pages.error().text()));
  return runs;
}

void PlateRuns::read_one_after_another(const EventRules& rules, const OcrOptions& options) {
  if (!pages || boxes.empty()) return;
  line = plate_tokens(*pages, boxes.size(), single_line_mode, rules, options);
  if (line) raw = plate_tokens(*pages, boxes.size(), raw_line_mode, rules, options);
}

void PlateRuns::submit(pool::Group& group, const EventRules& rules, const OcrOptions& options) {
  if (!pages || boxes.empty()) return;
  group.submit(
      [this, &rules, &options] { line = plate_tokens(*pages, boxes.size(), single_line_mode, rules, options); });
  group.submit([this, &rules, &options] { raw = plate_tokens(*pages, boxes.size(), raw_line_mode, rules, options); });
}

Result<PlateReading> PlateRuns::reading(image::Size upright) {
  if (!pages) return fail(pages.error());
  PlateReading reading;
  if (boxes.empty()) return reading;
  if (!line) return fail(line.error());
  if (!raw) return fail(raw.error());
  for (std::size_t i = 0; i < boxes.size(); ++i)
    add_observations(reading, boxes[i], crop_tokens(std::move((*line)[i]), (*raw)[i]), upright.width, upright.height);
  return reading;
}

}  // namespace internal
}  // namespace recognize
