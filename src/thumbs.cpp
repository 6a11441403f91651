/*
 * Makes upright, size-fitted thumbnails and RAW previews, and reads EXIF orientation and capture
 * time through Exiv2. Raster files go from their bytes through orientation_in and
 * image::decode_reduced to save_fitted, which turns the image upright, scales it to a target
 * computed from the stored full size, drops any alpha channel and writes it. For a RAW file, the
 * largest usable embedded JPEG is weighed against a development by vireta_raw according to the
 * side asked for, and the other route is tried only when the first fails for a reason other than
 * the system. read_exif and orientation_in both call prepare_exiv2 first, so the one-time library
 * setup comes before any parse.
 */
#include "thumbs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "vireta_raw.h"

namespace thumbs {
namespace {

// ---- orientation ----

// Copies every pixel of img to the place `to(x, y)` gives in an image of out_width x out_height.
template <class Map>
image::Image remap(const image::Image& img, std::uint32_t out_width, std::uint32_t out_height, Map to) {
  image::Image out{out_width, out_height, img.channels, {}};
  out.pixels.resize(out.stride() * out_height);
  const std::size_t ch = img.channels;
  // The output buffer is already sized and value-initialised, so a source whose buffer is shorter
  // than stride times height comes back as a blank image of the output size instead of being read
  // past its end.
  if (img.pixels.size() < img.stride() * img.height) return out;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const auto [tx, ty] = to(x, y);
      // Both offsets assume tightly packed pixels of ch bytes each: with ch 3, x 2, y 1 and width
      // 4, the source offset is (1*4+2)*3 = 18.
      std::memcpy(&out.pixels[(std::size_t(ty) * out_width + tx) * ch],
                  &img.pixels[(std::size_t(y) * img.width + x) * ch], ch);
    }
  }
  return out;
}

struct Point {
  std::uint32_t x, y;
};

// Orientations 5 to 8 include a quarter turn, so width and height trade places; 1 to 4 keep them.
bool swaps_sides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// ---- EXIF ----

void prepare_exiv2() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the setup has finished, and later calls
  // skip it.
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // The XMP toolkit initialises lazily and not thread-safely; do it once here.
    Exiv2::XmpParser::initialize();
    // Lets Exiv2 open containers built on the ISO base media file format.
    Exiv2::enableBMFF();
  });
}

// Absent when the key is missing, is not of the ASCII type, has no components or gives empty text,
// so any present value is non-empty.
std::optional<std::string> ascii_field(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) return std::nullopt;
  std::string value = it->toString();  // up to the first NUL: the first string
  if (value.empty()) return std::nullopt;
  return value;
}

// Only unsigned byte, short and long types count; a signed or rational tag is treated as absent,
// and only the first component is read.
std::optional<std::uint32_t> integer_field(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0) return std::nullopt;
  const Exiv2::TypeId type = it->typeId();
  if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong) return std::nullopt;
  return std::uint32_t(it->toLong(0));
}

// ---- capture time ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the first 19 characters are checked, so text after the seconds is allowed; a value with '-'
// between the date parts fails.
bool has_exif_date_form(std::string_view v) {
  static constexpr std::string_view form = "dddd:dd:dd dd:dd:dd";
  if (v.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? !is_digit(v[i]) : v[i] != form[i]) return false;
  }
  return true;
}

// Digits up to a space or the end, at most nine, as a fraction of a second; anything else gives 0.
std::uint32_t sub_second_millis(std::string_view sub) {
  std::uint64_t nanos = 0;
  int digits = 0;
  for (const char c : sub) {
    // Reading stops at a space or after the ninth digit, so characters after that are never
    // checked.
    if (c == ' ' || digits == 9) break;
    if (!is_digit(c)) return 0;
    nanos = nanos * 10 + std::uint64_t(c - '0');
    ++digits;
  }
  if (digits == 0) return 0;
  // Pads to nanoseconds so that "5" and "500" give the same value.
  for (int i = digits; i < 9; ++i) nanos *= 10;
  return std::uint32_t(nanos / 1'000'000);
}

// ---- RAW previews ----

struct Candidate {
  std::size_t offset = 0;
  image::Size size;
  // Computed in 64 bits because the product of two 32-bit sides can overflow 32 bits.
  std::uint64_t area() const { return std::uint64_t(size.width) * size.height; }
  std::uint32_t longer() const { return std::max(size.width, size.height); }
};

// The largest JPEG embedded in the file (by area, the earlier on a tie) whose longer side counts as a preview.
std::optional<Candidate> best_embedded_jpeg(std::span<const std::uint8_t> bytes) {
  std::optional<Candidate> best;
  int markers = 0;
  for (std::size_t i = 0; i + 3 <= bytes.size();) {
    // Looks for FF D8 FF, the JPEG start marker followed by the first byte of another marker.
    if (bytes[i] != 0xFF || bytes[i + 1] != 0xD8 || bytes[i + 2] != 0xFF) {
      ++i;
      continue;
    }
    // Every matching signature counts toward max_probed_markers, whether or not it parses, which
    // bounds the work on files full of false matches.
    if (++markers > max_probed_markers) break;
    if (const auto size = image::jpeg_size(bytes.subspan(i))) {
      const Candidate found{i, *size};
      // One declaring more pixels than any decoder here accepts would only hide a usable one.
      const bool usable = found.longer() >= min_embedded_side && found.area() <= image::max_pixels;
      // A strict comparison keeps the earlier candidate on a tie.
      if (usable && (!best || found.area() > best->area())) best = found;
    }
    // Advances only past the three matched bytes, so a JPEG nested inside a larger one is still
    // found.
    i += 3;
  }
  return best;
}

Result<image::Image> develop(std::span<const std::uint8_t> bytes, std::uint32_t target) {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t* pixels = nullptr;
  // Starts as UNREADABLE, so a failed call that does not set a reason is reported as an unreadable
  // file.
  vireta_raw_failure failure = VIRETA_RAW_UNREADABLE;
  vireta_raw_image* handle = vireta_raw_develop(bytes.data(), bytes.size(), target, &width, &height, &pixels, &failure);
  if (handle == nullptr) {
    // Memory the computer could not give says nothing of the file.
    if (failure == VIRETA_RAW_OUT_OF_MEMORY) return fail(error::Error::io_errno(ENOMEM));
    return fail(error::Error::image(std::string(raw_unreadable)));
  }
  // Frees the library's image on every way out, including an exception from guard_memory, after
  // the pixels have been copied.
  const std::unique_ptr<vireta_raw_image, decltype(&vireta_raw_free)> owned(handle, &vireta_raw_free);
  return image::guard_memory([&]() -> Result<image::Image> {
    image::Image img{width, height, 3, {}};
    // Takes width times height times 3 bytes as tightly packed RGB; the size_t product avoids
    // 32-bit overflow.
    img.pixels.assign(pixels, pixels + std::size_t(width) * height * 3);
    return img;
  });
}

Result<PreviewInfo> save_developed(std::span<const std::uint8_t> bytes, std::uint32_t target,
                                   const std::filesystem::path& out, std::uint32_t longest_side) {
  auto developed = develop(bytes, target);
  if (!developed) return fail(developed.error());
  // The development has already turned the image upright.
  auto info = save_resized(*developed, 1, out, longest_side);
  // developed is set only on success, since save_fitted always reports false.
  if (info) info->developed = true;
  return info;
}

Result<std::vector<std::uint8_t>> read_raw_file(const std::filesystem::path& raw) {
  auto bytes = image::read_bytes(raw, max_raw_bytes);
  // An EFBIG Io error from reading under the max_raw_bytes limit becomes an Image error, so a
  // too-large RAW counts as an unreadable file rather than a failure of the system.
  if (!bytes && bytes.error().kind() == error::Kind::Io && bytes.error().code() == EFBIG)
    return fail(error::Error::image(std::string(raw_unreadable)));
  return bytes;
}

// ---- writing ----

image::Size target_size(image::Size upright, std::uint32_t longest_side) {
  // A zero side gives 1 by 1 rather than dividing by zero.
  if (upright.width == 0 || upright.height == 0) return {1, 1};
  const std::uint64_t longer = std::max(upright.width, upright.height);
  // Never enlarges: a source that already fits keeps its size.
  if (longer <= longest_side) return upright;
  const auto side = [&](std::uint32_t v) {
    // Worked: 6000 by 4000 at 512 gives 512 by 341 (341.33 truncated); a 10000 by 1 strip gives
    // 512 by 1, because max keeps the 0 from rounding down.
    return std::max<std::uint32_t>(std::uint32_t(std::uint64_t(v) * longest_side / longer), 1);
  };
  return {side(upright.width), side(upright.height)};
}

// `full` is the source's size as stored, which the decoder may have reduced on load; the target is
// computed from it so a reduced decode writes the same size as a full one.
Result<PreviewInfo> save_fitted(image::Image img, image::Size full, std::uint32_t orientation,
                                const std::filesystem::path& out, std::uint32_t longest_side) {
  img = apply_orientation(std::move(img), orientation);
  // The target comes from the stored size turned upright, not from the decoded image, so a reduced
  // decode yields the same output size as a full one.
  const image::Size upright = swaps_sides(orientation) ? image::Size{full.height, full.width} : full;
  const image::Size target = target_size(upright, longest_side);
  image::Image fitted = image::resize_exact(img, target.width, target.height);
  // Four-channel images are converted so the written file has no alpha.
  if (fitted.channels == 4) fitted = image::to_rgb8(fitted);

  std::error_code ec;
  // Missing parent folders are created, and a failure to create them is returned as an Io error
  // before any write.
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  if (ec) return fail(error::Error::io(ec));
  if (auto saved = image::save(fitted, out); !saved) return fail(saved.error());
  // width and height are the upright full size, and thumb_width and thumb_height are what was
  // written.
  return PreviewInfo{orientation, upright.width, upright.height, target.width, target.height, false};
}

// A JPEG embedded in a RAW file, written with the RAW file's orientation.
Result<PreviewInfo> save_embedded(std::span<const std::uint8_t> jpeg, std::uint32_t orientation,
                                  const std::filesystem::path& out, std::uint32_t longest_side) {
  // Lets the decoder shrink on load, as long as the longer side stays at least longest_side.
  auto decoded = image::decode_reduced(jpeg, image::Format::Jpeg, longest_side);
  if (!decoded) return fail(decoded.error());
  return save_fitted(std::move(decoded->image), decoded->full, orientation, out, longest_side);
}

}  // namespace

std::optional<Exif> read_exif(const std::filesystem::path& path) {
  prepare_exiv2();
  try {
    // A FileIo, not a path string: Exiv2 would fetch names that look like URLs over the network.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
    Exiv2::Image::AutoPtr file = Exiv2::ImageFactory::open(std::move(io));
    // Returns none when Exiv2 recognises no container in the file.
    if (file.get() == nullptr) return std::nullopt;
    file->readMetadata();
    const Exiv2::ExifData& exif = file->exifData();
    // A file with metadata but no EXIF block also gives none.
    if (exif.empty()) return std::nullopt;
    return Exif{integer_field(exif, "Exif.Image.Orientation"), ascii_field(exif, "Exif.Photo.DateTimeOriginal"),
                ascii_field(exif, "Exif.Photo.SubSecTimeOriginal")};
  } catch (...) {
    return std::nullopt;
  }
}

Result<std::uint32_t> orientation_in(std::span<const std::uint8_t> bytes) {
  prepare_exiv2();
  try {
    // From the bytes already read: a second opening of the file could fail for the system's sake.
    Exiv2::Image::AutoPtr file = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
    if (file.get() == nullptr) return 1;
    file->readMetadata();
    return integer_field(file->exifData(), "Exif.Image.Orientation").value_or(1);
  } catch (const std::bad_alloc&) {
    return fail(error::Error::io_errno(ENOMEM));
  } catch (const Exiv2::AnyError& e) {
    // Exiv2's own allocation failure is treated like bad_alloc; every other Exiv2 error falls back
    // to orientation 1.
    if (e.code() == Exiv2::kerMallocFailed) return fail(error::Error::io_errno(ENOMEM));
    return 1;
  } catch (...) {
    return 1;
  }
}

image::Image apply_orientation(image::Image img, std::uint32_t orientation) {
  const std::uint32_t w = img.width, h = img.height;
  switch (orientation) {
    // Each lambda maps a source pixel to its destination; for case 6 with w 4 and h 3, the output
    // is 3 by 4 and the source's top-left pixel lands at (2, 0), the top-right, which is a
    // clockwise quarter turn.
    case 2: return remap(img, w, h, [&](std::uint32_t x, std::uint32_t y) { return Point{w - 1 - x, y}; });
    case 3: return remap(img, w, h, [&](std::uint32_t x, std::uint32_t y) { return Point{w - 1 - x, h - 1 - y}; });
    case 4: return remap(img, w, h, [&](std::uint32_t x, std::uint32_t y) { return Point{x, h - 1 - y}; });
    case 5: return remap(img, h, w, [&](std::uint32_t x, std::uint32_t y) { return Point{y, x}; });
    case 6: return remap(img, h, w, [&](std::uint32_t x, std::uint32_t y) { return Point{h - 1 - y, x}; });
    case 7: return remap(img, h, w, [&](std::uint32_t x, std::uint32_t y) { return Point{h - 1 - y, w - 1 - x}; });
    case 8: return remap(img, h, w, [&](std::uint32_t x, std::uint32_t y) { return Point{y, w - 1 - x}; });
    // Unknown values, 1 included, return the image moved through without remapping.
    default: return img;
  }
}

Result<image::Image> open_oriented(const std::filesystem::path& path) {
  // Passes 0 as the minimum side and keeps only the image, dropping the full size and the
  // orientation.
  auto opened = open_oriented_reduced(path, 0);
  if (!opened) return fail(opened.error());
  return std::move(opened->image);
}

Result<PhotoFile> read_photo_file(const std::filesystem::path& path) {
  auto file = image::read_image_file(path);
  if (!file) return fail(file.error());
  auto orientation = orientation_in(file->bytes);
  // An orientation failure is wrapped by file_failure so the error names the file.
  if (!orientation) return fail(image::file_failure(path, orientation.error()));
  return PhotoFile{std::move(*file), *orientation};
}

Result<Upright> open_oriented_reduced(const std::filesystem::path& path, std::uint32_t min_longest_side) {
  auto photo = read_photo_file(path);
  if (!photo) return fail(photo.error());
  auto decoded = image::decode_reduced(photo->file.bytes, photo->file.format, min_longest_side);
  if (!decoded) return fail(decoded.error());
  image::Size full = decoded->full;
  // full is swapped so it matches the upright image returned beside it.
  if (swaps_sides(photo->orientation)) std::swap(full.width, full.height);
  return Upright{apply_orientation(std::move(decoded->image), photo->orientation), full, photo->orientation};
}

Result<PreviewInfo> save_resized(const image::Image& img, std::uint32_t orientation, const std::filesystem::path& out,
                                 std::uint32_t longest_side) {
  // The image's own size stands in as its full size, so the target is computed from the pixels
  // actually held; save_fitted takes the image by value.
  return save_fitted(img, {img.width, img.height}, orientation, out, longest_side);
}

Result<PreviewInfo> write_thumbnail(const std::filesystem::path& source, const std::filesystem::path& out) {
  auto bytes = image::read_bytes(source);
  if (!bytes) return fail(image::file_failure(source, bytes.error()));
  auto orientation = orientation_in(*bytes);
  if (!orientation) return fail(image::file_failure(source, orientation.error()));
  auto format = image::format_of_signature(*bytes);
  // The content's signature is tried first and the extension only when the signature gives no
  // format.
  if (!format) format = image::format_of_extension(source);
  if (!format) return fail(error::Error::image(source.string() + ": the image format could not be determined"));
  auto decoded = image::decode_reduced(*bytes, *format, thumbnail_side);
  if (!decoded) return fail(decoded.error());
  return save_fitted(std::move(decoded->image), decoded->full, *orientation, out, thumbnail_side);
}

Result<PreviewInfo> write_raw_preview_at(const std::filesystem::path& raw, const std::filesystem::path& out,
                                         std::uint32_t longest_side) {
  auto read = read_raw_file(raw);
  if (!read) return fail(read.error());
  const std::span<const std::uint8_t> bytes = *read;
  // Worked: asking for 4096 gives a target of 2048, so an embedded JPEG whose longer side is 3000
  // is used directly; asking for 1024 with an 800-pixel embedded JPEG develops first.
  const std::uint32_t target = std::min(longest_side, raw_preview_cap);

  const auto best = best_embedded_jpeg(bytes);
  // Without a usable embedded JPEG the file is only developed, and its EXIF orientation is never
  // read.
  if (!best) return save_developed(bytes, target, out, longest_side);
  // The span runs from the JPEG's start to the end of the file, so the decoder also receives
  // whatever bytes follow it.
  const auto embedded = bytes.subspan(best->offset);
  // The RAW file's orientation is applied to the embedded JPEG.
  auto orientation = orientation_in(bytes);
  if (!orientation) return fail(image::file_failure(raw, orientation.error()));
  // A copy that could not be made for the computer's sake (a full disk, no memory) is not made
  // another way: that would fail too, or stand in for a sound file.
  if (best->longer() >= target) {
    auto info = save_embedded(embedded, *orientation, out, longest_side);
    // A failure of the system is returned as it is; any other failure falls back to developing.
    if (info || info.error().of_the_system()) return info;
    return save_developed(bytes, target, out, longest_side);
  }
  // Too small for the size asked: developing gives more, and the small JPEG still beats nothing.
  auto info = save_developed(bytes, target, out, longest_side);
  if (info || info.error().of_the_system()) return info;
  return save_embedded(embedded, *orientation, out, longest_side);
}

std::optional<std::string> capture_time_text(std::string_view date_time_original,
                                             std::optional<std::string_view> sub_sec_time_original) {
  if (!has_exif_date_form(date_time_original)) return std::nullopt;
  const std::string_view d = date_time_original;
  const std::uint32_t millis = sub_sec_time_original ? sub_second_millis(*sub_sec_time_original) : 0;
  char ms[8];
  // millis is at most 999, so three digits and the terminator fit in ms.
  std::snprintf(ms, sizeof ms, "%03u", unsigned(millis));
  std::string text;
  // 23 characters: a 10-character date, 'T', an 8-character time, '.' and 3 digits.
  text.reserve(23);
  // Takes characters 0-3, 5-6, 8-9 and 11-18, replacing the ':' date separators with '-' and
  // dropping anything after the seconds.
  text.append(d.substr(0, 4)).append("-").append(d.substr(5, 2)).append("-").append(d.substr(8, 2));
  text.append("T").append(d.substr(11, 8)).append(".").append(ms);
  return text;
}

std::optional<std::string> read_capture_time(const std::filesystem::path& path) {
  const auto exif = read_exif(path);
  // No EXIF, or no DateTimeOriginal, gives none; a missing SubSecTimeOriginal only makes the
  // milliseconds 000.
  if (!exif || !exif->date_time_original) return std::nullopt;
  const auto& sub = exif->sub_sec_time_original;
  return capture_time_text(*exif->date_time_original, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
}

}  // namespace thumbs
