#pragma once
// Derived images of a photographer's files (thumbnails, RAW previews), the one place where images are
// turned upright, and the EXIF facts the library reads (orientation, capture time).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "image.h"

namespace thumbs {

// What writing one thumbnail or preview produced; sizes in pixels.
struct PreviewInfo {
  std::uint32_t orientation = 1;  // EXIF orientation applied (1 without one, and for a developed RAW)
  std::uint32_t width = 0;        // upright source, before fitting (the full size even when decoded reduced)
  std::uint32_t height = 0;
  std::uint32_t thumb_width = 0;  // the written image
  std::uint32_t thumb_height = 0;
  bool developed = false;  // from developed RAW data, not from a decoded JPEG or raster file

  friend bool operator==(const PreviewInfo&, const PreviewInfo&) = default;
};

inline constexpr std::uint32_t thumbnail_side = 512;
// An embedded JPEG serves as a RAW preview when its longer side reaches min(asked side, this).
inline constexpr std::uint32_t raw_preview_cap = 2048;
// Smallest longer side of an embedded JPEG that counts as a preview.
inline constexpr std::uint32_t min_embedded_side = 160;
// Most JPEG start markers probed in one RAW file.
inline constexpr int max_probed_markers = 64;
// RAW files larger than this are refused before they are read.
inline constexpr std::uint64_t max_raw_bytes = 400ull << 20;

inline constexpr std::string_view raw_unreadable = "RAW non leggibile e senza anteprima JPEG usabile";

// The EXIF fields the library uses; a field of the wrong type or empty is absent.
struct Exif {
  std::optional<std::uint32_t> orientation;          // tag 274 of the primary image
  std::optional<std::string> date_time_original;     // tag 36867, first string
  std::optional<std::string> sub_sec_time_original;  // tag 37521, first string
};

// None on any failure: missing file, unknown container, no or damaged EXIF.
std::optional<Exif> read_exif(const std::filesystem::path& path);
// The EXIF orientation of a file held in memory: 1 when it records none or its metadata is
// unusable; an Io error (ENOMEM) only when the computer could not give the memory to read it, as
// a photo read turned would be read wrong.
Result<std::uint32_t> orientation_in(std::span<const std::uint8_t> bytes);

// 2 mirror, 3 turn 180, 4 flip, 5 turn 90 then mirror, 6 turn 90, 7 turn 270 then mirror, 8 turn 270
// (clockwise); any other value leaves the image as it is.
image::Image apply_orientation(image::Image img, std::uint32_t orientation);

// A photo's file in memory (image::read_image_file) and its EXIF orientation; memory short reading
// the orientation is an Io error naming the file.
struct PhotoFile {
  image::ImageFile file;
  std::uint32_t orientation = 1;
};
Result<PhotoFile> read_photo_file(const std::filesystem::path& path);

// Decoded in the format its extension names and turned upright. A failure of the system reading
// the file, or memory short while decoding it, is an Io error; every other failure an Image error.
Result<image::Image> open_oriented(const std::filesystem::path& path);
// A photo turned upright: `full` is the upright photo's size (also when decoded reduced), and
// `orientation` the EXIF value applied.
struct Upright {
  image::Image image;
  image::Size full;
  std::uint32_t orientation = 1;
};
// The same with image::decode_reduced's shrink-on-load.
Result<Upright> open_oriented_reduced(const std::filesystem::path& path, std::uint32_t min_longest_side);

// Orient, fit within longest_side (never enlarging) and write in the format the output extension names.
Result<PreviewInfo> save_resized(const image::Image& img, std::uint32_t orientation, const std::filesystem::path& out,
                                 std::uint32_t longest_side);

// The 512-pixel thumbnail of a JPEG or PNG file; the content's signature decides the format, then the extension.
Result<PreviewInfo> write_thumbnail(const std::filesystem::path& source, const std::filesystem::path& out);

// The JPEG preview of a RAW file at a longest side: from its largest embedded JPEG when that is large
// enough, else developed. Memory short while developing is an Io error (ENOMEM), like the system
// failing to read the file or write the preview; then no other way is tried.
Result<PreviewInfo> write_raw_preview_at(const std::filesystem::path& raw, const std::filesystem::path& out,
                                         std::uint32_t longest_side);

// "YYYY-MM-DDTHH:MM:SS.mmm" from DateTimeOriginal and SubSecTimeOriginal; none without a usable time.
std::optional<std::string> read_capture_time(const std::filesystem::path& path);
// The same from the two field values.
std::optional<std::string> capture_time_text(std::string_view date_time_original,
                                             std::optional<std::string_view> sub_sec_time_original);

}  // namespace thumbs
