/*
 * Reads, decodes, encodes, converts, resizes and saves 8-bit JPEG and PNG images, and writes grey
 * images into multi-page TIFF. Every decode goes through decode_reduced, which runs the codec
 * inside guard_memory and checks the declared dimensions with check_pixel_limit before any pixel
 * buffer is allocated. TurboJPEG may decode a JPEG at 1/2, 1/4 or 1/8 scale. A codec message that
 * reports exhausted memory becomes an ENOMEM Io error, and any other codec message becomes an
 * Image error. Saving writes to a uniquely named temporary file and then publishes it under the
 * final name. Resizing is separable: a horizontal pass into floats, then a vertical pass, both
 * using weight tables from triangle_taps.
 */
#include "image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "files.h"
#include "ids.h"
#include "text.h"

namespace image {

// The path is prefixed to the text either way, but a system failure keeps its error code, so
// callers can still tell, say, a missing file from one the codec rejected.
error::Error file_failure(const std::filesystem::path& path, const error::Error& io) {
  const std::string text = path.string() + ": " + io.text();
  return io.of_the_system() ? error::Error::io(io.io_code(), text) : error::Error::image(text);
}

namespace {

using Bytes = std::span<const std::uint8_t>;

// The product is formed in 64 bits, so 70000 x 70000 gives 4.9 billion and is refused rather than
// wrapping. Exactly 250,000,000 pixels still passes.
Status check_pixel_limit(std::uint64_t width, std::uint64_t height) {
  if (width * height <= max_pixels) return {};
  return fail(error::Error::image("image too large: " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels (limit 250 megapixels)"));
}

// ---- JPEG ----

struct TjDeleter {
  // Lets unique_ptr release a TurboJPEG instance through tjDestroy on every exit path.
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// The codecs' words when an allocation failed: libjpeg's "Insufficient memory", TurboJPEG's "Memory
// allocation failure", libpng's and zlib's "out of memory" and "insufficient memory".
bool tells_memory_short(std::string_view codec_text) {
  // Lower-casing first lets the fixed phrases match any capitalisation a codec uses. "memory
  // allocation fail" matches both "failure" and "failed".
  const std::string text = text::lower_ascii(codec_text);
  for (std::string_view words : {"insufficient memory", "memory allocation fail", "out of memory"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

error::Error codec_failure(std::string_view codec_text) {
  // An allocation failure is reported as the machine's ENOMEM, not as an Image error. Every other
  // message is kept verbatim as an Image error.
  if (tells_memory_short(codec_text)) return error::Error::io_errno(ENOMEM);
  return error::Error::image(std::string(codec_text));
}

// tjGetErrorStr2 reads the last message recorded on this handle, so it must be called before the
// handle is used again.
error::Error tj_error(tjhandle handle) { return codec_failure(tjGetErrorStr2(handle)); }

// A cut-off file must not pass for a photo; other warnings (stray bytes between markers) still leave a
// complete image, as other viewers show it.
bool is_fatal(tjhandle handle) {
  // TJERR_FATAL is TurboJPEG's own verdict. The text check also catches truncation, which libjpeg
  // reports only as a warning.
  if (tjGetErrorCode(handle) == TJERR_FATAL) return true;
  const std::string_view text = tjGetErrorStr2(handle);
  return text::lower_ascii(text).find("premature end") != std::string::npos;
}

// decode_jpeg uses colorspace to choose between grey, CMYK and RGB output. YCbCr, the common JPEG
// case, is the default.
struct JpegHeader {
  Size size;
  int colorspace = TJCS_YCbCr;
};

// A nonzero return that is only a warning falls through to the dimension check, so a header with
// stray bytes still yields its size.
Result<JpegHeader> read_jpeg_header(tjhandle handle, Bytes bytes) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0 &&
      is_fatal(handle))
    return fail(tj_error(handle));
  // The int sizes must be positive before they are cast to uint32.
  if (width <= 0 || height <= 0) return fail(error::Error::image("JPEG header declares no pixels"));
  return JpegHeader{{std::uint32_t(width), std::uint32_t(height)}, colorspace};
}

// The smallest of 1/8, 1/4, 1/2 and 1 whose scaled longer side still reaches min_longest_side.
tjscalingfactor reduction_for(Size size, std::uint32_t min_longest_side) {
  // 1/8 is tried first so that the cheapest decode wins. Example: a 4000-pixel longer side with
  // min_longest_side 400 gets 1/8 (4000 >= 3200). With 600 it gets 1/4, since 1/8 would need 4800
  // while 1/4 needs only 2400. A min_longest_side of 0 always gives full scale.
  const std::uint64_t longer = std::max(size.width, size.height);
  for (const int denom : {8, 4, 2}) {
    if (min_longest_side > 0 && longer >= std::uint64_t(min_longest_side) * denom) return {1, denom};
  }
  return {1, 1};
}

// Each colour byte is multiplied by the K byte and divided by 255 with rounding. For example, C
// 200 with K 128 gives (25600 + 127) / 255 = 100. The output has three channels per pixel.
void cmyk_to_rgb(Image& img, const std::vector<std::uint8_t>& cmyk) {
  const std::size_t count = std::size_t(img.width) * img.height;
  img.pixels.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned k = cmyk[i * 4 + 3];
    for (std::size_t c = 0; c < 3; ++c) img.pixels[i * 3 + c] = std::uint8_t((cmyk[i * 4 + c] * k + 127) / 255);
  }
}

Result<Reduced> decode_jpeg(Bytes bytes, std::uint32_t min_longest_side) {
  TjHandle handle(tjInitDecompress());
  // With no handle, tjGetErrorStr2(nullptr) gives TurboJPEG's global message.
  if (!handle) return fail(codec_failure(tjGetErrorStr2(nullptr)));
  auto header = read_jpeg_header(handle.get(), bytes);
  if (!header) return fail(header.error());
  const Size full = header->size;
  // The limit applies to the declared full size, checked before the scaled buffer is allocated, so
  // shrink-on-load cannot let an oversized file through.
  if (auto ok = check_pixel_limit(full.width, full.height); !ok) return fail(ok.error());

  const tjscalingfactor factor = reduction_for(full, min_longest_side);
  Image img;
  // TJSCALED rounds up, so width 1001 at 1/8 gives (1001 + 7) / 8 = 126.
  img.width = TJSCALED(full.width, factor);
  img.height = TJSCALED(full.height, factor);
  const bool grey = header->colorspace == TJCS_GRAY;
  // YCCK is decoded to CMYK as well, so both need the CMYK-to-RGB step. Every other colorspace is
  // requested as RGB.
  const bool cmyk = header->colorspace == TJCS_CMYK || header->colorspace == TJCS_YCCK;
  img.channels = grey ? 1 : 3;
  const int pixel_format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  // tjPixelSize gives the bytes per pixel for the chosen format: 1 for grey, 4 for CMYK, 3 for
  // RGB.
  std::vector<std::uint8_t> out(std::size_t(img.width) * img.height * tjPixelSize[pixel_format]);
  // Pitch 0 means packed rows. Passing the scaled width and height makes TurboJPEG pick the
  // matching scaling factor. A non-fatal warning keeps the decoded pixels.
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), out.data(), int(img.width), 0, int(img.height),
                    pixel_format, 0) != 0 &&
      is_fatal(handle.get()))
    return fail(tj_error(handle.get()));
  if (cmyk)
    cmyk_to_rgb(img, out);
  else
    img.pixels = std::move(out);
  return Reduced{std::move(img), full};
}

Result<std::vector<std::uint8_t>> encode_jpeg_pixels(const Image& img, int quality) {
  TjHandle handle(tjInitCompress());
  if (!handle) return fail(error::Error::image(tjGetErrorStr2(nullptr)));
  const bool grey = img.channels == 1;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), img.pixels.data(), int(img.width), 0, int(img.height),
                             grey ? TJPF_GRAY : TJPF_RGB, &out, &size, grey ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  // Taking ownership right after the call ensures that the buffer TurboJPEG allocated reaches
  // tjFree on both the failure and the success return.
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0) return fail(tj_error(handle.get()));
  // Copied into a vector so that callers never deal with tjFree.
  return std::vector<std::uint8_t>(out, out + size);
}

// ---- PNG (libpng's simplified interface keeps its setjmp inside libpng) ----

struct PngReader {
  // Holds libpng's read state; the destructor frees it on every exit from decode_png, including
  // early failures.
  png_image png{};
  // The version must be set before any png_image call, or libpng rejects the struct.
  PngReader() { png.version = PNG_IMAGE_VERSION; }
  ~PngReader() { png_image_free(&png); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
};

Result<Image> decode_png(Bytes bytes) {
  PngReader reader;
  png_image& png = reader.png;
  // Only the header is read here, so the width and height are known before any pixel memory is
  // reserved.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return fail(codec_failure(png.message));
  if (auto ok = check_pixel_limit(png.width, png.height); !ok) return fail(ok.error());

  // Sixteen-bit files without gamma information are taken as sRGB, like eight-bit ones, not as linear light.
  png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const bool colour = png.format & PNG_FORMAT_FLAG_COLOR;
  const bool alpha = png.format & PNG_FORMAT_FLAG_ALPHA;
  Image img;
  img.width = png.width;
  img.height = png.height;
  // Any image with alpha becomes RGBA, because Image has no grey-plus-alpha layout. Without alpha,
  // grey stays one channel and colour becomes RGB.
  if (alpha) {
    png.format = PNG_FORMAT_RGBA;
    img.channels = 4;
  } else {
    png.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    img.channels = colour ? 3 : 1;
  }
  // PNG_IMAGE_SIZE depends on the format just chosen, so it must come after png.format is set.
  img.pixels.resize(PNG_IMAGE_SIZE(png));
  // Row stride 0 asks for packed rows. A null background is enough because alpha is never stripped
  // here.
  if (!png_image_finish_read(&png, nullptr, img.pixels.data(), 0, nullptr)) return fail(codec_failure(png.message));
  return img;
}

png_image png_header(const Image& img, PngWriting writing) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = img.width;
  png.height = img.height;
  // Any channel count other than 1 or 3 is written as RGBA. Callers check well_formed before
  // encoding.
  png.format = img.channels == 1 ? PNG_FORMAT_GRAY : img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  if (writing == PngWriting::Fast) png.flags |= PNG_IMAGE_FLAG_FAST;
  return png;
}

Result<std::vector<std::uint8_t>> encode_png_pixels(const Image& img, PngWriting writing) {
  png_image png = png_header(img, writing);
  // Compressed once into room for the worst case: asking libpng for the exact size first would
  // compress the whole image twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return fail(error::Error::image(png.message));
  // After writing, size holds the actual encoded length, and the worst-case buffer is cut down to
  // it.
  out.resize(size);
  return out;
}

bool well_formed(const Image& img) {
  // Trailing extra bytes are allowed; only a buffer that is too short is refused. For example, 10
  // x 10 RGB needs at least 300 bytes.
  return (img.channels == 1 || img.channels == 3 || img.channels == 4) &&
         img.pixels.size() >= std::size_t(img.width) * img.height * img.channels;
}

Status writable_png(const Image& img) {
  if (img.empty()) return fail(error::Error::image("cannot encode an image without pixels"));
  if (!well_formed(img)) return fail(error::Error::image("malformed image buffer"));
  return {};
}

// ---- files ----

// Streamed: a camera-sized photo needs no second copy of itself in memory.
Status write_png(int fd, const Image& img, PngWriting writing) {
  const int own = ::dup(fd);  // the stream closes its own descriptor
  if (own < 0) return fail(error::Error::io_errno(errno));
  // Because the stream wraps the duplicate, fclose closes only that copy, and the caller's
  // descriptor stays open for the durable publish that follows.
  FILE* out = ::fdopen(own, "wb");
  if (out == nullptr) {
    const int e = errno;
    ::close(own);
    return fail(error::Error::io_errno(e));
  }
  png_image png = png_header(img, writing);
  // Encoding and fclose both run before either result is judged, so the stream is always closed.
  // fclose also flushes buffered bytes, which is why its failure counts too.
  const bool encoded = png_image_write_to_stdio(&png, out, 0, img.pixels.data(), 0, nullptr) != 0;
  const bool closed = std::fclose(out) == 0;
  if (!encoded) return fail(error::Error::image(png.message));
  if (!closed) return fail(error::Error::io_errno(errno));
  return {};
}

// Writes through `write` to a temporary name beside `path` and gives it the final name durably.
Status write_replacing(const std::filesystem::path& path, const std::function<Status(int fd)>& write) {
  std::filesystem::path temp = path;
  // The random token makes the temporary name unique, and O_EXCL refuses any existing file, so
  // concurrent saves to the same path never share a temporary file.
  temp += "." + ids::new_token() + ".tmp";
  files::Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) return fail(file_failure(temp, error::Error::io_errno(errno)));
  // The callback gets the descriptor but not its ownership. file keeps it until publish_durably
  // takes it.
  Status written = write(file.get());
  if (written) written = files::publish_durably(std::move(file), temp, path);
  // The temporary file is unlinked whether writing or publishing failed, and the error names the
  // final path rather than the temporary one.
  if (!written) {
    ::unlink(temp.c_str());
    return fail(file_failure(path, written.error()));
  }
  return {};
}

// ---- resampling ----

// For each output position along one axis: the first input index and its normalised triangle weights.
struct Taps {
  // first[o] is the index of the first input sample that output o reads. Its taps cover
  // consecutive inputs from there.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;  // into weights; one extra entry closes the last run
  // The weights of all outputs are stored back to back, and each output's run sums to 1.
  std::vector<float> weights;
};

// Example: shrinking 10 to 5 gives ratio 2 and support 2. Output 0 centres at 1.0 and spans inputs
// 0 to 2 (floor(-1) clamps to 0, ceil(3) = 3). Its raw weights 0.75, 0.75 and 0.25 normalise to
// 0.43, 0.43 and 0.14.
Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  Taps taps;
  const float ratio = float(in) / float(out);
  const float scale = std::max(ratio, 1.0f);  // widening the support when shrinking avoids aliasing
  const float support = scale;
  taps.offset.push_back(0);
  for (std::uint32_t o = 0; o < out; ++o) {
    // This is output o's centre in input coordinates. Comparing i with centre - 0.5 below is the
    // same as comparing input centre i + 0.5 with it.
    const float centre = (float(o) + 0.5f) * ratio;
    const std::int64_t left = std::clamp<std::int64_t>(std::int64_t(std::floor(centre - support)), 0, in - 1);
    // The clamps keep left within [0, in - 1] and right within (left, in], so every output has at
    // least one tap, even at the edges.
    const std::int64_t right = std::clamp<std::int64_t>(std::int64_t(std::ceil(centre + support)), left + 1, in);
    const std::size_t begin = taps.weights.size();
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = std::max(0.0f, 1.0f - std::abs((float(i) - (centre - 0.5f)) / scale));
      taps.weights.push_back(w);
      sum += w;
    }
    if (sum > 0) {
      for (std::size_t k = begin; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
    } else {
      // If every weight came out zero, the first tap takes the whole weight, so the output still
      // copies an input.
      taps.weights[begin] = 1;
    }
    taps.first.push_back(std::uint32_t(left));
    taps.offset.push_back(std::uint32_t(taps.weights.size()));
  }
  return taps;
}

// Adding 0.5 before truncating rounds to nearest, and the clamp keeps results within 0..255. For
// example, 254.6 gives 255 and -3 gives 0.
std::uint8_t to_byte(float v) { return std::uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

std::optional<Format> format_of_signature(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Only the leading bytes are examined: three for JPEG, eight for PNG.
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return Format::Jpeg;
  if (bytes.size() >= sizeof png_signature &&
      std::equal(std::begin(png_signature), std::end(png_signature), bytes.begin()))
    return Format::Png;
  return std::nullopt;
}

std::optional<Format> format_of_extension(const std::filesystem::path& path) {
  // extension() keeps the dot and looks only at the last suffix, so photo.png.jpg is taken as a
  // JPEG.
  const std::string ext = text::lower_ascii(path.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
  if (ext == ".png") return Format::Png;
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t max_size) {
  files::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(error::Error::io_errno(errno));
  struct stat st {};
  // fstat on the open descriptor sizes the very file that will be read.
  if (::fstat(file.get(), &st) != 0) return fail(error::Error::io_errno(errno));
  // A directory opens read-only without error, so it is refused here with EISDIR.
  if (S_ISDIR(st.st_mode)) return fail(error::Error::io_errno(EISDIR));
  // A negative st_size counts as 0 in the comparison with max_size.
  if (std::uint64_t(std::max<off_t>(st.st_size, 0)) > max_size) return fail(error::Error::io_errno(EFBIG));
  return guard_memory([&]() -> Result<std::vector<std::uint8_t>> {
    // Allocating inside guard_memory turns a size beyond available memory into ENOMEM instead of a
    // thrown exception.
    std::vector<std::uint8_t> bytes(std::size_t(std::max<off_t>(st.st_size, 0)));
    auto done = files::read_full(file.get(), bytes);  // fewer when it shrank while read: what is there
    if (!done) return fail(done.error());
    // The buffer's size is fixed, so bytes added after fstat are not read, and the resize drops
    // the tail when the file shrank.
    bytes.resize(*done);
    return bytes;
  });
}

// Only the header is parsed, so no pixel memory is used. A non-fatal header warning still yields
// the size.
Result<Size> jpeg_size(std::span<const std::uint8_t> bytes) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return fail(error::Error::image(tjGetErrorStr2(nullptr)));
  auto header = read_jpeg_header(handle.get(), bytes);
  if (!header) return fail(header.error());
  return header->size;
}

Result<Image> decode(std::span<const std::uint8_t> bytes) {
  // The format comes from the bytes themselves, so a file with the wrong extension still decodes.
  const auto format = format_of_signature(bytes);
  if (!format) return fail(error::Error::image("the image format could not be determined"));
  return decode(bytes, *format);
}

Result<Image> decode(std::span<const std::uint8_t> bytes, Format format) {
  // A min_longest_side of 0 makes reduction_for choose full scale, so this is a plain full-size
  // decode.
  auto reduced = decode_reduced(bytes, format, 0);
  if (!reduced) return fail(reduced.error());
  return std::move(reduced->image);
}

Result<Reduced> decode_reduced(std::span<const std::uint8_t> bytes, Format format, std::uint32_t min_longest_side) {
  // Both codec paths run inside guard_memory, so a bad_alloc anywhere in decoding becomes ENOMEM.
  // PNG ignores min_longest_side, so its full size equals the decoded size.
  return guard_memory([&]() -> Result<Reduced> {
    if (format == Format::Jpeg) return decode_jpeg(bytes, min_longest_side);
    auto img = decode_png(bytes);
    if (!img) return fail(img.error());
    const Size full{img->width, img->height};
    return Reduced{std::move(*img), full};
  });
}

Result<Image> decode_file(const std::filesystem::path& path) {
  auto decoded = decode_file_reduced(path, 0);
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->image);
}

Result<ImageFile> read_image_file(const std::filesystem::path& path) {
  // Here the extension, not the content, sets the format, so a PNG named .jpg is handed to the
  // JPEG decoder.
  const auto format = format_of_extension(path);
  if (!format) return fail(error::Error::image("the file extension of " + path.string() + " names no image format"));
  auto bytes = read_bytes(path);
  if (!bytes) return fail(file_failure(path, bytes.error()));
  return ImageFile{std::move(*bytes), *format};
}

Result<Reduced> decode_file_reduced(const std::filesystem::path& path, std::uint32_t min_longest_side) {
  auto file = read_image_file(path);
  if (!file) return fail(file.error());
  auto decoded = decode_reduced(file->bytes, file->format, min_longest_side);
  // Only system errors, such as ENOMEM during decoding, get the path prefix. Codec complaints
  // about the bytes are returned unchanged.
  if (!decoded && decoded.error().of_the_system()) return fail(file_failure(path, decoded.error()));
  return decoded;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& img, int quality) {
  if (img.empty()) return fail(error::Error::image("cannot encode an image without pixels"));
  // RGBA is refused because the output has no alpha. A malformed buffer is refused before
  // TurboJPEG reads it.
  if (!well_formed(img) || img.channels == 4)
    return fail(error::Error::image("the JPEG writer takes 8-bit grey or RGB pixels only"));
  return encode_jpeg_pixels(img, quality);
}

Result<std::vector<std::uint8_t>> encode_png(const Image& img, PngWriting writing) {
  if (auto valid = writable_png(img); !valid) return fail(valid.error());
  return encode_png_pixels(img, writing);
}

namespace {

// A TIFF written into memory. The library reads back what it wrote to link each page to the
// next, so the file must be readable and seekable as well as writable.
struct MemoryTiff {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;

  // The client handle is the MemoryTiff itself, cast back in each callback.
  static MemoryTiff& of(thandle_t handle) { return *static_cast<MemoryTiff*>(handle); }
  static tmsize_t read(thandle_t handle, void* to, tmsize_t size) {
    MemoryTiff& f = of(handle);
    // Reads stop at the end of the buffer. A position beyond the end reads nothing rather than
    // underflowing the subtraction.
    const std::size_t n = std::min(std::size_t(size), f.bytes.size() - std::min(f.at, f.bytes.size()));
    if (n > 0) std::memcpy(to, f.bytes.data() + f.at, n);
    f.at += n;
    return tmsize_t(n);
  }
  static tmsize_t write(thandle_t handle, void* from, tmsize_t size) {
    MemoryTiff& f = of(handle);
    try {
      // Writing past the end grows the buffer, and any gap left by a seek beyond the end is
      // zero-filled by resize.
      if (f.at + std::size_t(size) > f.bytes.size()) f.bytes.resize(f.at + std::size_t(size));
    } catch (const std::bad_alloc&) {
      // Returning -1 reports the failure to libtiff instead of letting the exception cross its C
      // code.
      return -1;
    }
    if (size > 0) std::memcpy(f.bytes.data() + f.at, from, std::size_t(size));
    f.at += std::size_t(size);
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    MemoryTiff& f = of(handle);
    // Any whence other than SEEK_CUR or SEEK_END is treated as SEEK_SET. The position may move
    // past the end; a later write then fills the gap.
    const std::size_t base = whence == SEEK_CUR ? f.at : whence == SEEK_END ? f.bytes.size() : 0;
    f.at = base + std::size_t(offset);
    return toff_t(f.at);
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return toff_t(of(handle).bytes.size()); }
  // Returning 0 declines memory mapping, so libtiff goes through read and seek instead.
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

// One page of the TIFF being written: its tags, then its rows.
bool write_tiff_page(TIFF* tiff, const Image& page, std::size_t number, std::size_t count) {
  // The tags describe an 8-bit, one-sample, uncompressed grey page with 0 as black. Every tag must
  // be set before any row is written. Page numbers are zero-based and paired with the total count.
  const bool tagged = TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width) &&
                      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height) &&
                      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0)) &&
                      TIFFSetField(tiff, TIFFTAG_PAGENUMBER, std::uint16_t(number), std::uint16_t(count));
  if (!tagged) return false;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    // For these one-channel pages, stride() equals the width, so row y starts y * width bytes into
    // the buffer.
    auto* row = const_cast<std::uint8_t*>(page.pixels.data() + std::size_t(y) * page.stride());
    if (TIFFWriteScanline(tiff, row, y, 0) < 0) return false;
  }
  // TIFFWriteDirectory finishes this page and links in the next, which is where libtiff reads back
  // through MemoryTiff's read and seek.
  return TIFFWriteDirectory(tiff) != 0;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_tiff_pages(std::span<const Image> pages) {
  // The library's own handlers print to standard error; its failures are told by return values.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  // Every page is checked before anything is written, so a bad page never produces a partial TIFF.
  for (const Image& page : pages)
    if (page.channels != 1 || page.empty()) return fail(error::Error::image("a TIFF page must be grey and not empty"));
  MemoryTiff file;
  TIFF* tiff = TIFFClientOpen("pages", "w", &file, MemoryTiff::read, MemoryTiff::write, MemoryTiff::seek,
                              MemoryTiff::close, MemoryTiff::size, MemoryTiff::map, MemoryTiff::unmap);
  if (!tiff) return fail(error::Error::image("cannot write a TIFF"));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!write_tiff_page(tiff, pages[i], i, pages.size())) {
      // TIFFClose still frees libtiff's state on failure; the partly written bytes are discarded
      // along with file.
      TIFFClose(tiff);
      return fail(error::Error::image("cannot write page " + std::to_string(i + 1) + " of a TIFF"));
    }
  }
  // TIFFClose flushes pending data, so file.bytes is complete only after this call.
  TIFFClose(tiff);
  return std::move(file.bytes);
}

Status save(const Image& img, const std::filesystem::path& path, PngWriting writing) {
  const auto format = format_of_extension(path);
  if (!format) return fail(error::Error::image("the file extension of " + path.string() + " names no image format"));
  if (*format == Format::Png) {
    // A PNG is validated before the temporary file exists and is then streamed into it. A JPEG is
    // fully encoded in memory first, so an encoding failure creates no file.
    if (auto valid = writable_png(img); !valid) return valid;
    return write_replacing(path, [&](int fd) { return write_png(fd, img, writing); });
  }
  auto bytes = encode_jpeg(img);
  if (!bytes) return fail(bytes.error());
  return write_replacing(path, [&](int fd) { return files::write_all(fd, *bytes); });
}

Image to_rgb8(const Image& img) {
  if (img.channels == 3) return img;
  Image out{img.width, img.height, 3, {}};
  const std::size_t count = std::size_t(img.width) * img.height;
  out.pixels.resize(count * 3);
  if (img.channels != 1 && img.channels != 4) return out;
  for (std::size_t i = 0; i < count; ++i) {
    // Grey copies its one value into all three channels; RGBA copies its first three and drops
    // alpha.
    for (std::size_t c = 0; c < 3; ++c)
      out.pixels[i * 3 + c] = img.channels == 1 ? img.pixels[i] : img.pixels[i * 4 + c];
  }
  return out;
}

Image to_grey8(const Image& img) {
  if (img.channels == 1) return img;
  Image out{img.width, img.height, 1, {}};
  const std::size_t count = std::size_t(img.width) * img.height;
  out.pixels.resize(count);
  if (img.channels != 3 && img.channels != 4) return out;
  for (std::size_t i = 0; i < count; ++i) {
    // Stepping by img.channels lets RGB and RGBA share this loop, and alpha is never read.
    const std::uint8_t* p = &img.pixels[i * img.channels];
    // The integer weights are scaled by 10000, and adding 5000 rounds. Pure red 255 gives (2126 *
    // 255 + 5000) / 10000 = 54.
    out.pixels[i] = std::uint8_t((2126u * p[0] + 7152u * p[1] + 722u * p[2] + 5000u) / 10000u);
  }
  return out;
}

Image resize_exact(const Image& img, std::uint32_t width, std::uint32_t height) {
  // At the same size, a copy is returned without filtering.
  if (img.width == width && img.height == height) return img;
  Image out{width, height, img.channels, {}};
  out.pixels.resize(out.stride() * height);
  // An empty or malformed source yields a zero-filled image of the requested size instead of being
  // read.
  if (img.empty() || out.empty() || !well_formed(img)) return out;

  const std::size_t ch = img.channels;
  // Horizontal pass into floats, row by row; then the vertical pass accumulates whole rows.
  const Taps across = triangle_taps(img.width, width);
  // mid holds the horizontally resized rows at full float precision, so rounding to bytes happens
  // only once, after the vertical pass.
  std::vector<float> mid(std::size_t(width) * ch * img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t* src = img.pixels.data() + y * img.stride();
    float* dst = mid.data() + std::size_t(y) * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < ch; ++c) {
        float sum = 0;
        for (std::uint32_t k = across.offset[x]; k < across.offset[x + 1]; ++k)
          sum += across.weights[k] * src[(across.first[x] + (k - across.offset[x])) * ch + c];
        dst[x * ch + c] = sum;
      }
    }
  }
  const Taps down = triangle_taps(img.height, height);
  const std::size_t row = std::size_t(width) * ch;
  // acc holds one output row in floats and is cleared and reused for every output row.
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = down.offset[y]; k < down.offset[y + 1]; ++k) {
      const float w = down.weights[k];
      // Each vertical tap adds a whole intermediate row, so the inner loop runs over contiguous
      // memory.
      const float* src = mid.data() + (down.first[y] + (k - down.offset[y])) * row;
      for (std::size_t i = 0; i < row; ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * row;
    for (std::size_t i = 0; i < row; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

Size fit_size(Size size, std::uint32_t box_width, std::uint32_t box_height) {
  if (size.width == 0 || size.height == 0) return size;
  // Example: 4000 x 3000 into an 800 x 800 box gives ratio min(0.2, 0.267) = 0.2, so 800 x 600. A
  // size with a zero side comes back unchanged.
  const double ratio = std::min(double(box_width) / size.width, double(box_height) / size.height);
  const auto side = [ratio](std::uint32_t v) {
    // The minimum of 1 keeps very thin images visible. For example, 10000 x 1 into 100 x 100 gives
    // a height of 0.01, which rounds to 0 and is raised to 1.
    return std::max<std::uint32_t>(std::uint32_t(std::round(v * ratio)), 1);
  };
  return {side(size.width), side(size.height)};
}

Image resize_to_fit(const Image& img, std::uint32_t box_width, std::uint32_t box_height) {
  const Size target = fit_size({img.width, img.height}, box_width, box_height);
  return resize_exact(img, target.width, target.height);
}

Image fit_within(const Image& img, std::uint32_t max_width, std::uint32_t max_height) {
  // Only when a side exceeds its limit does resize_to_fit shrink the image by the tighter of the
  // two ratios.
  if (img.width <= max_width && img.height <= max_height) return img;
  return resize_to_fit(img, max_width, max_height);
}

}  // namespace image
