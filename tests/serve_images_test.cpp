// The image routes over real HTTP: thumbnails, views and face tiles of a real import, served by
// the devserver program only from inside the library's thumbnail folder.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "library.h"
#include "serve.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace {

using testsupport::error_of;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::string_literals;

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a library with one event holding two readable 900×600 JPEGs and one garbage file,
// all imported so the garbage one exists as a photo without a thumbnail, and a dev server program
// started on that library.
class Images : public testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block closes this connection before the server program is started.
      auto lib = open_library();
      auto made = lib.create_event("Gara", std::nullopt, std::nullopt, false);
      ASSERT_TRUE(made);
      event = *made;
      fs::create_directories(photos / "card");
      for (int i = 0; i < 2; ++i) {
        fixtures::JpegSpec spec;
        spec.width = 900;
        spec.height = 600;
        spec.exif.datetime_original = "2024:05:18 14:00:0" + std::to_string(i);
        ASSERT_TRUE(fixtures::write_jpeg(photos / "card" / ("IMG_" + std::to_string(i) + ".JPG"), spec));
      }
      ASSERT_TRUE(fixtures::write_bytes(photos / "card" / "broken.jpg", fixtures::garbage_bytes(2000)));
      auto imported = lib.import_paths_with_progress(event, std::vector<std::string>{(photos / "card").string()}, {});
      ASSERT_TRUE(imported) << imported.error().display();
      // The garbage file still becomes an asset, so three are created.
      ASSERT_EQ(imported->assets_created, 3u);
      for (const auto& name : {"IMG_0.JPG", "IMG_1.JPG", "broken.jpg"}) {
        // Photos are looked up by the canonical path of each file.
        auto id = lib.asset_id_for_path(event, (fs::canonical(photos / "card") / name).string());
        ASSERT_TRUE(id && *id) << name;
        ids.push_back(**id);
      }
      // Only the first photo gets a look, the warm one.
      ASSERT_TRUE(lib.set_effect(event, std::vector<std::string>{ids[0]}, "warm"));
      thumbs_dir = lib.thumbs_dir();
    }
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }

  // Opens a new connection on every call.
  library::Library open_library() {
    auto lib = library::Library::open(dir / "library.sqlite");
    EXPECT_TRUE(lib) << lib.error().display();
    return std::move(*lib);
  }

  // The stored thumbnail of a photo, without any look applied.
  fs::path plain_thumbnail(const std::string& id) {
    auto lib = open_library();
    auto path = lib.thumbnail_path(id);
    EXPECT_TRUE(path && *path);
    return **path;
  }

  // A JPEG answer: its status, its one header and its bytes.
  std::string jpeg_body(const std::string& target) {
    auto answer = api->get_without_token(target);
    EXPECT_TRUE(answer) << target;
    // A failed request returns empty bytes so the caller's comparisons fail instead of reading a
    // missing answer.
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << target << " " << answer->body;
    EXPECT_EQ(answer->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_FALSE(answer->has_header("Cache-Control"));
    // JPEG data begins with the start-of-image marker FF D8 followed by the FF of the next marker.
    EXPECT_TRUE(answer->body.starts_with("\xFF\xD8\xFF")) << target;
    return answer->body;
  }

  testsupport::TempDir dir;
  testsupport::TempDir photos;
  std::string event;
  std::vector<std::string> ids;  // warm look, no look, no thumbnail
  fs::path thumbs_dir;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
};

TEST_F(Images, ThumbnailIsInTheCurrentLookAndTryChoosesAnother) {
  const auto& looked = ids[0];
  const auto& plain = ids[1];
  auto plain_bytes = file_bytes(plain_thumbnail(looked));
  ASSERT_FALSE(plain_bytes.empty());

  // The warm look is rendered and cached in the view folder under the id, the look name and
  // "-v3-thumb.jpg".
  auto warm = jpeg_body("/thumbs/" + looked + "?look=warm");
  EXPECT_NE(warm, plain_bytes);
  EXPECT_EQ(warm, file_bytes(thumbs_dir / "view" / (looked + "-warm-v3-thumb.jpg")));
  // The look in the address is the page's cache key; the server ignores it.
  EXPECT_EQ(jpeg_body("/thumbs/" + looked + "?look=bw"), warm);

  // try=none gives the stored thumbnail without the look.
  EXPECT_EQ(jpeg_body("/thumbs/" + looked + "?try=none"), plain_bytes);
  // try=bw renders and caches another look without changing the photo's own.
  auto bw = jpeg_body("/thumbs/" + looked + "?try=bw");
  EXPECT_NE(bw, warm);
  EXPECT_NE(bw, plain_bytes);
  EXPECT_EQ(bw, file_bytes(thumbs_dir / "view" / (looked + "-bw-v3-thumb.jpg")));
  // An unknown try value, in another letter case or empty, falls back to the photo's current look.
  for (const auto* unknown : {"BW", "sepia", ""}) {
    EXPECT_EQ(jpeg_body("/thumbs/" + looked + "?try=" + unknown), warm) << unknown;
  }

  // A photo without a look gets its stored thumbnail, with or without try=none.
  EXPECT_EQ(jpeg_body("/thumbs/" + plain), file_bytes(plain_thumbnail(plain)));
  EXPECT_EQ(jpeg_body("/thumbs/" + plain + "?try=none"), file_bytes(plain_thumbnail(plain)));
}

TEST_F(Images, ViewCarriesTheLookUnlessOriginalIsAsked) {
  const auto& looked = ids[0];
  auto with_look = jpeg_body("/view/" + looked);
  // "original" needs no value to count.
  auto original = jpeg_body("/view/" + looked + "?original");
  EXPECT_NE(with_look, original);
  // Other parameters are ignored and even "original=0" asks for the original, so only the key's
  // presence matters.
  EXPECT_EQ(jpeg_body("/view/" + looked + "?a=1&original=0"), original);
  auto decoded =
      fixtures::decode_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()));
  ASSERT_TRUE(decoded);
  // Fitted within 1600 pixels, never enlarged.
  EXPECT_EQ(decoded->width, 900u);
  EXPECT_EQ(decoded->height, 600u);
}

TEST_F(Images, PhotoWithoutAThumbnailIsNotFound) {
  const auto& broken = ids[2];
  // Without a thumbnail every variant is not found, including a try look that would have to be
  // rendered from it.
  EXPECT_EQ(error_of(api->get_without_token("/thumbs/" + broken)), "Foto non trovata.");
  EXPECT_EQ(error_of(api->get_without_token("/thumbs/" + broken + "?try=none")), "Foto non trovata.");
  EXPECT_EQ(error_of(api->get_without_token("/thumbs/" + broken + "?try=warm")), "Foto non trovata.");
}

TEST_F(Images, IdsOutsideTheirShapeAreRefused) {
  const std::string valid = ids[1];
  // Every id gets the same sentence on both routes: empty, too long, an underscore, path steps
  // plain or percent-encoded, a percent-encoded digit, a trailing slash or extension, and a letter
  // beyond f.
  const std::string cases[] = {
      "",        std::string(80, 'a'), std::string(79, 'a'),  // the right shape, but no such photo
      "ab_cd",   "../" + valid,        "..%2F" + valid,      "%30" + valid.substr(1), valid + "/", valid + ".jpg",
      "abcdefg",
  };
  for (const auto& id : cases) {
    for (const auto* route : {"/thumbs/", "/view/"}) {
      EXPECT_EQ(error_of(api->get_without_token(route + id)), "Foto non trovata.") << route << id;
    }
  }
  // The faces route refuses badly shaped ids with the same sentence.
  for (const auto& id : {std::string(), std::string(80, 'a'), "ab_cd"s, "../x"s}) {
    EXPECT_EQ(error_of(api->get_without_token("/faces/" + id)), "Foto non trovata.") << id;
  }
  // Upper-case hexadecimal passes the check; the photo is then looked up as written.
  EXPECT_EQ(error_of(api->get_without_token("/thumbs/ABCDEF-0123")), "Foto non trovata.");
}

TEST_F(Images, LinksOutOfTheThumbnailFolderAreRefused) {
  const auto& plain = ids[1];
  auto thumb = plain_thumbnail(plain);
  // The thumbnail lies under the thumbnail folder, so swapping it for a link tests only where the
  // link points.
  ASSERT_TRUE(thumb.string().starts_with(thumbs_dir.string()));
  const auto outside = photos / "card" / "IMG_1.JPG";
  fs::remove(thumb);
  // A link to the original photo outside the folder is refused on both the look path and the plain
  // path.
  fs::create_symlink(outside, thumb);
  EXPECT_EQ(error_of(api->get_without_token("/thumbs/" + plain)), "Foto non trovata.");
  EXPECT_EQ(error_of(api->get_without_token("/thumbs/" + plain + "?try=none")), "Foto non trovata.");

  // A link that stays inside the folder is served.
  fs::remove(thumb);
  fs::create_symlink(plain_thumbnail(ids[0]), thumb);
  EXPECT_EQ(jpeg_body("/thumbs/" + plain + "?try=none"), file_bytes(plain_thumbnail(ids[0])));
}

TEST_F(Images, FaceTilesComeFromTheFacesFolder) {
  fs::create_directories(thumbs_dir / "faces");
  const std::string face = "0123abcd-ef45";
  fs::copy_file(plain_thumbnail(ids[1]), thumbs_dir / "faces" / (face + ".jpg"));
  // A face tile is served from faces/<id>.jpg as it is stored.
  EXPECT_EQ(jpeg_body("/faces/" + face), file_bytes(thumbs_dir / "faces" / (face + ".jpg")));

  // A well-shaped face id with no file gets the file-not-found sentence, not the photo one.
  EXPECT_EQ(error_of(api->get_without_token("/faces/0123abcd-ef46")),
            "File o cartella non trovati. Controlla il percorso.");

  // A face link pointing out of the folder is refused like a thumbnail link.
  fs::create_symlink(photos / "card" / "IMG_0.JPG", thumbs_dir / "faces" / "abcd.jpg");
  EXPECT_EQ(error_of(api->get_without_token("/faces/abcd")), "Foto non trovata.");
}

}  // namespace
