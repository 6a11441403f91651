// What is computed around the two models: decoding the detector's grids, removing overlaps,
// choosing the subjects, aligning a face onto the template, the embedding's bytes and the tile.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "faces.h"

namespace faces {
namespace {

// Lower bound for denominators such as a union area or a landmark spread, so degenerate input
// divides by a tiny positive number instead of zero.
constexpr float epsilon = 1.1920929e-07f;

// The published five-point template for 112 x 112 crops, centred on its mean.
constexpr float template_mean_x = 56.02616f;
constexpr float template_mean_y = 71.90078f;
// Offsets from the template mean. Adding the mean gives each target pixel in the crop; for
// example, the first point lands at (38.29, 51.70).
constexpr std::array<std::array<float, 2>, 5> centred_template = {{
    {-17.73156f, -20.20448f},
    {17.50564f, -20.39938f},
    {-0.00096f, -0.16418f},
    {-14.47686f, 20.46472f},
    {14.70374f, 20.30332f},
}};

// Intersection over union of two boxes given as top-left corner plus size. Overlap widths are
// clamped at 0, so disjoint boxes give 0, and the union is floored at epsilon, so two zero-area
// boxes give 0 rather than NaN. For example, two 10 x 10 boxes shifted 5 apart in x share 50,
// their union is 150, and the result is 0.333.
float iou(const Face& a, const Face& b) {
  const float iw = std::max(0.0f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  const float inter = iw * ih;
  const float uni = std::max(a.w * a.h + b.w * b.h - inter, epsilon);
  return inter / uni;
}

// Rounds to the nearest integer and clamps to 0..255, so overshooting interpolation saturates. A
// NaN becomes black.
std::uint8_t round_sample(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

// A float as a whole pixel, NaN as 0 and infinities clamped, so no conversion overflows.
long whole_pixels(float v) {
  if (std::isnan(v)) return 0;
  // 1e9 fits in a long even where long is 32 bits, so the cast cannot overflow.
  constexpr float limit = 1e9f;
  return static_cast<long>(std::clamp(v, -limit, limit));
}

// Float as JSON number text. Non-finite values become null because JSON has no NaN or infinity. A
// result without a point or exponent gets ".0", so 12 is written as "12.0".
std::string float_text(float v) {
  if (!std::isfinite(v)) return "null";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Outputs come in four trios of roles: class scores 0-2, objectness 3-5, boxes 6-8 and landmarks
// 9-11, for strides 8, 16 and 32. Each grid has 640/stride cells per side (80, 40, 20). Cell i
// sits at column i % grid and row i / grid; for example, stride 16 and i = 85 give column 5, row
// 2.
std::vector<Face> decode(const DetectorOutputs& outputs) {
  std::vector<Face> candidates;
  constexpr int strides[] = {8, 16, 32};
  for (int k = 0; k < 3; ++k) {
    const auto s = static_cast<float>(strides[k]);
    const std::size_t grid = static_cast<std::size_t>(640 / strides[k]);
    const auto& cls = outputs[k];
    const auto& obj = outputs[3 + k];
    const auto& box = outputs[6 + k];
    const auto& kps = outputs[9 + k];
    const std::size_t n = std::min(cls.size(), obj.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Geometric mean of the clamped class and objectness scores. For example, 0.9 and 0.8 give
      // 0.849, which passes the 0.8 threshold.
      const float score = std::sqrt(std::clamp(cls[i], 0.0f, 1.0f) * std::clamp(obj[i], 0.0f, 1.0f));
      // A NaN score fails this test too.
      if (!(score >= 0.8f)) continue;
      // Break rather than skip: the sizes needed only grow with i, so every later cell would be
      // short too.
      if (box.size() < 4 * i + 4 || kps.size() < 10 * i + 10) break;
      const auto q = static_cast<float>(i % grid);
      const auto r = static_cast<float>(i / grid);
      Face face;
      // Box offsets are in cell units and the size is log-encoded. For example, at stride 8,
      // column 10 with offset 0.5 gives cx = 84; a size of ln 4 gives w = 32, so x = 68.
      const float cx = (box[4 * i] + q) * s;
      const float cy = (box[4 * i + 1] + r) * s;
      face.w = std::exp(box[4 * i + 2]) * s;
      face.h = std::exp(box[4 * i + 3]) * s;
      face.x = cx - face.w / 2;
      face.y = cy - face.h / 2;
      for (int j = 0; j < 5; ++j) {
        // Five landmark (x, y) pairs, interleaved, decoded like the box centre.
        face.landmarks[2 * j] = (kps[10 * i + 2 * j] + q) * s;
        face.landmarks[2 * j + 1] = (kps[10 * i + 2 * j + 1] + r) * s;
      }
      face.score = score;
      candidates.push_back(face);
    }
  }
  return candidates;
}

// Greedy non-maximum suppression in descending score order. total_order maps a float's bits to an
// integer that sorts like the float, with negative values flipped so more negative sorts lower.
// The stable sort keeps decode's order among ties, finer strides first.
std::vector<Face> suppress(std::vector<Face> candidates) {
  auto total_order = [](float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Face& a, const Face& b) { return total_order(a.score) > total_order(b.score); });
  std::vector<Face> kept;
  for (const auto& candidate : candidates) {
    // A candidate is kept only if its IoU with every kept face is below 0.3; a NaN IoU counts as
    // overlapping.
    bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Face& k) { return !(iou(candidate, k) < 0.3f); });
    if (!overlaps) kept.push_back(candidate);
  }
  return kept;
}

// Drops faces shorter than 40 px or shorter than 4% of the photo's longer side, NaN heights
// included. For example, a 4000 x 3000 photo sets the floor at 160, so a 150-tall face is dropped.
// Boxes must already be in photo pixels.
std::vector<Face> keep_subjects(std::vector<Face> faces, std::uint32_t width, std::uint32_t height) {
  const float floor = 0.04f * static_cast<float>(std::max(width, height));
  std::erase_if(faces, [&](const Face& f) { return !(f.h >= 40.0f && f.h >= floor); });
  return faces;
}

// Bilinear sample at a sub-pixel position. Neighbours outside the image count as 0, so edges fade
// to black within one pixel.
std::array<std::uint8_t, 3> bilinear(const image::Image& rgb, float x, float y) {
  // Far outside (or not a position at all) everything is black, and floor() stays in range.
  const auto w = static_cast<float>(rgb.width);
  const auto h = static_cast<float>(rgb.height);
  if (!std::isfinite(x) || !std::isfinite(y) || x < -1.0f || y < -1.0f || x > w || y > h) return {0, 0, 0};
  const float fx0 = std::floor(x);
  const float fy0 = std::floor(y);
  const auto x0 = static_cast<long>(fx0);
  const auto y0 = static_cast<long>(fy0);
  const float fx = x - fx0;
  const float fy = y - fy0;
  auto at = [&](long col, long row, int c) -> float {
    if (col < 0 || row < 0 || col >= static_cast<long>(rgb.width) || row >= static_cast<long>(rgb.height)) return 0;
    // Pixels are three interleaved bytes, with rows stride() bytes apart.
    return rgb.pixels[static_cast<std::size_t>(row) * rgb.stride() + static_cast<std::size_t>(col) * 3 + c];
  };
  std::array<std::uint8_t, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float p00 = at(x0, y0, c), p10 = at(x0 + 1, y0, c);
    const float p01 = at(x0, y0 + 1, c), p11 = at(x0 + 1, y0 + 1, c);
    // p00 weighs (1-fx)(1-fy). For example, x = 2.25 mixes 75% of column 2 with 25% of column 3.
    out[c] = round_sample((fx * p11 + (1 - fx) * p01) * fy + (fx * p10 + (1 - fx) * p00) * (1 - fy));
  }
  return out;
}

// Fits by least squares a similarity (a, b for scale and rotation, plus a translation) from the
// landmarks onto the template. It then fills each crop pixel by inverting it: x = (a du + b dv)/d
// and y = (a dv - b du)/d, where d = a²+b². Landmarks already equal to the template give a = 1, b
// = 0 and a plain copy.
image::Image aligned_crop(const image::Image& rgb, const Face& face) {
  float mx = 0, my = 0;
  for (int i = 0; i < 5; ++i) {
    mx += face.landmarks[2 * i];
    my += face.landmarks[2 * i + 1];
  }
  mx /= 5;
  my /= 5;
  float s = 0, sa = 0, sb = 0;
  for (int i = 0; i < 5; ++i) {
    const float X = face.landmarks[2 * i] - mx;
    const float Y = face.landmarks[2 * i + 1] - my;
    const auto [tx, ty] = centred_template[i];
    s += X * X + Y * Y;
    sa += X * tx + Y * ty;
    sb += X * ty - Y * tx;
  }
  // If all five landmarks coincide, a and b become 0, so every crop pixel samples (0, 0) rather
  // than NaN.
  s = std::max(s, epsilon);
  const float a = sa / s;
  const float b = sb / s;
  const float ox = template_mean_x - (a * mx - b * my);
  const float oy = template_mean_y - (b * mx + a * my);
  const float d = std::max(a * a + b * b, epsilon);
  // Filled in raster order, with out advancing three bytes per pixel.
  image::Image crop{.width = 112, .height = 112, .channels = 3, .pixels = std::vector<std::uint8_t>(112 * 112 * 3)};
  auto* out = crop.pixels.data();
  for (int v = 0; v < 112; ++v) {
    for (int u = 0; u < 112; ++u, out += 3) {
      const float du = static_cast<float>(u) - ox;
      const float dv = static_cast<float>(v) - oy;
      const auto pixel = bilinear(rgb, (a * du + b * dv) / d, (a * dv - b * du) / d);
      std::copy(pixel.begin(), pixel.end(), out);
    }
  }
  return crop;
}

// Four little-endian bytes per float on any host; for example, 1.0f becomes 00 00 80 3F.
std::vector<std::uint8_t> to_blob(const Embedding& embedding) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(embedding.size() * 4);
  for (float v : embedding) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

// Inverse of to_blob. Trailing bytes short of a whole float are dropped, and an empty span gives
// an empty embedding.
Embedding from_blob(std::span<const std::uint8_t> bytes) {
  Embedding out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(bytes[i + k]) << (8 * k);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// Square of 1.5 times the longer box side, centred on the box, clipped to the image and at least 1
// px, then resized to 160 x 160. For example, a 100 x 80 box at (50, 40) gives side 150 and corner
// (25, 5). Near an edge the tile is narrower and gets stretched.
Status save_face_tile(const image::Image& rgb, const Face& face, const std::filesystem::path& path) {
  const float side = std::max(1.5f * std::max(face.w, face.h), 1.0f);
  const float cx = face.x + face.w / 2;
  const float cy = face.y + face.h / 2;
  auto corner = [](float v, std::uint32_t extent) {
    // The float clamp keeps the value inside the image; the long clamp guards the truncated
    // result.
    v = std::min(std::max(v, 0.0f), static_cast<float>(extent) - 1);
    return std::clamp<long>(whole_pixels(v), 0, static_cast<long>(extent) - 1);
  };
  const long left = corner(cx - side / 2, rgb.width);
  const long top = corner(cy - side / 2, rgb.height);
  const long s = whole_pixels(side);
  const auto width = static_cast<std::uint32_t>(std::max(1L, std::min(s, static_cast<long>(rgb.width) - left)));
  const auto height = static_cast<std::uint32_t>(std::max(1L, std::min(s, static_cast<long>(rgb.height) - top)));
  image::Image crop{.width = width, .height = height, .channels = 3, .pixels = {}};
  crop.pixels.resize(crop.stride() * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    const auto* from =
        rgb.pixels.data() + (static_cast<std::size_t>(top) + r) * rgb.stride() + static_cast<std::size_t>(left) * 3;
    // Copies whole rows, so rgb must be three bytes per pixel like the crop.
    std::memcpy(crop.pixels.data() + r * crop.stride(), from, crop.stride());
  }
  return image::save(image::resize_exact(crop, 160, 160), path);
}

// Box as "[x,y,w,h]", for example "[12.5,40.0,100.0,120.0]".
std::string box_json(const Face& face) {
  return "[" + float_text(face.x) + "," + float_text(face.y) + "," + float_text(face.w) + "," + float_text(face.h) +
         "]";
}

}  // namespace faces
