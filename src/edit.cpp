#include "edit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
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

// clamp(round(x)): halves away from zero, then limited to 0..255; nothing is truncated. Adding 0.5 in
// double is exact for every float that matters here, so the floor of the sum rounds halves up, and
// negative values end at 0 either way; this keeps a libm call out of the per-pixel loops.
std::uint8_t to_byte(float x) { return static_cast<std::uint8_t>(std::clamp(double(x) + 0.5, 0.0, 255.0)); }

// The three products of the luma for every channel value, so a pixel's luma costs two additions.
struct LumaTerms {
  std::array<float, 256> r, g, b;
  LumaTerms() {
    for (int i = 0; i < 256; ++i) {
      r[std::size_t(i)] = float(i) * 0.2126f;
      g[std::size_t(i)] = float(i) * 0.7152f;
      b[std::size_t(i)] = float(i) * 0.0722f;
    }
  }
  float operator()(const std::uint8_t* p) const { return (r[p[0]] + g[p[1]]) + b[p[2]]; }
};

const LumaTerms& luma_terms() {
  static const LumaTerms terms;
  return terms;
}

// What the tone steps need to know of an image: its mean luma (accumulated in double: a float
// running sum drifts by whole levels from about a million pixels on), the luma histogram and the
// histogram of each channel.
struct Measures {
  double luma_sum = 0.0;
  std::size_t pixels = 0;
  Histogram luma{};
  std::array<Histogram, 3> channels{};

  float mean() const { return static_cast<float>(luma_sum / double(std::max<std::size_t>(pixels, 1))); }

  // Pixels in pixel order, so the sum is the same whichever pass takes it.
  void add(const std::uint8_t* p, std::size_t count) {
    const LumaTerms& terms = luma_terms();
    for (std::size_t i = 0; i < count; ++i, p += 3) {
      const float y = terms(p);
      luma_sum += y;
      ++luma[std::min<std::size_t>(static_cast<std::size_t>(double(y) + 0.5), 255)];
      ++channels[0][p[0]];
      ++channels[1][p[1]];
      ++channels[2][p[2]];
    }
    pixels += count;
  }
};

Measures measure(const image::Image& rgb) {
  Measures m;
  m.add(rgb.pixels.data(), pixel_count(rgb));
  return m;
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

ToneTable identity_table() {
  ToneTable table;
  for (int i = 0; i < 256; ++i) table[std::size_t(i)] = std::uint8_t(i);
  return table;
}

// A step that maps each value alone is a table of its 256 results.
template <class F>
ToneTable value_table(F f) {
  ToneTable table;
  for (int i = 0; i < 256; ++i) table[std::size_t(i)] = to_byte(f(float(i)));
  return table;
}

// `first`, then `then`: one lookup for two steps.
ToneTable followed_by(const ToneTable& first, const ToneTable& then) {
  ToneTable table;
  for (std::size_t i = 0; i < 256; ++i) table[i] = then[first[i]];
  return table;
}

void apply_table(image::Image& rgb, const ToneTable& table) {
  const std::size_t bytes = pixel_count(rgb) * 3;
  for (std::size_t i = 0; i < bytes; ++i) rgb.pixels[i] = table[rgb.pixels[i]];
}

ToneTable half_levels_table(const Histogram& hist) {
  const std::uint64_t n = total(hist);
  if (n == 0) return identity_table();
  const int lo = tone_point(hist, share_of(n, 0.005f));
  const int hi = tone_point(hist, share_of(n, 0.995f));
  const float black = float(lo) * 0.5f;
  const float white = float(255 - hi) * 0.5f + float(hi);
  const float span = white - black;
  if (span < 8.0f) return identity_table();
  const float gain = std::min(255.0f / span, 1.6f);
  return value_table([&](float v) { return (v - black) * gain; });
}

// Full-strength levels centred on the middle of the tonal range, from the 0.3 % and 99.7 % points.
ToneTable centred_levels_table(const Histogram& hist) {
  const std::uint64_t n = total(hist);
  if (n == 0) return identity_table();
  const int lo = tone_point(hist, share_of(n, 0.003f));
  const int hi = tone_point(hist, share_of(n, 0.997f));
  if (hi - lo < 8) return identity_table();
  const float gain = std::min(255.0f / float(hi - lo), 1.8f);
  const float offset = float(lo + hi) * -0.5f + 127.5f / gain;
  return value_table([&](float v) { return (v + offset) * gain; });
}

ToneTable contrast_table(float factor) {
  return value_table([&](float v) { return (v + -128.0f) * factor + 128.0f; });
}

ToneTable s_curve_table(float strength) {
  ToneTable table;
  for (int i = 0; i < 256; ++i) {
    const float x = float(i) / 255.0f;
    const float y = x + strength * ((3.0f - (x + x)) * (x * x) - x);
    table[std::size_t(i)] = to_byte(y * 255.0f);
  }
  return table;
}

ToneTable gain_table(float gain) {
  return value_table([&](float v) { return v * gain; });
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

// The gamma table that brings the measured image up to the target; none when it is bright enough.
std::optional<ToneTable> brightness_table(const Measures& m, float target) {
  if (target >= 254.0f || m.mean() >= target) return std::nullopt;
  float low = 0.05f;
  float high = 1.0f;
  for (int step = 0; step < 24; ++step) {
    const float mid = (high + low) * 0.5f;
    if (predicted_mean(m.channels, m.pixels, mid) < target) {
      high = mid;
    } else {
      low = mid;
    }
  }
  ToneTable table;
  for (int i = 0; i < 256; ++i) table[std::size_t(i)] = to_byte(gamma_curve(i, low) * 255.0f);
  return table;
}

// The steps of a look that touch one pixel at a time, fused into one pass: a table per channel
// (levels, contrast, S-curve, channel gains), then saturation around the pixel's luma, then one
// table for all channels (the contrast after black and white).
struct PixelSteps {
  std::array<ToneTable, 3> tables{identity_table(), identity_table(), identity_table()};
  std::optional<float> saturation;
  std::optional<ToneTable> after;

  void then_all(const ToneTable& table) {
    for (ToneTable& t : tables) t = followed_by(t, table);
  }

  // Runs the steps over `count` pixels in place.
  void run(std::uint8_t* p, std::size_t count) const {
    const LumaTerms& terms = luma_terms();
    for (std::size_t i = 0; i < count; ++i, p += 3) {
      for (std::size_t c = 0; c < 3; ++c) p[c] = tables[c][p[c]];
      if (saturation) {
        const float y = terms(p);
        for (std::size_t c = 0; c < 3; ++c) p[c] = to_byte((float(p[c]) - y) * *saturation + y);
      }
      if (after) {
        for (std::size_t c = 0; c < 3; ++c) p[c] = (*after)[p[c]];
      }
    }
  }
};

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

// Sharpens only where a value stands more than `threshold` levels away from its blurred surroundings
// (a separable Gaussian, edges extended, each blurred value rounded to a whole level), so flat areas
// and their noise stay as they were. Works in place, row by row: the rows blurred across are kept in
// a ring of 2 radius + 1, each made from the row before it is sharpened. Each finished row goes to
// `finished`.
template <class Finished>
void unsharp_mask(image::Image& rgb, float sigma, int threshold, Finished finished) {
  const std::vector<float> kernel = gaussian_kernel(sigma);
  const std::size_t taps = kernel.size();
  const std::size_t radius = taps / 2;
  const std::size_t w = rgb.width, h = rgb.height, row = w * 3;
  if (w == 0 || h == 0) return;
  std::vector<float> padded((w + 2 * radius) * 3);
  std::vector<float> ring(taps * row);
  std::vector<float> sum(row);
  const auto blur_across = [&](std::size_t y) {
    const std::uint8_t* src = rgb.pixels.data() + y * row;
    for (std::size_t x = 0; x < w + 2 * radius; ++x) {
      const std::size_t sx = std::clamp<std::ptrdiff_t>(std::ptrdiff_t(x) - std::ptrdiff_t(radius), 0, w - 1);
      for (std::size_t c = 0; c < 3; ++c) padded[x * 3 + c] = float(src[sx * 3 + c]);
    }
    float* out = ring.data() + (y % taps) * row;
    std::fill(out, out + row, 0.0f);
    for (std::size_t k = 0; k < taps; ++k) {
      const float weight = kernel[k];
      const float* in = padded.data() + k * 3;
      for (std::size_t i = 0; i < row; ++i) out[i] += weight * in[i];
    }
  };
  for (std::size_t y = 0; y < std::min(radius, h); ++y) blur_across(y);
  for (std::size_t y = 0; y < h; ++y) {
    if (y + radius < h) blur_across(y + radius);
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < taps; ++k) {
      const std::size_t sy = std::clamp<std::ptrdiff_t>(std::ptrdiff_t(y + k) - std::ptrdiff_t(radius), 0, h - 1);
      const float weight = kernel[k];
      const float* in = ring.data() + (sy % taps) * row;
      for (std::size_t i = 0; i < row; ++i) sum[i] += weight * in[i];
    }
    std::uint8_t* values = rgb.pixels.data() + y * row;
    for (std::size_t i = 0; i < row; ++i) {
      const int v = values[i];
      const int b = to_byte(sum[i]);
      if (std::abs(v - b) > threshold) values[i] = static_cast<std::uint8_t>(std::clamp(2 * v - b, 0, 255));
    }
    finished(values, w);
  }
}

float auto_target(float reference) { return reference < 110.0f ? (110.0f - reference) * 0.35f + reference : reference; }

// The look's pixel steps, from the histogram of the working image before any step.
PixelSteps steps_of(std::string_view look, const Histogram& luma) {
  PixelSteps steps;
  if (look == "auto") {
    steps.then_all(followed_by(centred_levels_table(luma), s_curve_table(0.35f)));
    steps.saturation = 1.18f;
    return steps;
  }
  steps.then_all(half_levels_table(luma));
  if (look == "warm") {
    steps.tables[0] = followed_by(steps.tables[0], gain_table(1.06f));
    steps.tables[2] = followed_by(steps.tables[2], gain_table(0.93f));
    steps.saturation = 1.08f;
  } else if (look == "cool") {
    steps.tables[0] = followed_by(steps.tables[0], gain_table(0.95f));
    steps.tables[2] = followed_by(steps.tables[2], gain_table(1.06f));
  } else if (look == "vivid") {
    steps.then_all(contrast_table(1.12f));
    steps.saturation = 1.3f;
  } else if (look == "sport") {
    steps.then_all(contrast_table(1.18f));
    steps.saturation = 1.15f;
  } else if (look == "bw") {
    steps.saturation = 0.0f;
    steps.after = contrast_table(1.15f);
  }
  return steps;
}

}  // namespace

void auto_levels(image::Image& rgb) {
  if (!is_rgb8(rgb)) return;
  apply_table(rgb, half_levels_table(measure(rgb).luma));
}

void contrast(image::Image& rgb, float factor) {
  if (!is_rgb8(rgb)) return;
  apply_table(rgb, contrast_table(factor));
}

void saturate(image::Image& rgb, float factor) {
  if (!is_rgb8(rgb)) return;
  PixelSteps steps;
  steps.saturation = factor;
  steps.run(rgb.pixels.data(), pixel_count(rgb));
}

void s_curve(image::Image& rgb, float strength) {
  if (!is_rgb8(rgb)) return;
  apply_table(rgb, s_curve_table(strength));
}

void keep_brightness(image::Image& rgb, float target) {
  if (!is_rgb8(rgb) || target >= 254.0f) return;
  if (auto table = brightness_table(measure(rgb), target)) apply_table(rgb, *table);
}

// Three passes over the pixels whatever the look: measure, the fused steps (measuring the result
// as it goes), the brightness table; "sport" sharpens within the second.
image::Image apply(image::Image img, std::string_view look) {
  image::Image work = img.channels == 3 ? std::move(img) : image::to_rgb8(img);
  if (!is_preset(look) || !is_rgb8(work)) return work;
  const Measures before = measure(work);
  const float reference = before.mean();
  const float target = look == "auto" ? auto_target(reference) : reference;
  const PixelSteps steps = steps_of(look, before.luma);
  Measures after;
  std::uint8_t* pixels = work.pixels.data();
  if (look == "sport") {
    steps.run(pixels, pixel_count(work));
    unsharp_mask(work, 1.2f, 3, [&](const std::uint8_t* row, std::size_t count) { after.add(row, count); });
  } else {
    // A band at a time keeps the pixels in cache between the steps and their measure.
    constexpr std::size_t band = 4096;
    const std::size_t n = pixel_count(work);
    for (std::size_t i = 0; i < n; i += band) {
      const std::size_t count = std::min(band, n - i);
      steps.run(pixels + i * 3, count);
      after.add(pixels + i * 3, count);
    }
  }
  if (auto table = brightness_table(after, target)) apply_table(work, *table);
  return work;
}

image::Image render(const image::Image& img, std::optional<std::string_view> look, std::uint32_t size) {
  // Fitting first lets the look work on the small image.
  image::Image fitted = image::fit_within(img, size, size);
  if (look && is_preset(*look)) return edit::apply(std::move(fitted), *look);
  return fitted;
}

bool changes(const image::Image& img, std::string_view look) {
  if (!is_preset(look)) return false;
  const image::Image before = image::to_rgb8(img);
  const image::Image after = edit::apply(before, look);
  const std::size_t common = std::min(before.pixels.size(), after.pixels.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < common; ++i) sum += std::uint64_t(std::abs(int(before.pixels[i]) - int(after.pixels[i])));
  const double mean = double(sum) / double(std::max<std::size_t>(before.pixels.size(), 1));
  return mean >= 2.0;
}

}  // namespace edit
