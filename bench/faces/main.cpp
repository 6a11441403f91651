// Face scan speed against the full-decode floor: camera-sized photos (6000 x 4000) made from the
// real photographs of the mate-backgrounds package, darkened so that the stand-in detector sees
// only the two coloured square faces pasted on each, imported into a fresh library with the
// stand-in models ready. In one run the floor (readable image, upright decode, RGB) of the same
// photos is timed, then `faces::scan_event`.
//
//   bench_faces [--photos N]
//
// The last line: "faces: scan N ms/photo, full decode N ms/photo, ratio R".

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "faces.h"
#include "fixtures.h"
#include "fixtures_plates.h"
#include "fixtures_faces.h"
#include "image.h"
#include "library.h"
#include "thumbs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
// One cell of the detector's coarsest grid, in photo pixels (the photo is scaled to 640 wide).
constexpr std::uint32_t kCell = 300;

// The photograph at camera size, at a twelfth of its brightness, with two square faces.
image::Image camera_photo(const image::Image& src, std::uint32_t index) {
  auto photo = image::resize_exact(src, kWidth, kHeight);
  for (auto& v : photo.pixels) v = static_cast<std::uint8_t>(v / 12);
  const fixtures::Rgb colours[] = {fixtures::face_red, fixtures::face_green, fixtures::face_blue};
  for (std::uint32_t f = 0; f < 2; ++f) {
    const auto colour = colours[(index + f) % 3];
    const std::uint32_t x0 = kCell * (2 + 6 * f + index % 5), y0 = kCell * (3 + index % 6);
    for (std::uint32_t y = y0; y < y0 + kCell; ++y)
      for (std::uint32_t x = x0; x < x0 + kCell; ++x) {
        auto* p = photo.pixels.data() + (std::size_t(y) * kWidth + x) * 3;
        p[0] = colour.r, p[1] = colour.g, p[2] = colour.b;
      }
  }
  return photo;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_faces: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t photos = 20;
  if (argc == 3 && std::string_view(argv[1]) == "--photos") {
    auto [end, ec] = std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), photos);
    if (ec != std::errc() || photos == 0) return fail("not a count: " + std::string(argv[2]));
  } else if (argc != 1) {
    return fail("usage: bench_faces [--photos N]");
  }
  std::string pattern = (fs::temp_directory_path() / "vireta-bench-faces-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return fail("no temporary folder");
  const fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};

  const auto sources = fixtures::background_photos(8);
  if (sources.empty()) return fail("no photographs under " + std::string(fixtures::kBackgroundRoot) + " (package mate-backgrounds)");
  fs::create_directories(root / "photos");
  for (std::uint32_t i = 0; i < photos; ++i) {
    fixtures::JpegSpec spec;
    spec.upright = camera_photo(sources[i % sources.size()], i);
    spec.quality = 92;
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04u.JPG", i);
    if (!fixtures::write_jpeg(root / "photos" / name, spec)) return fail("cannot write the corpus");
  }
  auto lib = library::Library::open(root / "library.sqlite");
  if (!lib) return fail(lib.error().display());
  auto event = lib->create_event("Bench", std::nullopt, std::nullopt, false);
  if (!event) return fail(event.error().display());
  std::vector<std::string> paths{(root / "photos").string()};
  if (auto imported = lib->import_paths_with_progress(*event, paths, [](std::size_t, std::size_t) {}); !imported)
    return fail(imported.error().display());
  if (!fixtures::write_face_models(root / "models")) return fail("cannot write the stand-in models");

  auto assets = lib->assets(*event);
  if (!assets) return fail(assets.error().display());
  auto start = Clock::now();
  for (const auto& asset : *assets) {
    auto path = lib->readable_image(asset.id, library::ImageUse::FindFaces);
    if (!path) return fail(path.error().display());
    auto upright = thumbs::open_oriented(*path);
    if (!upright) return fail(upright.error().display());
    auto rgb = image::to_rgb8(*upright);
    if (rgb.empty()) return fail("empty photo");
  }
  const double floor_ms = ms_since(start) / static_cast<double>(assets->size());

  faces::ModelSource source{.base = "http://127.0.0.1:1"};
  start = Clock::now();
  auto report = faces::scan_event(*lib, *event, root / "models", source, [](std::uint64_t, std::uint64_t) {});
  const double scan_ms = ms_since(start) / static_cast<double>(assets->size());
  if (!report) return fail(report.error().display());
  std::printf("photos %zu, faces %llu, photos with faces %llu\n", assets->size(),
              static_cast<unsigned long long>(report->faces), static_cast<unsigned long long>(report->people_photos));
  std::printf("faces: scan %.0f ms/photo, full decode %.0f ms/photo, ratio %.2f\n", scan_ms, floor_ms,
              scan_ms / floor_ms);
  return 0;
}
