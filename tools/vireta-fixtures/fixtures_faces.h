#pragma once
// Stand-ins for the two face models and photos for them. The models are real ONNX files, written
// here message by message, with the published file names, sizes and input shapes and tensor names
// of their own, their outputs listed in another order than their nodes are made; they "detect"
// coloured squares on a black photo and "recognise" a crop by its mean colour. The photos carry
// such squares: one face per square, each colour one person.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "faces.h"
#include "fixtures.h"

namespace fixtures {

struct FaceModelsSpec {
  // Write "{}.ok" markers beside the files, as a verified download does.
  bool markers = true;
  // The detector lists eleven outputs, without its landmarks of stride 32.
  bool detector_lacks_output = false;
};

// The detector as bytes, exactly `table.detector.size` long. Each colour channel weighs
// differently in its score: a square of face_dim_red is found, one of face_dim_blue is not.
Bytes face_detector_bytes(const faces::ModelFile& detector, bool lacks_output = false);
// The recogniser as bytes, exactly `table.recogniser.size` long: its first output is a 128-value
// embedding whose first three values are the crop's mean red, green and blue; its second scores
// every crop alike.
Bytes face_recogniser_bytes(const faces::ModelFile& recogniser);
Status write_face_models(const std::filesystem::path& dir, const faces::ModelTable& table = faces::published_models(),
                         const FaceModelsSpec& spec = {});

// A square face: its colour and its top-left corner in photo pixels.
struct FaceSquare {
  Rgb colour;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// Photos for the stand-in detector: black, 1280 x 960 by default, squares of face_side pixels on
// a grid of face_side (the detector's coarsest cells once the photo is scaled to 640 wide).
inline constexpr std::uint32_t face_side = 64;
inline constexpr Rgb face_red{230, 20, 20};
inline constexpr Rgb face_green{20, 230, 20};
inline constexpr Rgb face_blue{20, 20, 230};
inline constexpr Rgb face_dim_red{100, 0, 0};
inline constexpr Rgb face_dim_blue{0, 0, 100};
image::Image face_photo(const std::vector<FaceSquare>& squares, std::uint32_t width = 1280, std::uint32_t height = 960);

// The nine photos "face_1.jpg" ... "face_9.jpg": red on all nine, green on the first five, blue
// on the first two, each at a place of its own.
Status write_face_photos(const std::filesystem::path& dir);

}  // namespace fixtures
