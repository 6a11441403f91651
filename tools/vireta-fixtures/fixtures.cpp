/*
 * Builds test image files in memory and on disk. A picture, either the marked pattern or the
 * caller's own upright image, is first rearranged by stored_for_orientation so that applying the
 * EXIF orientation shows it upright. It is then compressed with TurboJPEG or libpng, and its EXIF
 * is spliced into the finished stream: an APP1 segment after SOI for JPEG, an eXIf chunk after
 * IHDR for PNG. The rest writes and reads files and makes a PNG with a forged header size, seeded
 * noise and cut-off copies. It also offers an independent JPEG decoder and loads the background
 * photographs.
 */
#include "fixtures.h"
#include "fixtures_plates.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace fixtures {
namespace {

using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

// The stored pixel (sx, sy) shows the upright pixel this returns, by the EXIF meaning of the
// orientation: where the stored 0th row and 0th column end up once displayed.
std::pair<std::uint32_t, std::uint32_t> upright_position(std::uint32_t sx, std::uint32_t sy, std::uint32_t w,
                                                         std::uint32_t h, std::uint16_t orientation) {
  // w and h are the upright size. For example, with orientation 6 and an upright 4x3 picture, the
  // stored image is 3x4; stored (0,0) takes upright (3,0), and stored (2,3) takes upright (0,2).
  switch (orientation) {
    case 2: return {w - 1 - sx, sy};
    case 3: return {w - 1 - sx, h - 1 - sy};
    case 4: return {sx, h - 1 - sy};
    case 5: return {sy, sx};
    case 6: return {w - 1 - sy, sx};
    case 7: return {w - 1 - sy, h - 1 - sx};
    case 8: return {sy, h - 1 - sx};
    default: return {sx, sy};
  }
}

// Orientations 5 to 8 transpose rows and columns; every other value, 0 and 9 included, keeps the
// sides.
bool swaps_sides(std::uint16_t orientation) { return orientation >= 5 && orientation <= 8; }

// A missing orientation counts as 1. Without an upright picture, width and height are the stored
// size, so the pattern is drawn at the upright size: 640x480 with orientation 6 draws 480x640,
// which is stored back as 640x480.
image::Image picture_to_store(const std::optional<image::Image>& upright, std::uint32_t width, std::uint32_t height,
                              const Exif& exif) {
  std::uint16_t orientation = exif.orientation.value_or(1);
  if (upright) return stored_for_orientation(*upright, orientation);
  auto [uw, uh] = upright_size(width, height, orientation);
  return stored_for_orientation(marked_image(uw, uh), orientation);
}

// One channel gives greyscale with no chroma subsampling; four channels give RGBA and anything
// else RGB, both at 4:2:0.
Result<Bytes> compress_jpeg(const image::Image& img, int quality) {
  int format = img.channels == 1 ? TJPF_GRAY : img.channels == 4 ? TJPF_RGBA : TJPF_RGB;
  int subsampling = img.channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  TjHandle tj(tjInitCompress(), &tjDestroy);
  if (!tj) return fail(error::Error::image(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), img.pixels.data(), int(img.width), int(img.stride()), int(img.height), format, &out,
                       &size, subsampling, quality, 0);
  // Takes ownership of TurboJPEG's buffer so tjFree runs on the error path too; the success path
  // copies the bytes out before it is freed.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0) return fail(error::Error::image(tjGetErrorStr2(tj.get())));
  return Bytes(out, out + size);
}

// APP1 "Exif\0\0" right after SOI, where cameras put it.
Bytes with_exif_segment(Bytes jpeg, const Exif& exif) {
  // An empty Exif leaves the JPEG exactly as TurboJPEG wrote it.
  if (exif.empty()) return jpeg;
  Bytes tiff = exif_tiff(exif);
  // The APP1 length counts its own two length bytes, the six of "Exif\0\0" and the TIFF data, but
  // not the FF E1 marker; it is written big-endian.
  std::size_t length = 2 + 6 + tiff.size();
  Bytes segment{0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // Offset 2 is just past the SOI marker FF D8.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto byte : data) {
    crc ^= byte;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the reflected
    // polynomial is XORed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

// Overwrites four bytes in place; out must already hold at + 4 bytes.
void patch_be32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// The length field counts only the data, and the CRC covers type and data, hence the subspan past
// the four length bytes.
Bytes png_chunk(const char (&type)[5], std::span<const std::uint8_t> data) {
  Bytes chunk;
  put_be32(chunk, std::uint32_t(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  put_be32(chunk, crc32(std::span(chunk).subspan(4)));
  return chunk;
}

// Signature (8) + IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
constexpr std::size_t kIhdrData = 16;
// 8 + 4 + 4 + 13 + 4 = 33, the offset of the first chunk after IHDR; the width starts at 8 + 4 + 4
// = 16.
constexpr std::size_t kIhdrEnd = 33;

// The first call, with no buffer, only reports the size needed; the second writes into a buffer of
// that size, and the resize keeps what it reports written.
Result<Bytes> compress_png(const image::Image& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = img.width;
  png.height = img.height;
  png.format = img.channels == 1 ? PNG_FORMAT_GRAY : img.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  auto stride = png_int_32(img.stride());
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, img.pixels.data(), stride, nullptr))
    return fail(error::Error::image(png.message));
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, img.pixels.data(), stride, nullptr))
    return fail(error::Error::image(png.message));
  out.resize(size);
  return out;
}

}  // namespace

image::Image marked_image(std::uint32_t width, std::uint32_t height) {
  image::Image img{width, height, 3, {}};
  img.pixels.resize(img.stride() * height);
  // 640x480 gives a mark side of 60; anything under 16 pixels on its shorter side still gets a
  // one-pixel mark.
  std::uint32_t mark = std::max<std::uint32_t>(1, std::min(width, height) / 8);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Column x is on the left while 2x < width: for width 5, columns 0 to 2 are left and 3 to 4
      // right.
      bool left = 2 * x < width, top = 2 * y < height;
      Rgb c = (x < mark && y < mark) ? kMark
              : top                  ? (left ? kTopLeft : kTopRight)
                                     : (left ? kBottomLeft : kBottomRight);
      auto* p = &img.pixels[y * img.stride() + x * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  return img;
}

std::pair<std::uint32_t, std::uint32_t> upright_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint16_t orientation) {
  // Swapping is its own inverse, so the same call turns an upright size into a stored size.
  if (swaps_sides(orientation)) return {height, width};
  return {width, height};
}

image::Image stored_for_orientation(const image::Image& upright, std::uint16_t orientation) {
  auto [sw, sh] = upright_size(upright.width, upright.height, orientation);
  image::Image stored{sw, sh, upright.channels, {}};
  stored.pixels.resize(stored.stride() * sh);
  // Walks the stored pixels and pulls each from the upright picture, so every stored pixel is
  // written exactly once; the channel count is kept.
  for (std::uint32_t sy = 0; sy < sh; ++sy) {
    for (std::uint32_t sx = 0; sx < sw; ++sx) {
      auto [ux, uy] = upright_position(sx, sy, upright.width, upright.height, orientation);
      std::memcpy(&stored.pixels[sy * stored.stride() + sx * stored.channels],
                  &upright.pixels[uy * upright.stride() + ux * upright.channels], upright.channels);
    }
  }
  return stored;
}

Rgb sample(const image::Image& img, double fx, double fy) {
  // An empty image samples as black, which also avoids dividing by a zero count.
  if (img.empty()) return {};
  // A fraction maps to round(f * (n - 1)), clamped to the image, so 0 is the first pixel and 1 the
  // last.
  auto centre = [](double f, std::uint32_t n) { return std::clamp<long>(std::lround(f * (n - 1)), 0, long(n) - 1); };
  long cx = centre(fx, img.width), cy = centre(fy, img.height);
  // For 640x480 the radius is 9, a 19x19 patch, clipped at the edges.
  long r = std::max<long>(1, std::min(img.width, img.height) / 50);
  std::array<long, 3> sum{};
  long count = 0;
  for (long y = std::max(0L, cy - r); y <= std::min<long>(img.height - 1, cy + r); ++y) {
    for (long x = std::max(0L, cx - r); x <= std::min<long>(img.width - 1, cx + r); ++x) {
      const auto* p = &img.pixels[std::size_t(y) * img.stride() + std::size_t(x) * img.channels];
      // Greyscale images repeat channel 0 into all three sums.
      for (int c = 0; c < 3; ++c) sum[c] += p[img.channels >= 3 ? c : 0];
      ++count;
    }
  }
  return {std::uint8_t(sum[0] / count), std::uint8_t(sum[1] / count), std::uint8_t(sum[2] / count)};
}

bool near(Rgb a, Rgb b, int tolerance) {
  // The uint8 fields promote to int, so the differences cannot wrap.
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Result<Bytes> jpeg_bytes(const JpegSpec& spec) {
  // A compression error is passed on unchanged; the EXIF goes into the finished JPEG.
  auto jpeg = compress_jpeg(picture_to_store(spec.upright, spec.width, spec.height, spec.exif), spec.quality);
  if (!jpeg) return jpeg;
  return with_exif_segment(std::move(*jpeg), spec.exif);
}

Status write_jpeg(const std::filesystem::path& out, const JpegSpec& spec) {
  auto bytes = jpeg_bytes(spec);
  if (!bytes) return fail(bytes.error());
  return write_bytes(out, *bytes);
}

Result<Bytes> png_bytes(const PngSpec& spec) {
  auto png = compress_png(picture_to_store(spec.upright, spec.width, spec.height, spec.exif));
  // Without EXIF the PNG is returned exactly as libpng wrote it.
  if (!png || spec.exif.empty()) return png;
  // eXIf must precede the image data; right after IHDR is always valid.
  Bytes chunk = png_chunk("eXIf", exif_tiff(spec.exif));
  png->insert(png->begin() + kIhdrEnd, chunk.begin(), chunk.end());
  return png;
}

Status write_png(const std::filesystem::path& out, const PngSpec& spec) {
  auto bytes = png_bytes(spec);
  if (!bytes) return fail(bytes.error());
  return write_bytes(out, *bytes);
}

Result<Bytes> png_bomb_bytes(std::uint32_t width, std::uint32_t height) {
  // A real 8x8 PNG whose header is rewritten; the CRC is fixed so decoders reach the size check.
  auto png = compress_png(marked_image(8, 8));
  if (!png) return png;
  patch_be32(*png, kIhdrData, width);
  patch_be32(*png, kIhdrData + 4, height);
  // Width is patched at bytes 16 to 19 and height at 20 to 23; the CRC over bytes 12 to 28 (type
  // plus 13 data bytes) goes at 29 to 32.
  patch_be32(*png, kIhdrEnd - 4, crc32(std::span(*png).subspan(12, 4 + 13)));
  return png;
}

Bytes garbage_bytes(std::size_t size, std::uint32_t seed) {
  // A fixed seed and size always give the same bytes; only the low 8 bits of each draw are kept.
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = std::uint8_t(rng());
  // No image, TIFF or container signature starts with 0x01.
  if (!out.empty()) out[0] = 0x01;
  return out;
}

Bytes prefix(std::span<const std::uint8_t> bytes, std::size_t keep) {
  auto n = std::min(keep, bytes.size());
  return Bytes(bytes.begin(), bytes.begin() + long(n));
}

Result<image::Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  TjHandle tj(tjInitDecompress(), &tjDestroy);
  if (!tj) return fail(error::Error::image(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // TurboJPEG's functions take a non-const pointer, hence the cast.
  auto* data = const_cast<unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &width, &height, &subsampling, &colorspace) != 0)
    return fail(error::Error::image(tjGetErrorStr2(tj.get())));
  // Output is always three-channel RGB, whatever the JPEG's colour space.
  image::Image img{std::uint32_t(width), std::uint32_t(height), 3, {}};
  img.pixels.resize(img.stride() * img.height);
  if (tjDecompress2(tj.get(), data, bytes.size(), img.pixels.data(), width, int(img.stride()), height, TJPF_RGB, 0) !=
      0)
    return fail(error::Error::image(tjGetErrorStr2(tj.get())));
  return img;
}

Status write_bytes(const std::filesystem::path& out, std::span<const std::uint8_t> bytes) {
  // Mode "wb" creates or truncates, so an empty span leaves a zero-length file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(out.c_str(), "wb"), &std::fclose);
  if (!file) return fail(error::Error::io_errno(errno));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return fail(error::Error::io_errno(errno));
  // release hands the FILE to fclose directly so it is closed once, and a failure to flush on
  // close is reported.
  if (std::fclose(file.release()) != 0) return fail(error::Error::io_errno(errno));
  return {};
}

Result<Bytes> read_bytes(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(error::Error::io_errno(errno));
  Bytes out;
  std::array<std::uint8_t, 1 << 16> buf;
  // Reads 64 KiB blocks until fread returns 0; ferror then separates a read error from end of
  // file.
  while (std::size_t got = std::fread(buf.data(), 1, buf.size(), file.get()))
    out.insert(out.end(), buf.data(), buf.data() + got);
  if (std::ferror(file.get())) return fail(error::Error::io_errno(errno));
  return out;
}

std::vector<image::Image> background_photos(std::size_t at_most) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing root or an error while walking ends the listing quietly with the files found so far.
  for (std::filesystem::recursive_directory_iterator it(kBackgroundRoot, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && image::format_of_extension(it->path())) files.push_back(it->path());
  }
  // Sorting makes the order, and so the chosen subset, the same on every run.
  std::ranges::sort(files);
  std::vector<image::Image> images;
  for (const auto& file : files) {
    if (images.size() >= at_most) break;
    auto img = image::decode_file(file);
    // Files that fail to decode or are smaller than 600x400 are skipped and do not count toward
    // at_most.
    if (img && img->width >= 600 && img->height >= 400) images.push_back(image::to_rgb8(*img));
  }
  return images;
}

}  // namespace fixtures
