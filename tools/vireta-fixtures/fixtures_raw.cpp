// The DNG and fake camera RAW writers.

#include <cmath>

#include "fixtures.h"
#include "fixtures_tiff.h"

namespace fixtures {
namespace {

namespace tag {
// Standard TIFF, EXIF and DNG tag numbers used by the writers below.
constexpr std::uint16_t kNewSubfileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258,
                        kCompression = 259, kPhotometric = 262, kMake = 271, kModel = 272, kStripOffsets = 273,
                        kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279, kPlanarConfig = 284,
                        kSubIfds = 330, kJpegOffset = 513, kJpegLength = 514, kCfaRepeatPatternDim = 33421,
                        kCfaPattern = 33422, kDngVersion = 50706, kDngBackwardVersion = 50707,
                        kUniqueCameraModel = 50708, kCfaPlaneColor = 50710, kCfaLayout = 50711, kWhiteLevel = 50717,
                        kColorMatrix1 = 50721, kAsShotNeutral = 50728, kCalibrationIlluminant1 = 50778;
}

// 6 is TIFF's old-style JPEG compression used with JPEGInterchangeFormat, 32803 is the CFA
// photometric interpretation, and 21 is D65 in the EXIF light-source codes.
constexpr std::uint16_t kOldJpeg = 6;
constexpr std::uint16_t kPhotometricCfa = 32803;
constexpr std::uint16_t kIlluminantD65 = 21;

// Standard sRGB decoding: 0..255 scaled to 0..1, linear below 0.04045, else the 2.4 power curve.
double srgb_to_linear(std::uint8_t v) {
  double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// RGGB mosaic, 16 bits per sample, little-endian like the rest of the file.
Bytes bayer_rggb16(const image::Image& rgb) {
  Bytes out;
  // Two bytes per pixel, since each pixel keeps only one channel of the mosaic.
  out.reserve(std::size_t(rgb.width) * rgb.height * 2);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      // Red on even rows and even columns, blue on odd rows and odd columns, green elsewhere,
      // matching CFAPattern {0, 1, 1, 2}.
      int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
      // Scaled to the full 16-bit range that WhiteLevel 65535 declares; sRGB 128 gives about
      // 0.2159 linear, so 14146.
      auto v = std::uint16_t(std::lround(srgb_to_linear(rgb.pixels[y * rgb.stride() + x * 3 + channel]) * 65535));
      out.push_back(std::uint8_t(v));
      out.push_back(std::uint8_t(v >> 8));
    }
  }
  return out;
}

// The marked pattern at a stored size, laid out for the file's orientation.
image::Image marked_stored(Size size, std::uint16_t orientation) {
  // The pattern is drawn at the upright size for this stored size, then laid out as stored, so a
  // reader applying the orientation sees it upright.
  auto [uw, uh] = upright_size(size.width, size.height, orientation);
  return stored_for_orientation(marked_image(uw, uh), orientation);
}

// A JPEG referenced by JPEGInterchangeFormat, as camera RAW files embed their previews.
Result<std::vector<tiff::Field>> embed_preview(tiff::Builder& builder, image::Image stored) {
  JpegSpec spec;
  spec.quality = 85;
  spec.upright = std::move(stored);
  auto jpeg = jpeg_bytes(spec);
  if (!jpeg) return fail(jpeg.error());
  // The offset add_blob returns is what JPEGInterchangeFormat points at.
  std::uint32_t at = builder.add_blob(*jpeg);
  return std::vector<tiff::Field>{tiff::shorts(tag::kCompression, {kOldJpeg}), tiff::longs(tag::kJpegOffset, {at}),
                                  tiff::longs(tag::kJpegLength, {std::uint32_t(jpeg->size())})};
}

Result<std::uint32_t> preview_sub_ifd(tiff::Builder& builder, Size size, std::uint16_t orientation) {
  auto fields = embed_preview(builder, marked_stored(size, orientation));
  if (!fields) return fail(fields.error());
  // NewSubfileType 1 marks this sub IFD as a reduced-resolution image rather than the main one.
  fields->push_back(tiff::longs(tag::kNewSubfileType, {1}));
  return builder.add_ifd(std::move(*fields));
}

}  // namespace

Result<Bytes> dng_bytes(const DngSpec& spec) {
  // The developer refuses sides under 22 pixels; the Bayer tile needs even sides.
  if (spec.width < 22 || spec.height < 22 || spec.width % 2 || spec.height % 2)
    return fail(error::Error::message("DNG sides must be even and at least 22"));
  // A spec without an orientation is stored as orientation 1, unturned.
  std::uint16_t orientation = spec.exif.orientation.value_or(1);
  tiff::Builder builder;
  // The mosaic holds the stored layout, like the preview, so both show upright under the same EXIF
  // orientation.
  Bytes raw = bayer_rggb16(marked_stored({spec.width, spec.height}, orientation));
  // RowsPerStrip equal to the height puts the whole uncompressed mosaic in the one strip at this
  // offset.
  std::uint32_t strip = builder.add_blob(raw);
  // XYZ (D65) to linear sRGB, so the camera space is linear sRGB and the neutral is 1, 1, 1.
  std::vector<std::pair<std::int32_t, std::int32_t>> xyz_to_camera = {{32405, 10000}, {-15371, 10000}, {-4985, 10000},
                                                                      {-9693, 10000}, {18760, 10000},  {416, 10000},
                                                                      {557, 10000},   {-2040, 10000},  {10572, 10000}};
  // IFD0 is the raw image itself (NewSubfileType 0); with this matrix and an as-shot neutral of 1,
  // 1, 1 under D65, the linear values written above develop back to the sRGB colours they came
  // from.
  std::vector<tiff::Field> ifd0 = {
      tiff::longs(tag::kNewSubfileType, {0}),
      tiff::longs(tag::kImageWidth, {spec.width}),
      tiff::longs(tag::kImageLength, {spec.height}),
      tiff::shorts(tag::kBitsPerSample, {16}),
      tiff::shorts(tag::kCompression, {1}),
      tiff::shorts(tag::kPhotometric, {kPhotometricCfa}),
      tiff::ascii(tag::kMake, "Vireta"),
      tiff::ascii(tag::kModel, "Fixture DNG"),
      tiff::longs(tag::kStripOffsets, {strip}),
      tiff::shorts(tag::kSamplesPerPixel, {1}),
      tiff::longs(tag::kRowsPerStrip, {spec.height}),
      tiff::longs(tag::kStripByteCounts, {std::uint32_t(raw.size())}),
      tiff::shorts(tag::kPlanarConfig, {1}),
      tiff::shorts(tag::kCfaRepeatPatternDim, {2, 2}),
      tiff::bytes(tag::kCfaPattern, {0, 1, 1, 2}),
      tiff::bytes(tag::kDngVersion, {1, 4, 0, 0}),
      tiff::bytes(tag::kDngBackwardVersion, {1, 1, 0, 0}),
      tiff::ascii(tag::kUniqueCameraModel, "Vireta Fixture DNG"),
      tiff::bytes(tag::kCfaPlaneColor, {0, 1, 2}),
      tiff::shorts(tag::kCfaLayout, {1}),
      tiff::longs(tag::kWhiteLevel, {65535}),
      tiff::srationals(tag::kColorMatrix1, xyz_to_camera),
      tiff::rationals(tag::kAsShotNeutral, {{1, 1}, {1, 1}, {1, 1}}),
      tiff::shorts(tag::kCalibrationIlluminant1, {kIlluminantD65}),
  };
  // The preview, when asked for, goes into its own sub IFD, which IFD0 lists through SubIFDs.
  if (spec.preview) {
    auto sub = preview_sub_ifd(builder, *spec.preview, orientation);
    if (!sub) return fail(sub.error());
    ifd0.push_back(tiff::longs(tag::kSubIfds, {*sub}));
  }
  // The EXIF fields join ifd0 here because ifd0 is moved into the builder on the next line.
  tiff::add_exif(builder, spec.exif, ifd0);
  std::uint32_t at = builder.add_ifd(std::move(ifd0));
  // finish is given IFD0's offset as the first IFD of the file.
  return std::move(builder).finish(at);
}

Status write_dng(const std::filesystem::path& out, const DngSpec& spec) {
  auto bytes = dng_bytes(spec);
  if (!bytes) return fail(bytes.error());
  return write_bytes(out, *bytes);
}

// The first preview is stored in IFD0 itself, as camera RAW files do, and is spec.picture when one
// is given; later previews each get a sub IFD. With no previews IFD0 holds only Make, Model and
// the EXIF fields.
Result<Bytes> fake_raw_bytes(const FakeRawSpec& spec) {
  std::uint16_t orientation = spec.exif.orientation.value_or(1);
  tiff::Builder builder;
  std::vector<tiff::Field> ifd0 = {tiff::ascii(tag::kMake, "Vireta"), tiff::ascii(tag::kModel, "Fake RAW")};
  std::vector<std::uint32_t> sub_ifds;
  for (std::size_t i = 0; i < spec.previews.size(); ++i) {
    if (i == 0) {
      auto fields = embed_preview(builder, spec.picture ? stored_for_orientation(*spec.picture, orientation)
                                                        : marked_stored(spec.previews[i], orientation));
      if (!fields) return fail(fields.error());
      ifd0.insert(ifd0.end(), fields->begin(), fields->end());
    } else {
      auto sub = preview_sub_ifd(builder, spec.previews[i], orientation);
      if (!sub) return fail(sub.error());
      sub_ifds.push_back(*sub);
    }
  }
  // SubIFDs is written only when there are at least two previews.
  if (!sub_ifds.empty()) ifd0.push_back(tiff::longs(tag::kSubIfds, sub_ifds));
  tiff::add_exif(builder, spec.exif, ifd0);
  std::uint32_t at = builder.add_ifd(std::move(ifd0));
  return std::move(builder).finish(at);
}

// Writes fake_raw_bytes unchanged, passing on its error.
Status write_fake_raw(const std::filesystem::path& out, const FakeRawSpec& spec) {
  auto bytes = fake_raw_bytes(spec);
  if (!bytes) return fail(bytes.error());
  return write_bytes(out, *bytes);
}

}  // namespace fixtures
