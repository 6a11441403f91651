#pragma once
// The pages of a multi-page TIFF, as the OCR program is sent them: the stand-in programs of the
// tests split what they are sent with it.

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "image.h"

namespace testsupport {

// Each page as an 8-bit grey image, in order.
Result<std::vector<image::Image>> tiff_pages(std::span<const std::uint8_t> tiff);

}  // namespace testsupport
