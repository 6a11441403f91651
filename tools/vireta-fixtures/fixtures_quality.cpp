/*
 * Writes the clean-up test event: two flat frames and four renders of real MATE backgrounds
 * through the plate-photo renderer with no texts, the last one blurred. Each picture becomes a
 * JPEG named by kQualitySet at the same index, so the order of pushes here must match that list.
 */
#include "fixtures_quality.h"

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "fixtures_plates.h"

namespace fixtures {
namespace {

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 640;
// Enough blur to fall between a third and a fifth of the least sharp of the three photographs.
constexpr double kBlurSigma = 1.0;

// A single grey level in every channel; 0 and 255 give the all-black and all-white frames.
image::Image flat(std::uint8_t level) {
  return image::Image{kWidth, kHeight, 3, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 3, level)};
}

// No texts, panels or noise are set, so the render is the background alone, blurred only when
// blur_sigma is above zero.
Result<image::Image> photograph(const char* background, double blur_sigma) {
  PlatePhotoSpec spec;
  spec.background = std::filesystem::path("/usr/share/backgrounds/mate/nature") / background;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.blur_sigma = blur_sigma;
  return render_plate_photo(spec);
}

}  // namespace

Status write_quality_set(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::vector<Result<image::Image>> pictures;
  pictures.emplace_back(flat(0));
  pictures.emplace_back(flat(255));
  pictures.push_back(photograph("Aqua.jpg", 0));
  pictures.push_back(photograph("TwoWings.jpg", 0));
  pictures.push_back(photograph("Dune.jpg", 0));
  pictures.push_back(photograph("Dune.jpg", kBlurSigma));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (!pictures[i]) return fail(pictures[i].error());
    JpegSpec spec;
    spec.upright = std::move(*pictures[i]);
    // Zero-pads the index to two digits for the seconds field, so picture 3 gets seconds "03" and
    // capture times rise with file order.
    spec.exif.datetime_original = "2024:06:01 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    if (auto written = write_jpeg(folder / kQualitySet[i], spec); !written) return written;
  }
  return {};
}

}  // namespace fixtures
