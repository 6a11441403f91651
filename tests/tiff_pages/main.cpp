// For the stand-ins of the OCR program: splits the multi-page TIFF read on standard input. Prints
// each page's width and height on a line of its own and, given a folder and a name, writes each
// page there as NAME-<n>.png, n counting on from the files already there, so runs side by side
// each keep all of theirs.
//
//   tiff_pages [FOLDER NAME] < pages.tif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "image.h"
#include "support/tiff_pages.h"

namespace {

bool keep(const image::Image& page, const std::filesystem::path& folder, const std::string& name) {
  auto png = image::encode_png(page, image::PngWriting::Fast);
  if (!png) return false;
  for (int n = 0;; ++n) {
    const auto path = folder / (name + "-" + std::to_string(n) + ".png");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    const bool written = ::write(fd, png->data(), png->size()) == ssize_t(png->size());
    return ::close(fd) == 0 && written;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "usage: tiff_pages [FOLDER NAME] < pages.tif\n");
    return 2;
  }
  const std::vector<char> in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto pages = testsupport::tiff_pages(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
  if (!pages) {
    std::fprintf(stderr, "tiff_pages: %s\n", pages.error().display().c_str());
    return 1;
  }
  for (const auto& page : *pages) {
    if (argc == 3 && !keep(page, argv[1], argv[2])) {
      std::perror("tiff_pages");
      return 1;
    }
    std::printf("%u %u\n", page.width, page.height);
  }
  return 0;
}
