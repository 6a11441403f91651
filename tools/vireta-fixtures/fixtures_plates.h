#pragma once
// Race-number photos: numbers drawn with real fonts on plates, bibs and fuselages, composed onto real
// photographs (the MATE desktop backgrounds), then blurred, noised, compressed and, for some, stored
// turned with an EXIF orientation. Made on demand from a seed, each with its ground truth.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fixtures.h"
#include "image.h"

namespace fixtures {

// The kinds of photo a set holds; None has no race number (perhaps a sign with words or a time);
// Tight holds numbers that fill their plate, plates with a wide rim and bibs with sponsor lines.
// Wide is a wide shot of two to four competitors with small plates or bibs; Bright is the same
// scene with blank bright areas beside them (snow banks, white banners, an overexposed sky); Boards
// is the same scene with twenty or more sponsors' boards, each showing one word in capitals.
enum class PlateCategory { Moto, Running, Kart, Aviation, None, Tight, Wide, Bright, Boards };
inline constexpr PlateCategory kPlateCategories[] = {PlateCategory::Moto, PlateCategory::Running,
                                                     PlateCategory::Kart, PlateCategory::Aviation,
                                                     PlateCategory::None, PlateCategory::Tight};
// The wide shots, each scene as it is, with its bright areas and with its boards.
inline constexpr PlateCategory kWideCategories[] = {PlateCategory::Wide, PlateCategory::Bright, PlateCategory::Boards};

// "moto", "running", "kart", "aviation", "none", "tight", "wide", "bright", "boards".
std::string_view category_name(PlateCategory category);
std::optional<PlateCategory> parse_category(std::string_view name);

// Where the folders of real photographs and fonts are; both come from Debian packages.
inline constexpr std::string_view kBackgroundRoot = "/usr/share/backgrounds/mate";
inline constexpr std::string_view kDejaVuRoot = "/usr/share/fonts/truetype/dejavu";
inline constexpr std::string_view kLiberationRoot = "/usr/share/fonts/truetype/liberation2";

// How the text sits in the photo: on a plate with rounded corners, on a bib with a coloured strip
// and a caption above the number, or painted on a long band (a fuselage, a banner).
enum class Carrier { Plate, Bib, Band };

struct DrawnText {
  std::string text;  // as painted: "46", "D-ABCD", "12:30"
  std::filesystem::path font;
  Carrier carrier = Carrier::Plate;
  Rgb paper{245, 245, 240};
  Rgb ink{15, 15, 15};
  double cx = 0.5, cy = 0.5;  // centre, as fractions of the upright photo
  double text_height = 0.12;  // height of the digits as a fraction of the photo height
  double angle_degrees = 0;   // rotation in the photo plane
  double perspective = 0;     // -0.3..0.3: one side of the carrier shorter than the other
  double rim = 0.32;          // carrier left and right of the text, as a multiple of its height
  double rim_y = 0.28;        // carrier above and below the text, as a multiple of its height
  std::string caption;        // small text on the bib's strip; empty for none
  std::string sponsor_above;  // a line of small text in the ink colour above the number; empty for none
  std::string sponsor_below;  // the same below the number
  double min_aspect = 0;      // the carrier made at least this many times as wide as high, text centred
  Rgb strip{200, 30, 30};
};

// A blank bright area of one colour, drawn under the texts.
struct Panel {
  double cx = 0.5, cy = 0.5;         // centre, as fractions of the upright photo
  double width = 0.1, height = 0.1;  // as fractions of the photo's width and height
  Rgb colour{240, 240, 236};
};

struct PlatePhotoSpec {
  PlateCategory category = PlateCategory::Moto;
  std::filesystem::path background;
  double crop_x = 0, crop_y = 0;  // top-left of the crop, as fractions of the background
  double crop_share = 1;          // crop width as a fraction of the background width (at most 1)
  std::uint32_t width = 1280;     // upright size of the photo
  std::uint32_t height = 853;
  std::vector<Panel> panels;
  std::vector<DrawnText> texts;
  std::vector<std::string> truth;  // the normalised numbers a reader should give, in drawing order
  double blur_sigma = 0;           // Gaussian blur of the whole photo, in pixels
  double noise_sigma = 0;          // Gaussian noise added to each sample
  int quality = 90;
  std::uint16_t orientation = 1;  // stored turned so that this EXIF orientation shows it upright
  std::uint32_t seed = 1;         // of the noise
};

// The seeded spec of one photo of a category: background, fonts, colours, placement, blur, noise,
// quality 75-92, and EXIF orientation 6 for about a third of the photos.
PlatePhotoSpec random_plate_photo(PlateCategory category, std::uint32_t seed);

// A photo with one clear race plate that the OCR program reads: `number` (digits) in black on a
// white plate over a dune, slightly turned, blurred and noised. Callers set `seed` for a different
// file of the same photo, or `orientation` to store it turned.
PlatePhotoSpec readable_plate_photo(std::string number = "46");

// The upright picture.
Result<image::Image> render_plate_photo(const PlatePhotoSpec& spec);
// The JPEG file as a camera would store it, EXIF orientation included.
Result<Bytes> plate_photo_jpeg(const PlatePhotoSpec& spec);

// The ground truth written beside each photo: {"category", "numbers", "texts", "orientation",
// "background", "seed"} as JSON text.
std::string truth_json(const PlatePhotoSpec& spec);

// One photo of a written set and what it should read as.
struct PlateSample {
  std::filesystem::path photo;
  std::filesystem::path truth;
  PlateCategory category = PlateCategory::None;
  std::vector<std::string> numbers;
};

// The same scene as a camera of that many megapixels takes it: the 3:2 shape at that size, with
// the texts, which are sized by the photo, and the blur scaled with it.
PlatePhotoSpec at_megapixels(PlatePhotoSpec spec, double megapixels);

// Writes `per_category` photos of each of the categories into `folder` (which must exist) as
// "<category>-<NNN>.jpg" with "<category>-<NNN>.json" beside it; the set is fixed by `seed`, and
// `megapixels`, when given, sets the size of every photo (at_megapixels). Photos are made on
// every core.
Result<std::vector<PlateSample>> write_plate_set(const std::filesystem::path& folder, std::uint32_t per_category,
                                                 std::uint32_t seed, std::optional<double> megapixels = std::nullopt,
                                                 std::span<const PlateCategory> categories = kPlateCategories);

}  // namespace fixtures
