// Faces without models: decoding the detector's grids, overlaps, subjects, alignment, sampling,
// embeddings as bytes, tiles and boxes; the models' download against the stub hub; the stand-in
// models loaded and run by OpenCV.

#include "faces.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "fixtures_faces.h"
#include "library.h"
#include "support/stub_model_hub.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using faces::Face;
using testsupport::StubModelHub;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Sets only the box and score; landmarks and any other fields keep Face's defaults.
Face box(float x, float y, float w, float h, float score = 0.9f) {
  Face f;
  f.x = x, f.y = y, f.w = w, f.h = h, f.score = score;
  return f;
}

// Three channels per pixel, stored row by row, so pixel (x, y) starts at byte (y * w + x) * 3.
image::Image filled(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return image::Image{.width = w, .height = h, .channels = 3, .pixels = std::vector<std::uint8_t>(w * h * 3, value)};
}

// A photo whose every pixel differs: red = x, green = y, blue = x + y (mod 256).
image::Image gradient(std::uint32_t w, std::uint32_t h) {
  // The uint8 casts wrap at 256, so on the 300-pixel photos below, column 256 reads red 0 again.
  image::Image img = filled(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.pixels.data() + (y * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
    }
  return img;
}

// Outputs with one position of stride s set to the given class and objectness scores.
faces::DetectorOutputs one_position(int k, std::size_t i, float cls, float obj, std::vector<float> b = {0, 0, 0, 0}) {
  faces::DetectorOutputs out;
  // The grids are 80, 40 and 20 cells wide. Index 1 has 40 columns, which is why the decoding test
  // reads position 81 as row 2, column 1 at stride 16.
  const std::size_t cells[] = {6400, 1600, 400};
  // Twelve lists in four groups of three strides: 0–2 class scores, 3–5 objectness, 6–8 boxes with
  // 4 values per cell, 9–11 landmarks with 10 values per cell. Every value starts at zero, so only
  // position i of stride k can pass the score threshold.
  for (int s = 0; s < 3; ++s) {
    out[s].assign(cells[s], 0.0f);
    out[3 + s].assign(cells[s], 0.0f);
    out[6 + s].assign(cells[s] * 4, 0.0f);
    out[9 + s].assign(cells[s] * 10, 0.0f);
  }
  out[k][i] = cls;
  out[3 + k][i] = obj;
  // The box values for cell i sit at 4*i through 4*i+3 of the box list for stride k.
  for (int j = 0; j < 4; ++j) out[6 + k][4 * i + j] = b[j];
  return out;
}

// ---- decoding, overlaps and subjects

TEST(FaceDecoding, ScoresPositionsBoxesAndLandmarks) {
  struct Case {
    const char* what;
    float cls, obj;
    bool kept;
    float score;
  };
  // The expected scores follow sqrt(class * objectness), with the class clamped to [0, 1], kept
  // when the score reaches 0.8. Class 1.3 clamps to 1, giving sqrt(0.7) ≈ 0.837, which is kept.
  // Class 0.5 gives 0.707, which is dropped. Class 0.64 gives exactly 0.8 and is kept, so the
  // threshold is inclusive.
  const Case cases[] = {
      {"class above 1 is clamped", 1.3f, 0.7f, true, std::sqrt(0.7f)},
      {"0.707 is below 0.8", 0.5f, 1.0f, false, 0},
      {"negative class scores 0", -2.0f, 1.0f, false, 0},
      {"NaN never passes", nan, 1.0f, false, 0},
      {"exactly 0.8", 0.64f, 1.0f, true, std::sqrt(0.64f)},
  };
  for (const auto& c : cases) {
    auto found = faces::decode(one_position(1, 0, c.cls, c.obj));
    ASSERT_EQ(found.size(), c.kept ? 1u : 0u) << c.what;
    if (c.kept) {
      // Exact equality: the decoder must produce the same float square root, not a nearby value.
      EXPECT_EQ(found[0].score, c.score) << c.what;
    }
  }
  // Stride 16, position 81 = column 1, row 2; box (0.5, 0.25, ln 2, 0); landmark j at offsets
  // (0.25 + j, 0.75 - j), so a swapped column and row or x and y moves every point.
  auto out = one_position(1, 81, 1, 1, {0.5f, 0.25f, std::log(2.0f), 0.0f});
  for (int j = 0; j < 5; ++j) {
    // Landmark j of cell i sits at 10*i + 2*j for x and 10*i + 2*j + 1 for y.
    out[10][10 * 81 + 2 * j] = 0.25f + static_cast<float>(j);
    out[10][10 * 81 + 2 * j + 1] = 0.75f - static_cast<float>(j);
  }
  auto found = faces::decode(out);
  ASSERT_EQ(found.size(), 1u);
  // Trace: column 1, row 2 at stride 16 anchors at (16, 32). The centre is the anchor plus offset
  // times stride, which gives (24, 36). The width is exp(ln 2) * 16 = 32 and the height exp(0) *
  // 16 = 16. Subtracting half the size gives the corner (8, 28).
  EXPECT_FLOAT_EQ(found[0].w, 32.0f);
  EXPECT_FLOAT_EQ(found[0].h, 16.0f);
  EXPECT_FLOAT_EQ(found[0].x, 24.0f - 16.0f);
  EXPECT_FLOAT_EQ(found[0].y, 36.0f - 8.0f);
  // Each point is the anchor plus offset times 16: x = 20 + 16j and y = 44 - 16j. The negative y
  // values stay unclamped, above the photo.
  EXPECT_EQ(found[0].landmarks, (std::array<float, 10>{20, 44, 36, 28, 52, 12, 68, -4, 84, -20}));
}

TEST(FaceDecoding, ShortListsEndTheirStrideAndWrongTypesAreEmpty) {
  auto out = one_position(0, 5, 1, 1);
  // 23 values, while position 5 needs indices 20 to 23. Being one value short ends stride 0 before
  // the only scored cell, so nothing is found.
  out[6].resize(4 * 5 + 3);  // box list short of position 5
  EXPECT_TRUE(faces::decode(out).empty());
  out = one_position(0, 5, 1, 1);
  // 59 values, one short of the 60 that position 5's landmarks need.
  out[9].resize(10 * 5 + 9);  // landmark list short of position 5
  EXPECT_TRUE(faces::decode(out).empty());
  out = one_position(0, 5, 1, 1);
  // An empty objectness list leaves stride 0 with no positions to read.
  out[3].clear();  // an output of another type reaches the decoder empty
  EXPECT_TRUE(faces::decode(out).empty());
  // Non-finite box values do not crash and keep their score.
  out = one_position(2, 0, 1, 1, {nan, inf, inf, -inf});
  auto found = faces::decode(out);
  ASSERT_EQ(found.size(), 1u);
  // Class and objectness are both 1, so the score is exactly sqrt(1) whatever the box holds.
  EXPECT_EQ(found[0].score, 1.0f);
}

TEST(FaceSuppression, OverlapOfThreeTenthsDropsTheLowerScore) {
  struct Case {
    const char* what;
    Face a, b;
    std::size_t kept;
  };
  // A box inside another: the intersection is the small box, the union the large one.
  const Case cases[] = {
      {"IoU 0.3 drops", box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 3, 0.85f), 1},
      {"IoU 0.29 keeps", box(0, 0, 100, 100, 0.9f), box(0, 0, 100, 29, 0.85f), 2},
      {"apart", box(0, 0, 10, 10, 0.9f), box(20, 20, 10, 10, 0.85f), 2},
  };
  // Trace: (0,0,10,10) against (0,0,10,3) has intersection 30 and union 100, so IoU is 0.3 and the
  // lower score is dropped, making the limit inclusive. The 100-wide pair gives 2900 / 10000 =
  // 0.29 and both are kept. Since the lower score is passed first, kept[0] being 0.9 shows the
  // higher score comes out first.
  for (const auto& c : cases) {
    auto kept = faces::suppress({c.b, c.a});
    ASSERT_EQ(kept.size(), c.kept) << c.what;
    EXPECT_EQ(kept[0].score, 0.9f) << c.what;
  }
  // Equal scores: the one decoded first wins.
  auto first = box(0, 0, 10, 10, 0.9f);
  // IoU here is 90 / 110 ≈ 0.82, well over the limit. With tied scores, input order picks the
  // survivor.
  auto second = box(1, 0, 10, 10, 0.9f);
  auto kept = faces::suppress({first, second});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].x, 0.0f);
}

TEST(FaceSubjects, HeightDecides) {
  struct Case {
    std::uint32_t w, h;
    float face_h, face_w;
    bool kept;
  };
  // Only the face height counts: a 10-wide face passes and a 500-wide one fails. On 6000 x 4000
  // the cut lies between 239.9 and 240; on 800 x 600 it lies between 39 and 40, which is not the
  // same fraction of the height. A NaN height never passes.
  const Case cases[] = {
      {6000, 4000, 240, 10, true}, {6000, 4000, 239.9f, 500, false}, {800, 600, 40, 40, true},
      {800, 600, 39, 300, false},  {800, 600, nan, 100, false},
  };
  for (const auto& c : cases) {
    auto kept = faces::keep_subjects({box(0, 0, c.face_w, c.face_h)}, c.w, c.h);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.w << "x" << c.h << " h=" << c.face_h;
  }
}

// ---- alignment, sampling, bytes

Face with_landmarks(const std::array<float, 10>& points) {
  // A 100 x 100 box at the origin; only the landmarks matter to alignment.
  Face f = box(0, 0, 100, 100);
  f.landmarks = points;
  return f;
}

// Five x, y points in the 112 x 112 crop. The first two share y near 51.6, which the rotation test
// reads as the eye row. Their mean is the (56.02616, 71.90078) used below.
constexpr std::array<float, 10> template_points = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                                   71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

TEST(FaceAlignment, TemplateLandmarksCopyTheCornerAndDoubledOnesSampleEveryOtherPixel) {
  auto photo = gradient(300, 300);
  // Landmarks equal to the template fit the identity transform, so crop pixel (u, v) must equal
  // photo pixel (u, v). Every channel is counted that differs by more than 1, which allows for
  // rounding.
  auto crop = faces::aligned_crop(photo, with_landmarks(template_points));
  ASSERT_EQ(crop.width, 112u);
  ASSERT_EQ(crop.height, 112u);
  int off = 0;
  for (std::uint32_t v = 0; v < 112; ++v)
    for (std::uint32_t u = 0; u < 112; ++u)
      for (int c = 0; c < 3; ++c)
        off += std::abs(crop.pixels[(v * 112 + u) * 3 + c] - photo.pixels[(v * 300 + u) * 3 + c]) > 1;
  EXPECT_EQ(off, 0);

  auto doubled = template_points;
  for (auto& p : doubled) p *= 2;
  crop = faces::aligned_crop(photo, with_landmarks(doubled));
  // Doubled landmarks fit a scale of 2, so crop (u, v) samples photo (2u, 2v). The edge u = 111
  // maps to 222, still inside the 300-pixel photo.
  for (std::uint32_t v : {0u, 10u, 50u, 111u})
    for (std::uint32_t u : {0u, 7u, 90u, 111u}) {
      auto at = faces::bilinear(photo, 2.0f * u, 2.0f * v);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(crop.pixels[(v * 112 + u) * 3 + c], at[c], 1) << u << "," << v;
    }
}

TEST(FaceAlignment, ARotatedFaceComesOutUpright) {
  // The template turned by 90 degrees about its mean, placed in the middle of the photo.
  std::array<float, 10> turned{};
  // Each offset (dx, dy) from the mean goes to (150 - dy, 150 + dx), a quarter turn. The eye
  // points have dy ≈ -20.3, so both land near photo x = 170, one above the other.
  const float mx = 56.02616f, my = 71.90078f;
  for (int i = 0; i < 5; ++i) {
    const float dx = template_points[2 * i] - mx, dy = template_points[2 * i + 1] - my;
    turned[2 * i] = 150 - dy;
    turned[2 * i + 1] = 150 + dx;
  }
  auto photo = filled(300, 300, 0);
  // A bright bar along the turned face's eye line (x = 150 + 20 in the photo) shows up as a
  // horizontal bar near the crop's eye row.
  for (std::uint32_t y = 0; y < 300; ++y)
    for (int c = 0; c < 3; ++c) photo.pixels[(y * 300 + 170) * 3 + c] = 255;
  // If alignment undoes the turn, the vertical bar at x = 170 crosses the crop horizontally near
  // row 52.
  auto crop = faces::aligned_crop(photo, with_landmarks(turned));
  int bright_in_eye_row = 0;
  // Red channel only. More than 60 of the 70 columns must be bright, which leaves room for blur
  // where the bar is sampled between pixels.
  for (std::uint32_t u = 20; u < 90; ++u) bright_in_eye_row += crop.pixels[(52 * 112 + u) * 3] > 100;
  EXPECT_GT(bright_in_eye_row, 60);
}

TEST(FaceSampling, Bilinear) {
  auto photo = filled(20, 20, 255);
  // (-0.5, 10) takes half its weight from a column outside the photo, which counts as black: 255 *
  // 0.5 = 127.5 rounds to 128.
  EXPECT_EQ(faces::bilinear(photo, -0.5f, 10), (std::array<std::uint8_t, 3>{128, 128, 128}));
  auto g = gradient(20, 20);
  EXPECT_EQ(faces::bilinear(g, 7, 3), (std::array<std::uint8_t, 3>{7, 3, 10}));
  // Red is (7 + 8) / 2 = 7.5, rounding to 8, and blue is (10 + 11) / 2 = 10.5, rounding to 11.
  // Green stays 3 along the row.
  EXPECT_EQ(faces::bilinear(g, 7.5f, 3), (std::array<std::uint8_t, 3>{8, 3, 11}));  // 7.5 rounds away from zero
  // Non-finite coordinates, and points more than a pixel outside the 20 x 20 photo (x = -1.5 or x
  // = 25), return black.
  for (auto [x, y] : {std::pair{nan, 1.0f}, {inf, 1.0f}, {-inf, -inf}, {-1.5f, 3.0f}, {25.0f, 3.0f}})
    EXPECT_EQ(faces::bilinear(g, x, y), (std::array<std::uint8_t, 3>{0, 0, 0})) << x << "," << y;
}

TEST(FaceEmbedding, BlobBytes) {
  // Each float becomes its four bytes, least significant byte first, and nothing more is added.
  EXPECT_EQ(faces::to_blob({1.0f, -2.5f}), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 0, 0, 0x20, 0xc0}));
  faces::Embedding e(128);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<float>(i) / 7;
  auto bytes = faces::to_blob(e);
  EXPECT_EQ(bytes.size(), 512u);
  // Two trailing bytes do not complete a float and are ignored, so the 512 valid bytes still give
  // back all 128 values. Three bytes alone give an empty embedding.
  bytes.push_back(1);
  bytes.push_back(2);
  EXPECT_EQ(faces::from_blob(bytes), e);
  EXPECT_TRUE(faces::from_blob(std::vector<std::uint8_t>{1, 2, 3}).empty());
  EXPECT_TRUE(faces::to_blob({}).empty());
}

TEST(FaceBoxes, JsonText) {
  // Each number keeps at least one decimal, large values switch to exponent form, and NaN becomes
  // null so the text stays valid JSON.
  EXPECT_EQ(faces::box_json(box(200, 160.5f, 100, 120)), "[200.0,160.5,100.0,120.0]");
  EXPECT_EQ(faces::box_json(box(0.1f, -3, 1e20f, nan)), "[0.1,-3.0,1e+20,null]");
}

// ---- tiles

image::Image read_tile(const fs::path& path) {
  auto img = image::decode_file(path);
  // The check records the failure; an empty image is returned so the caller's size checks fail
  // rather than crash.
  EXPECT_TRUE(img) << path;
  return img ? *img : image::Image{};
}

TEST(FaceTiles, CornerClampsEdgeCutsAndTinyBoxes) {
  testsupport::TempDir dir;
  // A 4000 x 3000 photo, left half red, right half blue: the tile's colours tell what was cut.
  auto photo = filled(4000, 3000, 0);
  // Red where x < 3950 and blue from there to the right edge, so a tile's colours show which
  // columns were cut.
  for (std::uint32_t y = 0; y < 3000; ++y)
    for (std::uint32_t x = 0; x < 4000; ++x) photo.pixels[(y * 4000 + x) * 3 + (x < 3950 ? 0 : 2)] = 255;
  struct Case {
    const char* name;
    Face face;
  };
  // Each box, whether at a corner, against the right edge, under a pixel or non-finite, must still
  // yield a saved 160 x 160 tile.
  const Case cases[] = {
      {"corner", box(10, 10, 100, 120)},
      {"edge", box(3900, 1000, 100, 80)},
      {"tiny", box(5, 5, 0.4f, 0.4f)},
      {"not finite", box(nan, inf, -inf, nan)},
  };
  for (const auto& c : cases) {
    auto path = dir / (std::string(c.name) + ".jpg");
    ASSERT_TRUE(faces::save_face_tile(photo, c.face, path)) << c.name;
    auto tile = read_tile(path);
    EXPECT_EQ(tile.width, 160u) << c.name;
    EXPECT_EQ(tile.height, 160u) << c.name;
  }
  // The edge crop is 125 x 150 from x = 3875: 75 columns red, 50 blue, stretched to 160.
  auto edge = read_tile(dir / "edge.jpg");
  auto red_at = [&](std::uint32_t x) { return edge.pixels[(80 * 160 + x) * 3]; };
  EXPECT_GT(red_at(90), 200);
  EXPECT_LT(red_at(104), 60);
}

// ---- the models' download

struct Models {
  // The two contents differ in byte and length, so a size or digest check tells the files apart.
  std::string detector = std::string(2000, 'd');
  std::string recogniser = std::string(5000, 'r');
};

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Lowercase hex, high nibble first, two characters per digest byte.
  for (auto b : digest) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FaceDownload : public testing::Test {
 protected:
  void SetUp() override {
    source.base = hub.base();
    // The table is built from the local contents, so the download checks sizes and digests against
    // these bytes instead of the published ones.
    source.table.detector.size = content.detector.size();
    source.table.detector.sha256 = sha256_hex(content.detector);
    source.table.recogniser.size = content.recogniser.size();
    source.table.recogniser.sha256 = sha256_hex(content.recogniser);
    // Three seconds keeps the stall case short.
    source.read_timeout = std::chrono::seconds(3);  // a stall ends the download
    serve_both();
  }
  void serve_both(StubModelHub::Answer answer = StubModelHub::Answer::whole, int redirects = 0) {
    // The answer and redirect count apply to both models alike.
    hub.put(source.table.detector.repo, source.table.detector.name, {content.detector, answer, true, redirects});
    hub.put(source.table.recogniser.repo, source.table.recogniser.name, {content.recogniser, answer, true, redirects});
  }
  fs::path file(const faces::ModelFile& m, std::string_view suffix = "") const {
    // The suffix selects the marker (".ok") or the partial file (".part") next to the model.
    return dir / "models" / (m.name + std::string(suffix));
  }

  testsupport::TempDir dir;
  StubModelHub hub;
  Models content;
  faces::ModelSource source;
};

TEST_F(FaceDownload, WritesFilesAndMarkersIntoANewFolder) {
  // The parent folders a and b do not exist yet, so the download must create them.
  const auto models = dir / "a" / "b" / "models";
  EXPECT_FALSE(faces::models_ready(models, source.table));
  ASSERT_TRUE(faces::download_models(models, source));
  for (const auto* m : {&source.table.detector, &source.table.recogniser}) {
    EXPECT_EQ(fs::file_size(models / m->name), m->size);
    // Each marker holds the model's digest, and no partial file survives a completed download.
    EXPECT_EQ(read_text(models / (m->name + ".ok")), m->sha256);
    EXPECT_FALSE(fs::exists(models / (m->name + ".part")));
  }
  EXPECT_TRUE(faces::models_ready(models, source.table));
  auto requests = hub.file_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The detector is always requested before the recogniser.
  EXPECT_EQ(requests[0].path, "/face_detection_yunet/resolve/main/face_detection_yunet_2023mar.onnx");
  EXPECT_EQ(requests[1].path, "/face_recognition_sface/resolve/main/face_recognition_sface_2021dec.onnx");

  // Ready: nothing is fetched again.
  ASSERT_TRUE(faces::download_models(models, source));
  // With both files and markers in place, the second call makes no request and the count stays at
  // 2.
  EXPECT_EQ(hub.file_requests().size(), 2u);
}

TEST_F(FaceDownload, OnlyWhatIsNotReadyIsFetched) {
  ASSERT_TRUE(faces::download_models(dir / "models", source));
  // The recogniser loses its marker: only it is fetched again. A file without marker is not ready.
  fs::remove(file(source.table.recogniser, ".ok"));
  // The file's bytes are intact, but without its marker it is not ready, and only it is requested
  // again as the third request.
  EXPECT_FALSE(faces::models_ready(dir / "models", source.table));
  ASSERT_TRUE(faces::download_models(dir / "models", source));
  auto requests = hub.file_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/face_recognition_sface/resolve/main/face_recognition_sface_2021dec.onnx");
  // A file of the wrong size is fetched again and replaced.
  { std::ofstream(file(source.table.detector), std::ios::trunc) << "short"; }
  // Five bytes against the table's 2000, with the marker still present: the size mismatch alone
  // triggers a fresh fetch.
  ASSERT_TRUE(faces::download_models(dir / "models", source));
  EXPECT_EQ(read_text(file(source.table.detector)), content.detector);
}

TEST_F(FaceDownload, FiveRedirectsPassSixFail) {
  // Five redirects are followed. remove_all forces the six-redirect run to fetch again instead of
  // finding ready files.
  serve_both(StubModelHub::Answer::whole, 5);
  ASSERT_TRUE(faces::download_models(dir / "models", source));
  fs::remove_all(dir / "models");
  serve_both(StubModelHub::Answer::whole, 6);
  auto failed = faces::download_models(dir / "models", source);
  ASSERT_FALSE(failed);
  // The fixed prefix is followed by the transfer's own error text in parentheses.
  EXPECT_TRUE(failed.error().text().starts_with("Download del riconoscimento volti non riuscito ("))
      << failed.error().text();
}

TEST_F(FaceDownload, RefusedDamagedAndCutBodiesLeaveNothing) {
  using A = StubModelHub::Answer;
  // Bodies that arrive whole but fail the size or digest check get this message instead of the
  // transfer error.
  const std::string damaged = "Il modello dei volti scaricato non è integro ed è stato scartato.";
  struct Case {
    A answer;
    std::string error;
  };
  const Case cases[] = {
      {A::not_found, "Download del riconoscimento volti non riuscito (HTTP response code said error)."},
      {A::server_error, "Download del riconoscimento volti non riuscito (HTTP response code said error)."},
      {A::short_body, damaged},
      {A::wrong_digest, damaged},
      {A::too_long, damaged},
      {A::cut, "Download del riconoscimento volti non riuscito (Transferred a partial file)."},
      {A::stall, "Download del riconoscimento volti non riuscito (Timeout was reached)."},
  };
  for (const auto& c : cases) {
    serve_both(c.answer);
    auto failed = faces::download_models(dir / "models", source);
    ASSERT_FALSE(failed) << static_cast<int>(c.answer);
    EXPECT_EQ(failed.error().text(), c.error) << static_cast<int>(c.answer);
    // Checks the detector, the first model fetched: after any failure, neither its file, its
    // partial nor its marker remains.
    EXPECT_FALSE(fs::exists(file(source.table.detector))) << static_cast<int>(c.answer);
    EXPECT_FALSE(fs::exists(file(source.table.detector, ".part"))) << static_cast<int>(c.answer);
    EXPECT_FALSE(fs::exists(file(source.table.detector, ".ok"))) << static_cast<int>(c.answer);
    hub.release();
  }
}

TEST_F(FaceDownload, TheFirstModelStaysWhenTheSecondFails) {
  // The detector is served whole, the recogniser answers not found.
  hub.put(source.table.recogniser.repo, source.table.recogniser.name,
          {content.recogniser, StubModelHub::Answer::not_found});
  ASSERT_FALSE(faces::download_models(dir / "models", source));
  // The completed detector keeps its marker despite the later failure, so the retry requests only
  // the recogniser, making three requests in all.
  EXPECT_TRUE(fs::exists(file(source.table.detector, ".ok")));
  serve_both();
  ASSERT_TRUE(faces::download_models(dir / "models", source));
  EXPECT_EQ(hub.file_requests().back().path,
            "/face_recognition_sface/resolve/main/face_recognition_sface_2021dec.onnx");
  EXPECT_EQ(hub.file_requests().size(), 3u);
}

TEST(FaceModelTable, PublishedFilesAndHub) {
  const auto& t = faces::published_models();
  EXPECT_EQ(t.detector.size, 232589u);
  EXPECT_EQ(t.recogniser.size, 38696353u);
  EXPECT_EQ(t.detector.sha256, "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4");
  EXPECT_EQ(t.recogniser.sha256, "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79");
  // Twelve detector outputs match the four groups of three lists in DetectorOutputs; the
  // recogniser has one.
  EXPECT_EQ(t.detector.outputs, 12u);
  EXPECT_EQ(t.recogniser.outputs, 1u);
  faces::ModelSource source;
  // The defaults are 20 seconds to connect and 60 seconds to read; the fixture above shortens only
  // the read.
  EXPECT_EQ(source.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(source.read_timeout, std::chrono::seconds(60));
}

// ---- the stand-in models in OpenCV

TEST(FaceStandIns, HavePublishedSizesAndFindTheSquares) {
  testsupport::TempDir dir;
  const auto& table = faces::published_models();
  // The written files match the published sizes, and models_ready accepting them shows their
  // markers are written too.
  ASSERT_TRUE(fixtures::write_face_models(dir.path(), table));
  EXPECT_EQ(fs::file_size(dir / table.detector.name), table.detector.size);
  EXPECT_EQ(fs::file_size(dir / table.recogniser.name), table.recogniser.size);
  EXPECT_TRUE(faces::models_ready(dir.path(), table));
  auto models = faces::FaceModels::open(dir.path(), table);
  ASSERT_TRUE(models) << models.error().display();

  // The detector weighs red above blue: of the two dim squares only the red one is a face. Each
  // face's crop is its square, and its embedding points along its colour as red, green, blue.
  struct Square {
    fixtures::FaceSquare square;
    bool found;
  };
  // Four 64-pixel squares at given corners. Only the dim blue one stays under the detector's
  // threshold.
  const Square squares[] = {
      {{fixtures::face_red, 128, 192}, true},
      {{fixtures::face_blue, 640, 448}, true},
      {{fixtures::face_dim_red, 896, 128}, true},
      {{fixtures::face_dim_blue, 256, 768}, false},
  };
  std::vector<fixtures::FaceSquare> drawn;
  for (const auto& s : squares) drawn.push_back(s.square);
  auto photo = fixtures::face_photo(drawn);
  auto found = models->detect(photo);
  ASSERT_TRUE(found) << found.error().display();
  // Each face is keyed by its exact float corner. The size check shows no two faces share a
  // corner.
  std::map<std::pair<float, float>, faces::Face> by_corner;
  for (const auto& f : *found) by_corner[{f.x, f.y}] = f;
  ASSERT_EQ(by_corner.size(), found->size());
  for (const auto& [square, expected] : squares) {
    const auto x = static_cast<float>(square.x), y = static_cast<float>(square.y);
    auto face = by_corner.find({x, y});
    // A square is matched only when a face has exactly its integer corner as a float key.
    ASSERT_EQ(face != by_corner.end(), expected) << x << "," << y;
    if (!expected) continue;
    const auto& f = face->second;
    EXPECT_FLOAT_EQ(f.w, 64.0f);
    EXPECT_FLOAT_EQ(f.h, 64.0f);
    // The landmarks sit on the template, scaled from 112 to the square's 64 pixels.
    for (int i = 0; i < 10; i += 2) {
      // Each point is the corner plus the template point scaled by 64 / 112. For example, the
      // first x is 128 + 38.2946 * 64 / 112 ≈ 149.88 for the red square.
      EXPECT_NEAR(f.landmarks[i], x + template_points[i] * 64 / 112, 1e-3) << x << "," << y << " point " << i / 2;
      EXPECT_NEAR(f.landmarks[i + 1], y + template_points[i + 1] * 64 / 112, 1e-3)
          << x << "," << y << " point " << i / 2;
    }
    auto e = models->embed(faces::aligned_crop(photo, f));
    ASSERT_TRUE(e) << e.error().display();
    ASSERT_EQ(e->size(), 128u);
    const float rgb[] = {static_cast<float>(square.colour.r), static_cast<float>(square.colour.g),
                         static_cast<float>(square.colour.b)};
    const float norm = std::hypot(rgb[0], rgb[1], rgb[2]);
    // The first three values are the colour divided by its length, so a colour (a, 0, 0) gives (1,
    // 0, 0).
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*e)[c], rgb[c] / norm, 1e-3) << x << "," << y << " channel " << c;
  }
  // Three faces in all, so nothing is found outside the drawn squares.
  EXPECT_EQ(found->size(), 3u);
}

TEST(FaceStandIns, BrokenModelsFailToLoadInOneLine) {
  testsupport::TempDir dir;
  const auto& table = faces::published_models();
  ASSERT_TRUE(fixtures::write_face_models(dir.path(), table, {.markers = true, .detector_lacks_output = true}));
  auto lacking = faces::FaceModels::open(dir.path(), table);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().text(),
            "Modello dei volti non caricato: " + (dir / table.detector.name).string() + ": 11 uscite, ne servono 12");
  // The error must fit on one line, with no newline anywhere in the text.
  EXPECT_EQ(lacking.error().text().find('\n'), std::string::npos) << lacking.error().text();

  // Garbage of the right size with its marker: ready, and not loadable.
  {
    std::ofstream out(dir / table.detector.name, std::ios::binary | std::ios::trunc);
    out << std::string(table.detector.size, '\x07');
  }
  // models_ready passes bytes of the right size that carry a marker without rereading their
  // digest, so only loading can reject them.
  EXPECT_TRUE(faces::models_ready(dir.path(), table));
  auto garbage = faces::FaceModels::open(dir.path(), table);
  ASSERT_FALSE(garbage);
  // Only the prefix is fixed; the rest depends on how the loader reports the garbage bytes.
  EXPECT_TRUE(garbage.error().text().starts_with("Modello dei volti non caricato: ")) << garbage.error().text();
  EXPECT_EQ(garbage.error().text().find('\n'), std::string::npos) << garbage.error().text();
}

}  // namespace
