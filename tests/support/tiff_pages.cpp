/*
 * Reads a TIFF held in memory through libtiff's stream interface and returns each directory in
 * file order as a one-channel image. It fails with an image error on the first page that is not
 * 8-bit grey, or whose row cannot be read.
 */
#include "support/tiff_pages.h"

#include <tiffio.h>

#include <memory>
#include <sstream>
#include <string>
#include <tiffio.hxx>

namespace testsupport {

Result<std::vector<image::Image>> tiff_pages(std::span<const std::uint8_t> tiff) {
  // TIFFStreamOpen reads from an istream, so the bytes are copied into one; the unique_ptr closes
  // the handle on every return path.
  std::istringstream in(std::string(tiff.begin(), tiff.end()), std::ios::binary);
  const std::unique_ptr<TIFF, void (*)(TIFF*)> file(TIFFStreamOpen("pages", static_cast<std::istream*>(&in)),
                                                    TIFFClose);
  if (!file) return fail(error::Error::image("not a TIFF"));
  std::vector<image::Image> pages;
  do {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0;
    TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(file.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(file.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (bits != 8 || samples != 1) return fail(error::Error::image("a page is not 8-bit grey"));
    // The buffer size is computed in size_t, so the product of two 32-bit sides is not taken in 32
    // bits.
    image::Image page{width, height, 1, std::vector<std::uint8_t>(std::size_t(width) * height)};
    for (std::uint32_t y = 0; y < height; ++y)
      if (TIFFReadScanline(file.get(), page.pixels.data() + std::size_t(y) * width, y, 0) < 0)
        return fail(error::Error::image("a row of page " + std::to_string(pages.size() + 1) + " cannot be read"));
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(file.get()));
  return pages;
}

}  // namespace testsupport
