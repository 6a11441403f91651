/*
 * Builds little-endian TIFF byte streams for test files. The helper functions turn typed values
 * into a Field whose count is the number of values, not bytes. Builder keeps one growing buffer
 * that starts with an 8-byte header whose IFD0 offset stays zero until finish patches it. add_ifd
 * appends a whole directory at once: values of up to 4 bytes sit inside the entry, and longer ones
 * go right after the directory. Because offsets are taken as data is appended, child IFDs and
 * blobs must be added before the IFD that points at them, and finish comes last.
 */
#include "fixtures_tiff.h"

#include <algorithm>

namespace fixtures::tiff {
namespace {

// Standard TIFF/EXIF tag numbers; 34665 is the pointer from IFD0 to the EXIF sub-IFD.
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagExifIfd = 34665;
constexpr std::uint16_t kTagDateTimeOriginal = 36867;
constexpr std::uint16_t kTagSubSecTimeOriginal = 37521;

// Low byte first, so 0x1234 is written as 34 12.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, std::uint16_t(v));
  put16(out, std::uint16_t(v >> 16));
}

// Overwrites 4 bytes already in the buffer, low byte first, so the caller must keep at + 4 within
// its size.
void patch32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

Field bytes(std::uint16_t tag, std::vector<std::uint8_t> values) {
  auto count = std::uint32_t(values.size());
  return {tag, kByte, count, std::move(values)};
}

// The count includes the terminating NUL, so "abc" gives 4 bytes and count 4, which still fits
// inside the entry.
Field ascii(std::uint16_t tag, std::string_view text) {
  Bytes value(text.begin(), text.end());
  value.push_back(0);
  return {tag, kAscii, std::uint32_t(value.size()), std::move(value)};
}

// Two shorts make 4 bytes and stay inside the entry, while three make 6 bytes and spill after the
// IFD.
Field shorts(std::uint16_t tag, std::vector<std::uint16_t> values) {
  Bytes value;
  for (auto v : values) put16(value, v);
  return {tag, kShort, std::uint32_t(values.size()), std::move(value)};
}

Field longs(std::uint16_t tag, std::vector<std::uint32_t> values) {
  Bytes value;
  for (auto v : values) put32(value, v);
  return {tag, kLong, std::uint32_t(values.size()), std::move(value)};
}

// Each value takes 8 bytes, so any non-empty rational field spills.
Field rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values) {
  Bytes value;
  for (auto [num, den] : values) {
    put32(value, num);
    put32(value, den);
  }
  return {tag, kRational, std::uint32_t(values.size()), std::move(value)};
}

Field srationals(std::uint16_t tag, std::vector<std::pair<std::int32_t, std::int32_t>> values) {
  Bytes value;
  for (auto [num, den] : values) {
    // The casts keep the two's-complement bits, so -1 is written as FF FF FF FF.
    put32(value, std::uint32_t(num));
    put32(value, std::uint32_t(den));
  }
  return {tag, kSRational, std::uint32_t(values.size()), std::move(value)};
}

// "II" marks little-endian order and 42, 0 is the TIFF magic; the last four zero bytes hold the
// IFD0 offset that finish writes.
Builder::Builder() : out_{'I', 'I', 42, 0, 0, 0, 0, 0} {}

// Pads with one zero byte so the next offset is even.
void Builder::align() {
  if (out_.size() % 2) out_.push_back(0);
}

std::uint32_t Builder::add_blob(std::span<const std::uint8_t> data) {
  align();
  auto offset = std::uint32_t(out_.size());
  out_.insert(out_.end(), data.begin(), data.end());
  return offset;
}

std::uint32_t Builder::add_ifd(std::vector<Field> fields) {
  std::ranges::sort(fields, {}, &Field::tag);
  align();
  auto offset = std::uint32_t(out_.size());
  // Values longer than 4 bytes follow the IFD, in field order.
  std::uint32_t spill = offset + 2 + 12 * std::uint32_t(fields.size()) + 4;
  Bytes spilled;
  put16(out_, std::uint16_t(fields.size()));
  for (const auto& f : fields) {
    put16(out_, f.tag);
    put16(out_, f.type);
    put32(out_, f.count);
    // A short value is left-justified in the 4-byte slot and zero-padded.
    if (f.value.size() <= 4) {
      Bytes inline_value = f.value;
      inline_value.resize(4, 0);
      out_.insert(out_.end(), inline_value.begin(), inline_value.end());
    } else {
      put32(out_, spill + std::uint32_t(spilled.size()));
      spilled.insert(spilled.end(), f.value.begin(), f.value.end());
      // Padding each spilled value keeps the next one at an even offset.
      if (spilled.size() % 2) spilled.push_back(0);
    }
  }
  // Zero next-IFD offset: no directory is chained after this one.
  put32(out_, 0);
  out_.insert(out_.end(), spilled.begin(), spilled.end());
  return offset;
}

// Rvalue-qualified because it moves the buffer out and leaves the builder empty.
Bytes Builder::finish(std::uint32_t ifd0) && {
  patch32(out_, 4, ifd0);
  return std::move(out_);
}

// The sub-IFD is appended to the builder at once, so its offset is known when stored as a LONG in
// ifd0; with no capture times no sub-IFD or pointer is written.
void add_exif(Builder& builder, const Exif& exif, std::vector<Field>& ifd0) {
  if (exif.orientation) ifd0.push_back(shorts(kTagOrientation, {*exif.orientation}));
  std::vector<Field> photo;
  if (exif.datetime_original) photo.push_back(ascii(kTagDateTimeOriginal, *exif.datetime_original));
  if (exif.subsec_original) photo.push_back(ascii(kTagSubSecTimeOriginal, *exif.subsec_original));
  if (!photo.empty()) ifd0.push_back(longs(kTagExifIfd, {builder.add_ifd(std::move(photo))}));
}

}  // namespace fixtures::tiff

namespace fixtures {

// add_exif must run before IFD0 is added, since it appends the sub-IFD first; with an empty Exif
// the result is the header plus an IFD with no entries, 14 bytes in all.
Bytes exif_tiff(const Exif& exif) {
  tiff::Builder builder;
  std::vector<tiff::Field> ifd0;
  tiff::add_exif(builder, exif, ifd0);
  auto at = builder.add_ifd(std::move(ifd0));
  return std::move(builder).finish(at);
}

}  // namespace fixtures
