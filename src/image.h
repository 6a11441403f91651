#pragma once
// Decoded images in memory and the codecs and operations the library needs on them.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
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

namespace image {

enum class Format { Jpeg, Png };

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Decoding refuses images with more pixels than this before allocating them, so a small file that
// declares a huge size cannot exhaust memory.
inline constexpr std::uint64_t max_pixels = 250'000'000;
// Quality of every JPEG file that the library writes.
inline constexpr int jpeg_quality = 75;

// JPEG (FF D8 FF) or PNG (its 8-byte signature); none for anything else.
std::optional<Format> format_of_signature(std::span<const std::uint8_t> bytes);
// ".jpg", ".jpeg" or ".png" in any letter case; none for any other extension.
std::optional<Format> format_of_extension(const std::filesystem::path& path);

// The whole file in memory; Io error when it cannot be read, EFBIG when it is larger than max_size.
Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path,
                                             std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// An image file in memory with the format its extension names.
struct ImageFile {
  std::vector<std::uint8_t> bytes;
  Format format = Format::Jpeg;
};
// An extension that names no image format is an Image error; a failure reading the file is
// file_failure's.
Result<ImageFile> read_image_file(const std::filesystem::path& path);

// Why the image file at `path` could not be read or written: a failure of the system stays an Io
// error (the file may be sound); anything else (what the file is, a codec's complaint) is an Image
// error.
error::Error file_failure(const std::filesystem::path& path, const error::Error& io);

// What the work gives, or an Io error (ENOMEM) when memory could not be had for it: the computer's
// want, which says nothing of the image.
template <class Work>
auto guard_memory(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail(error::Error::io_errno(ENOMEM));
  }
}

// Width and height from a JPEG header, without decoding the pixels.
Result<Size> jpeg_size(std::span<const std::uint8_t> bytes);

// Decoding failures are Image errors with the codec's text, but memory short while decoding, an
// Io error (ENOMEM).
Result<Image> decode(std::span<const std::uint8_t> bytes);  // format by signature
Result<Image> decode(std::span<const std::uint8_t> bytes, Format format);
Result<Image> decode_file(const std::filesystem::path& path);  // format by extension; read failures as file_failure

// An image decoded at a reduced scale, and the size the file declares.
struct Reduced {
  Image image;
  Size full;
};
// Shrink-on-load: a JPEG is decoded at 1/8, 1/4 or 1/2 scale when its longer side still reaches
// min_longest_side at that scale; other formats are decoded at full size.
Result<Reduced> decode_reduced(std::span<const std::uint8_t> bytes, Format format, std::uint32_t min_longest_side);
// decode_file with decode_reduced's shrink-on-load.
Result<Reduced> decode_file_reduced(const std::filesystem::path& path, std::uint32_t min_longest_side);

// The JPEG writer takes grey and RGB only.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& img, int quality = jpeg_quality);
// Small files for what is kept; fast writing (larger files) for a copy one reader takes and drops.
enum class PngWriting { Small, Fast };
Result<std::vector<std::uint8_t>> encode_png(const Image& img, PngWriting writing = PngWriting::Small);
// One TIFF whose pages are the given 8-bit grey images, in order, uncompressed.
Result<std::vector<std::uint8_t>> encode_tiff_pages(std::span<const Image> pages);
// Writes the image in the format its extension names (JPEG at quality 75, PNG as `writing` says) to a
// temporary name in the same folder and renames it into place, so no reader ever sees a cut-off
// file. The folder must exist. Failures are Image errors.
Status save(const Image& img, const std::filesystem::path& path, PngWriting writing = PngWriting::Small);

// Alpha dropped, grey copied into the three channels.
Image to_rgb8(const Image& img);
// Luma 0.2126 R + 0.7152 G + 0.0722 B, rounded; alpha dropped.
Image to_grey8(const Image& img);
// Exact size, triangle filter whose support widens when shrinking.
Image resize_exact(const Image& img, std::uint32_t width, std::uint32_t height);
// The largest size within box_width x box_height keeping proportions, enlarging or shrinking: the
// smaller of the two ratios (double precision), each side rounded to nearest (halves away from zero), at least 1.
Size fit_size(Size size, std::uint32_t box_width, std::uint32_t box_height);
// Resized to fit_size in either direction; an image already at that size is copied unchanged.
Image resize_to_fit(const Image& img, std::uint32_t box_width, std::uint32_t box_height);
// Fitted within max_width x max_height keeping proportions; unchanged copy when already within.
Image fit_within(const Image& img, std::uint32_t max_width, std::uint32_t max_height);

}  // namespace image
