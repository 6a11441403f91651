#pragma once
// A small little-endian TIFF writer for the fixtures: EXIF blocks, DNG and fake RAW files.
// Blobs and child IFDs are appended before the IFDs that point at them, so every offset is known
// when an IFD is written; IFD0 comes last and the header is patched to point at it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fixtures.h"

namespace fixtures::tiff {

enum Type : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSRational = 10 };

struct Field {
  std::uint16_t tag;
  Type type;
  std::uint32_t count;
  Bytes value;  // little-endian, count values of the type
};

Field bytes(std::uint16_t tag, std::vector<std::uint8_t> values);
Field ascii(std::uint16_t tag, std::string_view text);  // NUL-terminated
Field shorts(std::uint16_t tag, std::vector<std::uint16_t> values);
Field longs(std::uint16_t tag, std::vector<std::uint32_t> values);
// Each value as numerator / denominator.
Field rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values);
Field srationals(std::uint16_t tag, std::vector<std::pair<std::int32_t, std::int32_t>> values);

class Builder {
 public:
  Builder();
  // Returns the offset of the appended data, word-aligned as TIFF requires.
  std::uint32_t add_blob(std::span<const std::uint8_t> data);
  // Writes an IFD (fields sorted by tag, no next IFD) and returns its offset.
  std::uint32_t add_ifd(std::vector<Field> fields);
  Bytes finish(std::uint32_t ifd0) &&;

 private:
  void align();
  Bytes out_;
};

// Adds the EXIF fields: Orientation to `ifd0`, the capture times to an EXIF sub-IFD that `ifd0`
// points at.
void add_exif(Builder& builder, const Exif& exif, std::vector<Field>& ifd0);

}  // namespace fixtures::tiff
