// Gallery images: a photo's view, and when the gallery has a watermark text, the view with that
// text written over it in a repeating diagonal pattern, made once and kept in a cache folder.

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "gallery.h"
#include "gallery/share.h"
#include "image.h"
#include "library.h"

namespace gallery {
namespace {

constexpr float rotation_sin = 0.43496552f;
constexpr float rotation_cos = 0.90044713f;
constexpr float tile_height_factor = 2.6f;
constexpr float shadow_strength = 0.3f;
constexpr float text_strength = 0.38f;

std::string valid_utf8(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())),
                                                  g_free);
  return valid.get();
}

std::string upper(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(text.data(), static_cast<gssize>(text.size())), g_free);
  return upper.get();
}

// The view to send or to mark; the look thumbnail stands in when the view cannot be made.
Result<std::filesystem::path> source_of(library::Library& library, std::string_view asset_id, std::uint32_t size) {
  auto view = library.view_image(asset_id, size, true);
  if (view) return view;
  auto thumb = library.look_thumbnail(asset_id);
  if (!thumb) return fail(thumb.error());
  if (!*thumb) return fail(view.error());
  return std::move(**thumb);
}

// The mask's bilinear coverage at a point of the tile, 0 to 1; nothing outside its inner cells.
float sample(const TextMask& mask, float a, float b) {
  if (a < 0 || b < 0 || b >= float(mask.height) - 1 || a >= float(mask.width) - 1) return 0;
  float x0 = std::floor(a), y0 = std::floor(b);
  float fx = a - x0, fy = b - y0;
  auto m = [&](std::size_t i, std::size_t j) { return float(mask.bytes[j * mask.width + i]) / 255.0f; };
  auto i = std::size_t(x0), j = std::size_t(y0);
  return (1 - fy) * ((1 - fx) * m(i, j) + fx * m(i + 1, j)) + fy * ((1 - fx) * m(i, j + 1) + fx * m(i + 1, j + 1));
}

std::uint8_t channel(float c) { return static_cast<std::uint8_t>(std::clamp(std::round(c), 0.0f, 255.0f)); }

void mark(image::Image& img, std::string_view watermark) {
  float px = watermark_px(img.width, img.height);
  auto mask = text_mask(upper(watermark) + "   ", px);
  float tw = float(mask.width);
  float th = float(mask.height) * tile_height_factor;
  float d = std::max(px / 22.0f, 1.0f);
  float last_row = float(mask.height) - 1;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    auto* row_pixels = img.pixels.data() + std::size_t(y) * img.stride();
    for (std::uint32_t x = 0; x < img.width; ++x) {
      float fx = float(x), fy = float(y);
      float v = fx * rotation_sin + fy * rotation_cos;
      float w = std::fmod(v, th);
      // Most of a tile is the blank band between lines, where neither sample can find ink.
      if (w - d >= last_row) continue;
      float row = std::floor(v / th);
      float shift = std::fmod(row, 2.0f) != 0 ? tw / 2 : 0;
      float u = std::fmod(fx * rotation_cos - fy * rotation_sin + shift, tw);
      if (u < 0) u += tw;
      float shadow = sample(mask, u - d, w - d);
      float text = sample(mask, u, w);
      if (shadow <= 0 && text <= 0) continue;
      auto* p = row_pixels + std::size_t(x) * 3;
      for (int c = 0; c < 3; ++c) {
        float c1 = float(p[c]) * (1 - shadow_strength * shadow);
        float c2 = c1 + (255 - c1) * text_strength * text;
        p[c] = channel(c2);
      }
    }
  }
}

}  // namespace

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

float watermark_px(std::uint32_t width, std::uint32_t height) {
  return std::min(std::max(float(std::min(width, height)) / 11.0f, 18.0f), 140.0f);
}

Result<std::filesystem::path> gallery_image(library::Library& library, std::string_view asset_id, std::uint32_t size,
                                            const std::optional<std::string>& watermark) {
  auto source = source_of(library, asset_id, size);
  if (!source || !watermark) return source;
  auto folder = library.thumbs_dir() / "gallery";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error::Error::io(ec));
  auto stem = valid_utf8(source->stem().native());
  char hash[16];
  std::snprintf(hash, sizeof hash, "-%08x.jpg", static_cast<unsigned>(fnv1a(*watermark)));
  auto cached = folder / (stem + hash);
  if (std::filesystem::is_regular_file(cached, ec)) return cached;

  auto decoded = image::decode_file(*source);
  if (!decoded) return fail(decoded.error());
  auto img = image::to_rgb8(*decoded);
  mark(img, *watermark);
  // Written under a temporary name and renamed, so no reader and no later reuse ever takes a
  // partly written file, also when both galleries make it at once.
  if (auto saved = image::save(img, cached); !saved) return fail(saved.error());
  return cached;
}

}  // namespace gallery
