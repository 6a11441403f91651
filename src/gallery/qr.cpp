// The phones address as a QR code, drawn as a small SVG image with one square per dark module.

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "gallery/share.h"

namespace gallery {
namespace {

constexpr int quiet_zone = 4;
constexpr int min_image = 240;

}  // namespace

Result<std::string> qr_svg(std::string_view text) {
  std::string data(text);
  errno = 0;
  // Version 0 lets the encoder choose the smallest version that holds the data at level M; the
  // byte-mode hint with case kept lets it split the text into numeric, alphanumeric and byte parts.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       QRcode_free);
  if (!code) return fail(error::Error::message(std::string("QR: ") + std::strerror(errno ? errno : EINVAL)));

  int n = code->width;
  int m = (n + 2 * quiet_zone + min_image - 1) / (n + 2 * quiet_zone);
  int w = (n + 2 * quiet_zone) * m;
  auto size = std::to_string(w);
  std::string svg =
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + size +
      R"(" height=")" + size + R"(" viewBox="0 0 )" + size + " " + size +
      R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + size + R"(" height=")" + size +
      R"(" fill="#ffffff"/><path fill="#111111" d=")";
  auto ms = std::to_string(m);
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      // Bit 0 of each module byte is dark; the others describe the module's role.
      if (!(code->data[row * n + column] & 1)) continue;
      int x = (column + quiet_zone) * m;
      int y = (row + quiet_zone) * m;
      auto xs = std::to_string(x), ys = std::to_string(y);
      svg += "M" + xs + " " + ys + "h" + ms + "v" + ms + "H" + xs + "V" + ys;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace gallery
