#pragma once
// Decoded images in memory and the codecs and operations the library needs on them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error.h"

namespace image {

// 8 bits per sample, rows packed without padding; channels: 1 grey, 3 RGB, 4 RGBA.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;

  bool empty() const { return width == 0 || height == 0; }
  std::size_t stride() const { return std::size_t(width) * channels; }
};

}  // namespace image
