/*
 * Measures a photo's technical quality on a copy shrunk to fit a 1024 square. Pixels become
 * integer grey levels, and from these come the mean brightness, the shares of near-white and
 * near-black pixels, and a sharpness taken from the Laplacian's variance over a 6 × 4 grid.
 * Quality values round-trip through JSON objects with four numeric keys. reasons judges one photo
 * against its event's medians, with thresholds picked by strictness.
 */
#include "quality.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace quality {
namespace {

using nlohmann::json;

constexpr std::uint32_t measure_box = 1024;
constexpr std::uint8_t bright_level = 250;
constexpr std::uint8_t dark_level = 6;
constexpr int grid_columns = 6;
constexpr int grid_rows = 4;

// BT.709 weights in whole numbers, the quotient cut (not rounded); alpha ignored.
std::vector<std::uint8_t> grey_levels(const image::Image& img) {
  const std::size_t count = std::size_t(img.width) * img.height;
  // A single-channel image already holds grey levels, so its first width × height bytes are taken
  // as they are.
  if (img.channels == 1) return {img.pixels.begin(), img.pixels.begin() + std::ptrdiff_t(count)};
  std::vector<std::uint8_t> grey(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &img.pixels[i * img.channels];
    // The weights sum to 10000, so white (255, 255, 255) stays 255; pure red 255 gives 542130 /
    // 10000, cut to 54.
    grey[i] = std::uint8_t((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u);
  }
  return grey;
}

struct Cell {
  double sum = 0;
  double squares = 0;
  std::uint32_t count = 0;
};

// Variance of the Laplacian per cell of a 6 x 4 grid, over the interior pixels.
float sharpness_of(const std::vector<std::uint8_t>& grey, std::uint32_t width, std::uint32_t height) {
  std::array<Cell, grid_columns * grid_rows> cells{};
  for (std::uint32_t y = 1; y + 1 < height; ++y) {
    const std::uint8_t* row = &grey[std::size_t(y) * width];
    const std::uint8_t* above = row - width;
    const std::uint8_t* below = row + width;
    // The cell row is scaled from y, then multiplied into a flat index: with height 768 and y 400,
    // 4 × 400 / 768 = 2, so cells 12 to 17.
    const std::size_t cell_row = std::size_t(grid_rows) * y / height * grid_columns;
    for (std::uint32_t x = 1; x + 1 < width; ++x) {
      // A 4-neighbour Laplacian; the border rows and columns are skipped so every neighbour
      // exists, which leaves an image under 3 pixels wide or high with no cells and a sharpness of
      // 0.
      const float l = 4.0f * float(row[x]) - float(row[x - 1]) - float(row[x + 1]) - float(above[x]) - float(below[x]);
      const float l2 = l * l;
      Cell& cell = cells[cell_row + std::size_t(grid_columns) * x / width];
      cell.sum += double(l);
      cell.squares += double(l2);
      ++cell.count;
    }
  }
  std::vector<double> variances;
  for (const Cell& cell : cells) {
    if (cell.count == 0) continue;
    const double mean = cell.sum / cell.count;
    // The variance as the mean of the squares less the square of the mean.
    variances.push_back(cell.squares / cell.count - mean * mean);
  }
  // Highest first; only the two sharpest cells count, so one sharp area sets the score however
  // blurred the rest is.
  std::ranges::sort(variances, [](double a, double b) { return std::strong_order(a, b) > 0; });
  if (variances.empty()) return 0;
  if (variances.size() == 1) return float(variances[0]);
  return float((variances[0] + variances[1]) / 2);
}

struct Level {
  float sharpness_ratio;
  float dark_ratio;
  float dark_limit;
  float bright_limit;
};

// Per level: the share of the median sharpness below which a photo is blurred, the share of the
// median brightness for darkness, and the absolute dark and bright limits on mean grey; stricter
// levels raise the first three and lower the last.
constexpr Level gentle{0.2f, 0.5f, 18.0f, 235.0f};
constexpr Level normal{0.33f, 0.6f, 25.0f, 225.0f};
constexpr Level strict{0.5f, 0.7f, 35.0f, 210.0f};
constexpr float dark_ceiling = 80.0f;
constexpr float dark_share = 0.45f;
constexpr float bright_share = 0.3f;

const Level& level_of(std::string_view strictness) {
  if (strictness == "gentle") return gentle;
  if (strictness == "strict") return strict;
  return normal;
}

float median_of(std::vector<float> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values, [](float a, float b) { return std::strong_order(a, b) < 0; });
  // For an even count this takes the upper middle value: of four values, index 2.
  return values[values.size() / 2];
}

}  // namespace

Quality measure(const image::Image& img) {
  if (img.empty()) return {};
  const image::Image fitted = image::resize_to_fit(img, measure_box, measure_box);
  const std::vector<std::uint8_t> grey = grey_levels(fitted);
  double sum = 0;
  std::uint64_t bright = 0, dark = 0;
  for (const std::uint8_t level : grey) {
    sum += level;
    bright += level >= bright_level;
    // Each comparison adds 1 when it holds and 0 otherwise.
    dark += level < dark_level;
  }
  // At least 1, so an image with no pixels divides by 1 rather than by 0.
  const double pixels = double(std::max<std::size_t>(grey.size(), 1));
  return Quality{
      .sharpness = sharpness_of(grey, fitted.width, fitted.height),
      .brightness = float(sum / pixels),
      .clipped_high = float(double(bright) / pixels),
      .clipped_low = float(double(dark) / pixels),
  };
}

Result<Quality> measure_file(const std::filesystem::path& path) {
  auto img = image::decode_file(path);
  if (!img) return fail(img.error());
  return measure(*img);
}

json to_json(const Quality& q) {
  return json{
      {"brightness", double(q.brightness)},
      {"clipped_high", double(q.clipped_high)},
      {"clipped_low", double(q.clipped_low)},
      {"sharpness", double(q.sharpness)},
  };
}

std::optional<Quality> from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto number = [&value](const char* key) -> std::optional<float> {
    auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    return float(found->get<double>());
  };
  auto sharpness = number("sharpness");
  auto brightness = number("brightness");
  auto clipped_high = number("clipped_high");
  auto clipped_low = number("clipped_low");
  if (!sharpness || !brightness || !clipped_high || !clipped_low) return std::nullopt;
  return Quality{*sharpness, *brightness, *clipped_high, *clipped_low};
}

std::optional<Quality> from_text(std::string_view text) {
  // With exceptions off, bad text yields a discarded value instead of throwing.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return from_json(value);
}

Medians medians(std::span<const Quality> measured) {
  std::vector<float> sharpness, brightness;
  for (const Quality& q : measured) {
    sharpness.push_back(q.sharpness);
    brightness.push_back(q.brightness);
  }
  return Medians{median_of(std::move(sharpness)), median_of(std::move(brightness))};
}

std::vector<std::string_view> reasons(const Quality& q, Medians medians, std::string_view strictness) {
  const Level& level = level_of(strictness);
  std::vector<std::string_view> found;
  // A median of 0 turns the blur test off; at normal, a median of 100 flags any sharpness under
  // 33.
  if (medians.sharpness > 0 && q.sharpness < level.sharpness_ratio * medians.sharpness) found.push_back(blurred);
  // Too dark below the absolute limit, or below the median share while under 80 (normal, median
  // 100: brightness 50 is under both 60 and 80), or with more than 45% of pixels crushed.
  if (q.brightness < level.dark_limit ||
      (q.brightness < level.dark_ratio * medians.brightness && q.brightness < dark_ceiling) ||
      q.clipped_low > dark_share)
    found.push_back(too_dark);
  if (q.brightness > level.bright_limit || q.clipped_high > bright_share) found.push_back(burnt);
  return found;
}

}  // namespace quality
