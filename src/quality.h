#pragma once
// Technical quality of a photo: how sharp its sharpest areas are, how bright it is, and how much of it
// is burnt white or crushed black; and the clean-up's judgement of a photo against its event.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "image.h"

namespace quality {

struct Quality {
  float sharpness = 0;     // mean of the two highest cell variances of the grey Laplacian
  float brightness = 0;    // mean grey level, 0 to 255
  float clipped_high = 0;  // share of pixels at grey 250 or more
  float clipped_low = 0;   // share of pixels below grey 6
  friend bool operator==(const Quality&, const Quality&) = default;
};

// Measured on the image fitted to 1024 x 1024 (either direction); any pixel format.
Quality measure(const image::Image& img);
// The image file decoded whole in the format its extension names, then measured; Image errors.
Result<Quality> measure_file(const std::filesystem::path& path);

// {"brightness","clipped_high","clipped_low","sharpness"}: each value widened from 32 bits.
nlohmann::json to_json(const Quality& q);
// None when a key is missing or not a number; integers are taken too.
std::optional<Quality> from_json(const nlohmann::json& value);
// The stored text parsed and read; none when it is not JSON or not a quality.
std::optional<Quality> from_text(std::string_view text);

// The event's middle values, each the upper middle one for an even count; 0 without photos.
struct Medians {
  float sharpness = 0;
  float brightness = 0;
};
Medians medians(std::span<const Quality> measured);

inline constexpr std::string_view blurred = "mossa o sfocata";
inline constexpr std::string_view too_dark = "troppo scura";
inline constexpr std::string_view burnt = "bruciata";

// The photo's reasons, in the order blurred, too dark, burnt. "gentle" and "strict" pick their
// levels, any other text the normal one.
std::vector<std::string_view> reasons(const Quality& q, Medians medians, std::string_view strictness);

// A photo that the clean-up suggests hiding.
struct Suggestion {
  std::string id;
  std::vector<std::string_view> reasons;
};

}  // namespace quality
