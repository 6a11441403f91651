#include "edit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

// Every value below is computed in 32-bit float with a fixed order of operations (and no contraction),
// so the looks give the same bytes on every machine.

namespace edit {

bool is_preset(std::string_view name) {
  static constexpr std::array<std::string_view, 6> looks = {"auto", "warm", "cool", "vivid", "sport", "bw"};
  return std::find(looks.begin(), looks.end(), name) != looks.end();
}

namespace {

using Histogram = std::array<std::uint32_t, 256>;
using ToneTable = std::array<std::uint8_t, 256>;

bool is_rgb8(const image::Image& img) {
  return img.channels == 3 && img.pixels.size() >= std::size_t(img.width) * img.height * 3;
}

std::size_t pixel_count(const image::Image& img) { return std::size_t(img.width) * img.height; }

// clamp(round(x)): halves away from zero, then limited to 0..255; nothing is truncated.
std::uint8_t to_byte(float x) { return static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0f, 255.0f)); }

float luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (float(r) * 0.2126f + float(g) * 0.7152f) + float(b) * 0.0722f;
}

float luma_at(const image::Image& rgb, std::size_t pixel) {
  const std::uint8_t* p = rgb.pixels.data() + pixel * 3;
  return luma(p[0], p[1], p[2]);
}

// Accumulated in double: a float running sum drifts by whole levels from about a million pixels on.
float mean_luma(const image::Image& rgb) {
  const std::size_t n = pixel_count(rgb);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += luma_at(rgb, i);
  return static_cast<float>(sum / double(std::max<std::size_t>(n, 1)));
}

Histogram luma_histogram(const image::Image& rgb) {
  Histogram hist{};
  const std::size_t n = pixel_count(rgb);
  for (std::size_t i = 0; i < n; ++i) {
    const float bin = std::min(std::round(luma_at(rgb, i)), 255.0f);
    ++hist[static_cast<std::size_t>(bin)];
  }
  return hist;
}

std::uint64_t total(const Histogram& hist) {
  std::uint64_t n = 0;
  for (std::uint32_t c : hist) n += c;
  return n;
}

// The count of pixels that a share of n leaves below a tone point, as the levels take it.
std::uint32_t share_of(std::uint64_t n, float share) { return static_cast<std::uint32_t>(float(n) * share); }

// The first index whose running count exceeds the threshold; 255 when none does.
int tone_point(const Histogram& hist, std::uint32_t threshold) {
  std::uint64_t running = 0;
  for (int i = 0; i < 256; ++i) {
    running += hist[i];
    if (running > threshold) return i;
  }
  return 255;
}

void apply_table(image::Image& rgb, const ToneTable& table) {
  const std::size_t bytes = pixel_count(rgb) * 3;
  for (std::size_t i = 0; i < bytes; ++i) rgb.pixels[i] = table[rgb.pixels[i]];
}

template <class F>
void map_values(image::Image& rgb, F f) {
  const std::size_t bytes = pixel_count(rgb) * 3;
  for (std::size_t i = 0; i < bytes; ++i) rgb.pixels[i] = to_byte(f(float(rgb.pixels[i])));
}

float gamma_curve(int i, float gamma) { return std::pow(float(i) / 255.0f, gamma); }

// The mean luma that a gamma would give, from the channel histograms and unrounded curve values.
float predicted_mean(const std::array<Histogram, 3>& channels, std::size_t n, float gamma) {
  static constexpr std::array<float, 3> weights = {0.2126f, 0.7152f, 0.0722f};
  float sum = 0.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i) sum += gamma_curve(i, gamma) * ((float(channels[c][i]) * weights[c]) * 255.0f);
  }
  return sum / float(std::max<std::size_t>(n, 1));
}

std::array<Histogram, 3> channel_histograms(const image::Image& rgb) {
  std::array<Histogram, 3> hists{};
  const std::size_t bytes = pixel_count(rgb) * 3;
  for (std::size_t i = 0; i < bytes; ++i) ++hists[i % 3][rgb.pixels[i]];
  return hists;
}

// Full-strength levels centred on the middle of the tonal range, from the 0.3 % and 99.7 % points.
void centred_levels(image::Image& rgb) {
  const Histogram hist = luma_histogram(rgb);
  const std::uint64_t n = total(hist);
  if (n == 0) return;
  const int lo = tone_point(hist, share_of(n, 0.003f));
  const int hi = tone_point(hist, share_of(n, 0.997f));
  if (hi - lo < 8) return;
  const float gain = std::min(255.0f / float(hi - lo), 1.8f);
  const float offset = float(lo + hi) * -0.5f + 127.5f / gain;
  map_values(rgb, [&](float v) { return (v + offset) * gain; });
}

void channel_gains(image::Image& rgb, float red, float blue) {
  const std::size_t n = pixel_count(rgb);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = rgb.pixels.data() + i * 3;
    p[0] = to_byte(float(p[0]) * red);
    p[2] = to_byte(float(p[2]) * blue);
  }
}

std::vector<float> gaussian_kernel(float sigma) {
  const int radius = static_cast<int>(std::ceil(3.0f * sigma));
  std::vector<float> kernel(std::size_t(2 * radius + 1));
  float sum = 0.0f;
  for (int k = -radius; k <= radius; ++k) {
    kernel[std::size_t(k + radius)] = std::exp(-float(k * k) / (2.0f * sigma * sigma));
    sum += kernel[std::size_t(k + radius)];
  }
  for (float& w : kernel) w /= sum;
  return kernel;
}

// Separable Gaussian blur of an RGB image, edges extended, each value rounded to a whole level.
std::vector<std::uint8_t> gaussian_blur(const image::Image& rgb, float sigma) {
  const std::vector<float> kernel = gaussian_kernel(sigma);
  const int radius = static_cast<int>(kernel.size() / 2);
  const int w = static_cast<int>(rgb.width);
  const int h = static_cast<int>(rgb.height);
  const auto at = [](int x, int y, int c, int width) { return (std::size_t(y) * std::size_t(width) + x) * 3 + c; };

  std::vector<float> across(pixel_count(rgb) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int k = -radius; k <= radius; ++k) {
          const int sx = std::clamp(x + k, 0, w - 1);
          sum += kernel[std::size_t(k + radius)] * float(rgb.pixels[at(sx, y, c, w)]);
        }
        across[at(x, y, c, w)] = sum;
      }
    }
  }
  std::vector<std::uint8_t> blurred(across.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int k = -radius; k <= radius; ++k) {
          const int sy = std::clamp(y + k, 0, h - 1);
          sum += kernel[std::size_t(k + radius)] * across[at(x, sy, c, w)];
        }
        blurred[at(x, y, c, w)] = to_byte(sum);
      }
    }
  }
  return blurred;
}

// Sharpens only where a value stands more than `threshold` levels away from its blurred surroundings,
// so flat areas and their noise stay as they were.
image::Image unsharp_mask(const image::Image& rgb, float sigma, int threshold) {
  image::Image out = rgb;
  const std::vector<std::uint8_t> blurred = gaussian_blur(rgb, sigma);
  for (std::size_t i = 0; i < blurred.size(); ++i) {
    const int v = rgb.pixels[i];
    const int b = blurred[i];
    if (std::abs(v - b) > threshold) out.pixels[i] = static_cast<std::uint8_t>(std::clamp(2 * v - b, 0, 255));
  }
  return out;
}

float auto_target(float reference) { return reference < 110.0f ? (110.0f - reference) * 0.35f + reference : reference; }

}  // namespace

void auto_levels(image::Image& rgb) {
  if (!is_rgb8(rgb)) return;
  const Histogram hist = luma_histogram(rgb);
  const std::uint64_t n = total(hist);
  if (n == 0) return;
  const int lo = tone_point(hist, share_of(n, 0.005f));
  const int hi = tone_point(hist, share_of(n, 0.995f));
  const float black = float(lo) * 0.5f;
  const float white = float(255 - hi) * 0.5f + float(hi);
  const float span = white - black;
  if (span < 8.0f) return;
  const float gain = std::min(255.0f / span, 1.6f);
  map_values(rgb, [&](float v) { return (v - black) * gain; });
}

void contrast(image::Image& rgb, float factor) {
  if (!is_rgb8(rgb)) return;
  map_values(rgb, [&](float v) { return (v + -128.0f) * factor + 128.0f; });
}

void saturate(image::Image& rgb, float factor) {
  if (!is_rgb8(rgb)) return;
  const std::size_t n = pixel_count(rgb);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = rgb.pixels.data() + i * 3;
    const float y = luma(p[0], p[1], p[2]);
    for (int c = 0; c < 3; ++c) p[c] = to_byte((float(p[c]) - y) * factor + y);
  }
}

void s_curve(image::Image& rgb, float strength) {
  if (!is_rgb8(rgb)) return;
  ToneTable table;
  for (int i = 0; i < 256; ++i) {
    const float x = float(i) / 255.0f;
    const float y = x + strength * ((3.0f - (x + x)) * (x * x) - x);
    table[std::size_t(i)] = to_byte(y * 255.0f);
  }
  apply_table(rgb, table);
}

void keep_brightness(image::Image& rgb, float target) {
  if (!is_rgb8(rgb) || target >= 254.0f) return;
  if (mean_luma(rgb) >= target) return;
  const std::array<Histogram, 3> channels = channel_histograms(rgb);
  const std::size_t n = pixel_count(rgb);
  float low = 0.05f;
  float high = 1.0f;
  for (int step = 0; step < 24; ++step) {
    const float mid = (high + low) * 0.5f;
    if (predicted_mean(channels, n, mid) < target) {
      high = mid;
    } else {
      low = mid;
    }
  }
  ToneTable table;
  for (int i = 0; i < 256; ++i) table[std::size_t(i)] = to_byte(gamma_curve(i, low) * 255.0f);
  apply_table(rgb, table);
}

image::Image apply(const image::Image& img, std::string_view look) {
  image::Image work = image::to_rgb8(img);
  if (!is_preset(look)) return work;
  const float reference = mean_luma(work);
  float target = reference;
  if (look == "auto") {
    centred_levels(work);
    s_curve(work, 0.35f);
    saturate(work, 1.18f);
    target = auto_target(reference);
  } else if (look == "warm") {
    auto_levels(work);
    channel_gains(work, 1.06f, 0.93f);
    saturate(work, 1.08f);
  } else if (look == "cool") {
    auto_levels(work);
    channel_gains(work, 0.95f, 1.06f);
  } else if (look == "vivid") {
    auto_levels(work);
    contrast(work, 1.12f);
    saturate(work, 1.3f);
  } else if (look == "sport") {
    auto_levels(work);
    contrast(work, 1.18f);
    saturate(work, 1.15f);
    work = unsharp_mask(work, 1.2f, 3);
  } else if (look == "bw") {
    auto_levels(work);
    saturate(work, 0.0f);
    contrast(work, 1.15f);
  }
  keep_brightness(work, target);
  return work;
}

image::Image render(const image::Image& img, std::optional<std::string_view> look, std::uint32_t size) {
  // Fitting first lets the look work on the small image.
  image::Image fitted = image::fit_within(img, size, size);
  if (look && is_preset(*look)) return edit::apply(fitted, *look);
  return fitted;
}

bool changes(const image::Image& img, std::string_view look) {
  if (!is_preset(look)) return false;
  const image::Image before = image::to_rgb8(img);
  const image::Image after = edit::apply(img, look);
  const std::size_t common = std::min(before.pixels.size(), after.pixels.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < common; ++i) sum += std::uint64_t(std::abs(int(before.pixels[i]) - int(after.pixels[i])));
  const double mean = double(sum) / double(std::max<std::size_t>(before.pixels.size(), 1));
  return mean >= 2.0;
}

}  // namespace edit
