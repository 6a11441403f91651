// The phones address as a QR code: read back by a real decoder, sized and drawn as specified.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "gallery/share.h"
#include "process.h"
#include "support/tempdir.h"

namespace {

struct Drawn {
  int width = 0;    // W
  int module = 0;   // m
  int modules = 0;  // n
  std::string first;
};

Drawn drawn(const std::string& svg) {
  std::smatch size, path;
  Drawn d;
  if (std::regex_search(svg, size,
                        std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re"))) {
    d.width = std::stoi(size[1]);
  }
  if (std::regex_search(svg, path, std::regex(R"re(d="(M(\d+) (\d+)h(\d+)v\d+H\d+V\d+))re"))) {
    d.first = path[1];
    d.module = std::stoi(path[4]);
  }
  if (d.module) d.modules = d.width / d.module - 8;
  return d;
}

// What a camera reads: the SVG rasterised, then decoded.
std::string scanned(const std::string& svg) {
  testsupport::TempDir dir;
  { std::ofstream(dir / "qr.svg") << svg; }
  auto png = (dir / "qr.png").string();
  std::string command =
      "rsvg-convert -o '" + png + "' '" + (dir / "qr.svg").string() + "' && zbarimg --raw --nodbus -q '" + png + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

TEST(GalleryQr, ReadsBackTheAddressByteForByte) {
  for (std::string url : {"http://192.168.1.20:41234/g/0123456789abcdef0123456789abcdef/",
                          "http://10.0.0.5:8080/g/fedcba9876543210fedcba9876543210/"}) {
    auto svg = gallery::qr_svg(url);
    ASSERT_TRUE(svg) << svg.error().display();
    EXPECT_EQ(scanned(*svg), url);
  }
}

TEST(GalleryQr, SizesAndTheFirstModule) {
  // Versions 1 to 40 have 21 to 177 modules; each size follows from the module count.
  for (std::size_t length : {1u, 20u, 60u, 80u, 150u, 400u, 1000u, 2300u}) {
    auto svg = gallery::qr_svg(std::string(length, 'a'));
    ASSERT_TRUE(svg) << length;
    auto d = drawn(*svg);
    ASSERT_GE(d.modules, 21) << length;
    ASSERT_LE(d.modules, 177) << length;
    EXPECT_EQ((d.modules - 17) % 4, 0);
    EXPECT_EQ(d.module, (d.modules + 8 + 239) / (d.modules + 8));
    EXPECT_EQ(d.width, (d.modules + 8) * d.module);
    EXPECT_GE(d.width, 240);
    auto corner = std::to_string(4 * d.module);
    EXPECT_EQ(d.first, "M" + corner + " " + corner + "h" + std::to_string(d.module) + "v" + std::to_string(d.module) +
                           "H" + corner + "V" + corner);
    EXPECT_EQ(svg->find('\n'), std::string::npos);
    EXPECT_EQ(gallery::qr_svg(std::string(length, 'a')), svg);
  }
  // Lower-case letters go in byte mode; each length is the most a version holds at level M,
  // or one past it, so a code of another level or version shows in its module count.
  struct Known {
    std::size_t length;
    int modules, module, width;
  };
  for (auto k : {Known{14, 21, 9, 261}, Known{62, 33, 6, 246}, Known{63, 37, 6, 270}, Known{213, 57, 4, 260},
                 Known{2331, 177, 2, 370}}) {
    auto svg = gallery::qr_svg(std::string(k.length, 'a'));
    ASSERT_TRUE(svg) << k.length;
    auto d = drawn(*svg);
    EXPECT_EQ(d.modules, k.modules) << k.length;
    EXPECT_EQ(d.module, k.module) << k.length;
    EXPECT_EQ(d.width, k.width) << k.length;
  }
  auto one = drawn(*gallery::qr_svg("a"));
  EXPECT_EQ(one.modules, 21);
  EXPECT_EQ(one.width, 261);
  EXPECT_EQ(one.first, "M36 36h9v9H36V36");
  EXPECT_EQ(drawn(*gallery::qr_svg(std::string(62, 'a'))).first, "M24 24h6v6H24V24");
}

TEST(GalleryQr, DocumentShape) {
  auto svg = gallery::qr_svg("a");
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
      R"(version="1.1" width="261" height="261" viewBox="0 0 261 261" shape-rendering="crispEdges">)"
      R"(<rect x="0" y="0" width="261" height="261" fill="#ffffff"/><path fill="#111111" d="M36 36h9)"));
  EXPECT_TRUE(svg->ends_with(R"("/></svg>)"));
}

TEST(GalleryQr, TooLongForVersion40IsAnError) {
  auto svg = gallery::qr_svg(std::string(2332, 'a'));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().kind(), error::Kind::Message);
}

}  // namespace
