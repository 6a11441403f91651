#pragma once
// Test photos written on demand: JPEG and PNG with chosen EXIF, a small DNG that develops, fake
// camera RAW files that only carry JPEG previews, and broken files.
//
// Sizes are always the stored ones (what a decoder returns). The pixels are laid out so that,
// once the EXIF orientation is applied, the picture looks upright: the marked pattern below, or
// the caller's own upright image.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <limits>
#include <vector>

#include "error.h"
#include "image.h"

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The marked pattern, upright: four quadrants of distinct colours and a red block in the
// top-left corner whose side is an eighth of the shorter side (at least 1 pixel).
inline constexpr Rgb kMark{230, 20, 20};
inline constexpr Rgb kTopLeft{20, 160, 60};
inline constexpr Rgb kTopRight{30, 80, 220};
inline constexpr Rgb kBottomLeft{240, 200, 30};
inline constexpr Rgb kBottomRight{235, 235, 235};

image::Image marked_image(std::uint32_t width, std::uint32_t height);
// The stored pixels of a picture that looks like `upright` once `orientation` is applied; the size
// is swapped for orientations 5 to 8. Other values (0, 9, ...) store the picture unchanged.
image::Image stored_for_orientation(const image::Image& upright, std::uint16_t orientation);
// The upright size of a stored size under an orientation.
std::pair<std::uint32_t, std::uint32_t> upright_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint16_t orientation);
// Mean colour of a small patch centred at the fraction (fx, fy) of the image (0..1 each).
Rgb sample(const image::Image& img, double fx, double fy);
bool near(Rgb a, Rgb b, int tolerance = 40);

// EXIF to write; an absent field writes no tag. The orientation is written as given (0 and 9
// included) so readers can be tested on values outside 1-8.
struct Exif {
  std::optional<std::uint16_t> orientation;
  std::optional<std::string> datetime_original;  // "YYYY:MM:DD HH:MM:SS"
  std::optional<std::string> subsec_original;    // "123"

  bool empty() const { return !orientation && !datetime_original && !subsec_original; }
};

// The EXIF block as TIFF data (header, IFD0 with Orientation, EXIF sub-IFD with the times), as it
// goes into a JPEG APP1 segment after "Exif\0\0" or into a PNG eXIf chunk.
Bytes exif_tiff(const Exif& exif);

struct JpegSpec {
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  Exif exif;  // no APP1 segment when empty
  int quality = 90;
  // Picture to store instead of the marked pattern (grey, RGB or RGBA); its upright size decides
  // the stored size and `width`/`height` are ignored.
  std::optional<image::Image> upright;
};
Result<Bytes> jpeg_bytes(const JpegSpec& spec);
Status write_jpeg(const std::filesystem::path& out, const JpegSpec& spec);

struct PngSpec {
  std::uint32_t width = 300;
  std::uint32_t height = 200;
  Exif exif;  // no eXIf chunk when empty
  std::optional<image::Image> upright;
};
Result<Bytes> png_bytes(const PngSpec& spec);
Status write_png(const std::filesystem::path& out, const PngSpec& spec);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A real DNG: 16-bit uncompressed RGGB Bayer data of the marked pattern, with a colour matrix
// that makes the camera space linear sRGB and a neutral white balance.
struct DngSpec {
  std::uint32_t width = 256;   // even
  std::uint32_t height = 192;  // even
  Exif exif;
  std::optional<Size> preview;  // an embedded JPEG preview in a sub-IFD
};
Result<Bytes> dng_bytes(const DngSpec& spec);
Status write_dng(const std::filesystem::path& out, const DngSpec& spec);

// A TIFF-structured file that only carries JPEG previews, as camera RAW files do, and no image
// data that a RAW developer can use; the caller names it .CR2, .NEF, .ARW... The first preview
// sits in IFD0 (JPEGInterchangeFormat), every further one in a sub-IFD of its own.
struct FakeRawSpec {
  std::vector<Size> previews;
  Exif exif;
  // What the first preview shows upright, at its own size, in place of the marked pattern.
  std::optional<image::Image> picture{};
};
Result<Bytes> fake_raw_bytes(const FakeRawSpec& spec);
Status write_fake_raw(const std::filesystem::path& out, const FakeRawSpec& spec);

// A valid PNG signature and IHDR declaring width x height RGB, followed by a few bytes of data.
Result<Bytes> png_bomb_bytes(std::uint32_t width = 100000, std::uint32_t height = 100000);
// Deterministic noise that starts with no known file signature.
Bytes garbage_bytes(std::size_t size, std::uint32_t seed = 1);
// The first `keep` bytes (all of them when shorter): a file cut off while being copied.
Bytes prefix(std::span<const std::uint8_t> bytes, std::size_t keep);

// Decodes a JPEG to RGB with TurboJPEG, independently of the code under test.
Result<image::Image> decode_jpeg(std::span<const std::uint8_t> bytes);

Status write_bytes(const std::filesystem::path& out, std::span<const std::uint8_t> bytes);

// The real photographs of the mate-backgrounds package (at least 600 x 400) as RGB, in file name
// order, at most `at_most` of them; for the benchmarks' corpora.
std::vector<image::Image> background_photos(std::size_t at_most = std::numeric_limits<std::size_t>::max());
Result<Bytes> read_bytes(const std::filesystem::path& path);

}  // namespace fixtures
