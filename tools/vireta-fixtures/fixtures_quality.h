#pragma once
// The clean-up's test event: photos that are plainly poor beside three ordinary photographs.

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace fixtures {

// File names, in import order by name: an all-black and an all-white frame, three photographs of middle
// brightness (real backgrounds, no blur or noise added) and a blurred copy of the last one.
inline const std::vector<std::string> kQualitySet = {"1-black.jpg", "2-white.jpg", "3-aqua.jpg",
                                                     "4-wings.jpg", "5-dune.jpg",  "6-dune-blurred.jpg"};

// Writes the set into `folder` (created when missing), each file with its own EXIF capture time.
Status write_quality_set(const std::filesystem::path& folder);

}  // namespace fixtures
