#include "vireta_raw.h"

#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace {

// Sensors beyond this are refused before unpacking, as decoded images are (no camera comes near it).
constexpr std::uint64_t max_pixels = 250'000'000;

bool is_rgb8_bitmap(const libraw_processed_image_t& image) {
  const std::uint64_t needed = std::uint64_t(image.width) * image.height * 3;
  return image.type == LIBRAW_IMAGE_BITMAP && image.colors == 3 && image.bits == 8 && image.data_size >= needed;
}

// A development step's result, or why it failed.
struct Developed {
  libraw_processed_image_t* image = nullptr;
  vireta_raw_failure failure = VIRETA_RAW_UNREADABLE;
};

// LibRaw's steps answer LIBRAW_UNSUFFICIENT_MEMORY, its bitmap ENOMEM, when an allocation failed.
Developed failed(int code) {
  const bool memory = code == LIBRAW_UNSUFFICIENT_MEMORY || code == ENOMEM;
  return {nullptr, memory ? VIRETA_RAW_OUT_OF_MEMORY : VIRETA_RAW_UNREADABLE};
}

Developed develop(LibRaw& processor, const uint8_t* bytes, size_t length, uint32_t target_longest) {
  // LibRaw only reads from the buffer; its interface is not const-correct.
  if (int code = processor.open_buffer(const_cast<uint8_t*>(bytes), length); code != LIBRAW_SUCCESS)
    return failed(code);
  const libraw_image_sizes_t& sizes = processor.imgdata.sizes;
  if (std::uint64_t(sizes.raw_width) * sizes.raw_height > max_pixels) return failed(LIBRAW_UNSPECIFIED_ERROR);

  const unsigned longer = std::max(sizes.width, sizes.height);
  processor.imgdata.params.half_size = longer / 2 >= target_longest ? 1 : 0;
  processor.imgdata.params.use_camera_wb = 1;
  processor.imgdata.params.output_bps = 8;
  if (int code = processor.unpack(); code != LIBRAW_SUCCESS) return failed(code);
  if (int code = processor.dcraw_process(); code != LIBRAW_SUCCESS) return failed(code);

  int code = LIBRAW_SUCCESS;
  libraw_processed_image_t* image = processor.dcraw_make_mem_image(&code);
  if (image == nullptr) return failed(code);
  if (!is_rgb8_bitmap(*image)) {
    LibRaw::dcraw_clear_mem(image);
    return failed(LIBRAW_UNSPECIFIED_ERROR);
  }
  return {image};
}

Developed develop_guarded(const uint8_t* bytes, size_t length, uint32_t target_longest) {
  // On the calling thread only: the callers develop one file per core already, and a thread the
  // OpenMP runtime cannot start while memory is short ends the whole program.
  omp_set_num_threads(1);
  try {
    auto processor = std::make_unique<LibRaw>(0);
    return develop(*processor, bytes, length, target_longest);
  } catch (const std::bad_alloc&) {
    return failed(LIBRAW_UNSUFFICIENT_MEMORY);
  } catch (...) {
    return failed(LIBRAW_UNSPECIFIED_ERROR);
  }
}

}  // namespace

extern "C" vireta_raw_image* vireta_raw_develop(const uint8_t* bytes, size_t length, uint32_t target_longest,
                                                uint32_t* width, uint32_t* height, const uint8_t** pixels,
                                                vireta_raw_failure* failure) {
  Developed developed;
  if (bytes != nullptr && width != nullptr && height != nullptr && pixels != nullptr)
    developed = develop_guarded(bytes, length, target_longest);
  if (developed.image == nullptr) {
    if (failure != nullptr) *failure = developed.failure;
    return nullptr;
  }
  *width = developed.image->width;
  *height = developed.image->height;
  *pixels = developed.image->data;
  return reinterpret_cast<vireta_raw_image*>(developed.image);
}

extern "C" void vireta_raw_free(vireta_raw_image* image) {
  if (image != nullptr) LibRaw::dcraw_clear_mem(reinterpret_cast<libraw_processed_image_t*>(image));
}
