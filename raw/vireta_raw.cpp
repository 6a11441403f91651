#include "vireta_raw.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// Sensors beyond this are refused before unpacking, as decoded images are (no camera comes near it).
constexpr std::uint64_t max_pixels = 250'000'000;

bool is_rgb8_bitmap(const libraw_processed_image_t& image) {
  const std::uint64_t needed = std::uint64_t(image.width) * image.height * 3;
  return image.type == LIBRAW_IMAGE_BITMAP && image.colors == 3 && image.bits == 8 && image.data_size >= needed;
}

libraw_processed_image_t* develop(LibRaw& processor, const uint8_t* bytes, size_t length, uint32_t target_longest) {
  // LibRaw only reads from the buffer; its interface is not const-correct.
  if (processor.open_buffer(const_cast<uint8_t*>(bytes), length) != LIBRAW_SUCCESS) return nullptr;
  const libraw_image_sizes_t& sizes = processor.imgdata.sizes;
  if (std::uint64_t(sizes.raw_width) * sizes.raw_height > max_pixels) return nullptr;

  const unsigned longer = std::max(sizes.width, sizes.height);
  processor.imgdata.params.half_size = longer / 2 >= target_longest ? 1 : 0;
  processor.imgdata.params.use_camera_wb = 1;
  processor.imgdata.params.output_bps = 8;
  if (processor.unpack() != LIBRAW_SUCCESS) return nullptr;
  if (processor.dcraw_process() != LIBRAW_SUCCESS) return nullptr;

  libraw_processed_image_t* image = processor.dcraw_make_mem_image();
  if (image == nullptr) return nullptr;
  if (!is_rgb8_bitmap(*image)) {
    LibRaw::dcraw_clear_mem(image);
    return nullptr;
  }
  return image;
}

}  // namespace

extern "C" vireta_raw_image* vireta_raw_develop(const uint8_t* bytes, size_t length, uint32_t target_longest,
                                                uint32_t* width, uint32_t* height, const uint8_t** pixels) {
  if (bytes == nullptr || width == nullptr || height == nullptr || pixels == nullptr) return nullptr;
  try {
    auto processor = std::make_unique<LibRaw>(0);
    libraw_processed_image_t* image = develop(*processor, bytes, length, target_longest);
    if (image == nullptr) return nullptr;
    *width = image->width;
    *height = image->height;
    *pixels = image->data;
    return reinterpret_cast<vireta_raw_image*>(image);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void vireta_raw_free(vireta_raw_image* image) {
  if (image != nullptr) LibRaw::dcraw_clear_mem(reinterpret_cast<libraw_processed_image_t*>(image));
}
