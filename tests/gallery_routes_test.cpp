// What a gallery answers below its base path, called directly on a real library: the route
// table, the number groups byte for byte, the photos of a number, and the image checks.

#include <gtest/gtest.h>

#include "gallery/share.h"
#include "support/gallery_library.h"

namespace {

// The base path handed to every route call, in the same shape a share URL's path takes; the page
// test looks for it in the served HTML.
constexpr std::string_view base = "/g/0123456789abcdef0123456789abcdef";

class GalleryRoutes : public testsupport::GalleryLibraryTest {
 protected:
  // Photo a carries numbers 46 and 7 and b only 46, so group 46 has two photos and group 7 one,
  // while the unnumbered photo belongs to no group and is refused by /img/.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GalleryLibraryTest::SetUp());
    a = add_photo("A.JPG", 900, 600);
    b = add_photo("B.JPG", 900, 600);
    unnumbered = add_photo("C.JPG", 900, 600);
    type_numbers(a, {"46", "7"});
    type_numbers(b, {"46"});
  }

  // A route that yields no answer is turned into the not-found response, so each case can check
  // status, type and body the same way.
  gallery::Response get(std::string_view rest, std::optional<std::string> watermark = std::nullopt) {
    auto answer = gallery::route(*lib, event, watermark, base, rest);
    if (!answer) return gallery::not_found();
    return std::move(*answer);
  }

  // Returns the first header whose name matches exactly, case included; "(none)" makes a missing
  // header show readably in a failed expectation.
  std::string header(const gallery::Response& response, std::string_view name) {
    for (const auto& [n, v] : response.headers) {
      if (n == name) return v;
    }
    return "(none)";
  }

  std::string a, b, unnumbered;
};

TEST_F(GalleryRoutes, TargetsAnswerAsTheTableSays) {
  struct Case {
    std::string rest;
    int status;
    std::string type;
  };
  // Matching is strict: a doubled or trailing slash, upper-case letters, an over-long or malformed
  // image id and a photo without a number all get 404, while a query string after a known target
  // is ignored.
  const Case cases[] = {
      {"", 200, "text/html; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"?x=1", 200, "text/html; charset=utf-8"},
      {"//", 404, "text/plain; charset=UTF-8"},
      {"/api/groups", 200, "application/json; charset=utf-8"},
      {"/api/groups?anything=1", 200, "application/json; charset=utf-8"},
      {"/api/groups/", 404, "text/plain; charset=UTF-8"},
      {"/API/groups", 404, "text/plain; charset=UTF-8"},
      {"/api/photos?number=46", 200, "application/json; charset=utf-8"},
      {"/img/" + a, 200, "image/jpeg"},
      {"/img/" + a + "?s=thumb", 200, "image/jpeg"},
      {"/img/" + std::string(65, 'a'), 404, "text/plain; charset=UTF-8"},
      {"/img/" + a.substr(0, 8) + "_", 404, "text/plain; charset=UTF-8"},
      {"/img/", 404, "text/plain; charset=UTF-8"},
      {"/img/" + unnumbered, 404, "text/plain; charset=UTF-8"},
      {"/elsewhere", 404, "text/plain; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    auto answer = get(c.rest);
    EXPECT_EQ(answer.status, c.status) << c.rest;
    EXPECT_EQ(header(answer, "Content-Type"), c.type) << c.rest;
    // Every not-found answer carries the same short body, whatever the target.
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "non trovato") << c.rest;
    }
  }
}

TEST_F(GalleryRoutes, PageCarriesTheBasePathAndItsPolicy) {
  auto page = get("/");
  // The page's placeholder must be replaced by the real base path, never left in.
  EXPECT_EQ(page.body.find("__BASE__"), std::string::npos);
  EXPECT_NE(page.body.find(std::string(base)), std::string::npos);
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'");
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  // Staying under the 32768 bytes at which the wire switches to chunked keeps the page sent with a
  // Content-Length.
  EXPECT_LT(gallery::page_html.size(), 32768u);
}

TEST_F(GalleryRoutes, ImagesAre480Or1600Pixels) {
  struct Case {
    std::string query;
    std::uint32_t longest;
  };
  // Only the exact value "thumb" picks the 480-pixel size; any other value, or none, asks for the
  // large view, which for this 900-pixel photo stays at 900.
  for (const auto& c : {Case{"?s=thumb", 480}, Case{"?s=THUMB", 900}, Case{"?s=", 900}, Case{"", 900}}) {
    auto answer = get("/img/" + a + c.query);
    ASSERT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(header(answer, "Cache-Control"), "private, max-age=300");
    auto size =
        image::jpeg_size(std::span(reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()));
    ASSERT_TRUE(size);
    // A 900-pixel photo is not enlarged for the 1600-pixel view.
    EXPECT_EQ(std::max(size->width, size->height), c.longest) << c.query;
  }
}

TEST_F(GalleryRoutes, HiddenOrForeignPhotosAreNotFound) {
  std::vector<std::string> hide{b};
  // Hides b only, so a stays servable and the foreign-event check below is about the event alone.
  ASSERT_TRUE(lib->set_hidden(event, hide, true, std::nullopt));
  EXPECT_EQ(get("/img/" + b).status, 404);
  // A photo of this event asked for under another event may give no answer at all or a 404.
  auto other = make_event(false);
  auto answer = gallery::route(*lib, other, std::nullopt, base, "/img/" + a);
  ASSERT_TRUE(!answer || answer->status == 404);
}

TEST_F(GalleryRoutes, GroupsByteForByte) {
  // Empty CSV fields come out as JSON null; group 7's cover is a, its only photo, while 46's is
  // set to b. Studio settings never saved appear as empty strings, and the quotes in the studio
  // name must be escaped.
  ASSERT_TRUE(lib->import_entry_list(event, "Bib,Athlete,Club,Class\n46,,Moto Club,\n7,Anna Rossi,,Open\n"));
  ASSERT_TRUE(lib->set_group_cover(event, "46", b));
  ASSERT_TRUE(lib->save_settings({{"studio_name", "Foto \"Uno\""}, {"email", "a@b.it"}}));
  auto answer = get("/api/groups");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"event":"Gara","groups":[{"class":"Open","cover":")" + a +
                             R"(","name":"Anna Rossi","number":"7","photos":1,"team":null},)"
                             R"({"class":null,"cover":")" +
                             b +
                             R"(","name":null,"number":"46","photos":2,"team":"Moto Club"}],)"
                             R"("studio":{"email":"a@b.it","phone":"","photographer_name":"","rider_message":"",)"
                             R"("studio_name":"Foto \"Uno\"","watermark":false,"website":""}})");
}

TEST_F(GalleryRoutes, PhotosOfOneNumber) {
  auto answer = get("/api/photos?number=46");
  EXPECT_EQ(answer.body, R"({"number":"46","photos":[")" + a + R"(",")" + b + R"("]})");
  // %2B decodes to "+", which is echoed back as given yet still finds the photos of 46.
  EXPECT_EQ(get("/api/photos?number=%2B46").body, R"({"number":"+46","photos":[")" + a + R"(",")" + b + R"("]})");
  EXPECT_EQ(get("/api/photos?number=8").body, R"({"number":"8","photos":[]})");
  // With no number parameter the answer is an empty number and an empty list, not an error.
  EXPECT_EQ(get("/api/photos").body, R"({"number":"","photos":[]})");
}

TEST(GalleryQuery, DecodesAsAFormDoes) {
  struct Case {
    std::string query, name, value;
  };
  // Plus becomes a space, broken escapes stay as written, a byte that is not valid UTF-8 becomes
  // U+FFFD, the first of repeated names wins and names match case-sensitively.
  const Case cases[] = {
      {"number=%2B12", "number", "+12"},
      {"number=a+b", "number", "a b"},
      {"number=%zz", "number", "%zz"},
      {"number=%4", "number", "%4"},
      {"number=%FF", "number", "\xEF\xBF\xBD"},
      {"number=%c3%a8", "number", "\xC3\xA8"},
      {"s&number=1&number=2", "number", "1"},
      {"Number=1", "number", ""},
      {"number", "number", ""},
      {"", "number", ""},
      {"a=1&number=", "number", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gallery::query_value(c.query, c.name), c.value) << c.query;
}

}  // namespace
