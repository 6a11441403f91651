/*
 * Checks the server's answer helpers directly, with no HTTP in between. It covers how each error
 * becomes one Italian sentence for the user, and how JSON answers and errors carry exactly one
 * Content-Type header with sorted keys and UTF-8 repair. It also covers how headers, JSON bodies,
 * text fields and query values are checked or decoded. Image answers must stay inside their
 * thumbnail root. Most tests are tables of input and expected output, checked in one loop, so
 * adding a case means adding a row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "serve.h"
#include "support/tempdir.h"

namespace {

using error::Error;
using recognize::Discipline;

// Each error kind and its sentence. EACCES and EPERM share one sentence. Number limits depend on
// the discipline: kart and motocross allow 4 digits, running and other allow 5, aviation allows up
// to 7 letters or digits.
TEST(UserMessage, OneSentencePerCase) {
  struct Case {
    Error error;
    std::string sentence;
  };
  const Case cases[] = {
      {Error::sqlite(19, "UNIQUE constraint failed: events.id"),
       "Errore della libreria: UNIQUE constraint failed: events.id"},
      {Error::io_errno(ENOENT), "File o cartella non trovati. Controlla il percorso."},
      {Error::io_errno(EACCES), "Il programma non ha il permesso di leggere questa cartella."},
      {Error::io_errno(EPERM), "Il programma non ha il permesso di leggere questa cartella."},
      {Error::io_errno(EIO), "Errore di lettura: Input/output error"},
      {Error::invalid_number("12A45", Discipline::Kart),
       "«12A45» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."},
      {Error::invalid_number("12A45", Discipline::Motocross),
       "«12A45» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."},
      {Error::invalid_number("123456", Discipline::Running),
       "«123456» non è un numero di gara: da 1 a 5 cifre, con al massimo una lettera."},
      {Error::invalid_number("123456", Discipline::Other),
       "«123456» non è un numero di gara: da 1 a 5 cifre, con al massimo una lettera."},
      {Error::invalid_number("I-ABCDEFG", Discipline::Aviation),
       "«I-ABCDEFG» non è una marca né un numero di gara: fino a 7 lettere o cifre."},
      {Error::image("decode failed"), "Errore nell'immagine: decode failed"},
      {Error::event_not_found(), "Evento non trovato."},
      {Error::asset_not_found(), "Foto non trovata."},
      {Error::message("Scrivi il nome dell'evento."), "Scrivi il nome dell'evento."},
      {Error::cloud_failure("Crediti esauriti."), "Crediti esauriti."},
  };
  // The error's display text is printed when a sentence differs.
  for (const auto& c : cases) EXPECT_EQ(serve::user_message(c.error), c.sentence) << c.error.display();
}

// An answer must have the given status, exactly one header (Content-Type: application/json) and
// exactly this body.
void expect_json_answer(const serve::Response& answer, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(answer.status, status);
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].name, "Content-Type");
  EXPECT_EQ(answer.headers[0].value, "application/json");
  EXPECT_EQ(answer.body, body);
}

TEST(Answers, ErrorAnswerIsCompactWithOneContentType) {
  // A missing photo is answered with status 400, not 404.
  expect_json_answer(serve::error_response(Error::asset_not_found()), 400, R"({"error":"Foto non trovata."})");
}

TEST(Answers, JsonKeysSortedAndLettersWrittenAsTheyAre) {
  nlohmann::json value = {{"b", 1}, {"a", "perché"}, {"c", {{"z", true}, {"y", nullptr}}}};
  expect_json_answer(serve::ok_json(value), 200, R"({"a":"perché","b":1,"c":{"y":null,"z":true}})");
}

TEST(Answers, TextThatIsNotUtf8IsReplacedNotThrown) {
  // The invalid byte 0xFF becomes U+FFFD, written as EF BF BD, instead of making the dump throw.
  EXPECT_EQ(serve::json_text(nlohmann::json{{"error", "a\xff"}}), "{\"error\":\"a\xEF\xBF\xBD\"}");
}

TEST(Answers, HeaderRefusesWhatCannotTravel) {
  auto ok = serve::header("Content-Disposition", "inline; filename=\"a b.jpg\"");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "Content-Disposition");
  // Refused in turn: a value carrying CRLF and a second header, a name with a space, an empty
  // name, and a value with a NUL byte. Each gives the same error.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"X-Ok", "a\r\nSet-Cookie: x=1"},
                             {"Bad Name", "v"},
                             {"", "v"},
                             {"X-Ok", std::string_view("a\0b", 3)}}) {
    auto refused = serve::header(name, value);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), Error::message("intestazione non valida"));
  }
}

TEST(Fields, ParseJsonRefusesWhatIsNotJson) {
  // Empty, plain and cut-off text are refused; a JSON array parses, so parse_json does not demand
  // an object.
  for (auto body : {"", "plain text", "{\"a\":"}) {
    auto parsed = serve::parse_json(body);
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error().text(), "Richiesta non valida.");
  }
  auto array = serve::parse_json("[1,2]");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->is_array());
}

TEST(Fields, TextFieldTrimsAndNamesTheMissingField) {
  struct Case {
    const char* body;
    const char* name;
    std::optional<std::string> text;
    std::string sentence;
  };
  // Missing, blank, non-string and null values all count as missing. event_id and path have their
  // own sentences, other names get "Manca il campo <name>.", and an array body has no fields.
  // Trimming also removes U+00A0 and U+3000.
  const Case cases[] = {
      {R"({})", "event_id", std::nullopt, "Scegli o crea un evento."},
      {R"({"event_id":"   "})", "event_id", std::nullopt, "Scegli o crea un evento."},
      {R"({"event_id":42})", "event_id", std::nullopt, "Scegli o crea un evento."},
      {R"({})", "path", std::nullopt, "Scrivi il percorso della cartella."},
      {R"({})", "asset_id", std::nullopt, "Manca il campo asset_id."},
      {R"({"destination":null})", "destination", std::nullopt, "Manca il campo destination."},
      {R"(["asset_id"])", "asset_id", std::nullopt, "Manca il campo asset_id."},
      {R"({"asset_id":" abc "})", "asset_id", "abc", ""},
      {"{\"name\":\"\\u00a0Gara di prova\\u3000\"}", "name", "Gara di prova", ""},
  };
  for (const auto& c : cases) {
    auto field = serve::text_field(nlohmann::json::parse(c.body), c.name);
    if (c.text) {
      ASSERT_TRUE(field) << c.body;
      EXPECT_EQ(*field, *c.text);
    } else {
      ASSERT_FALSE(field) << c.body;
      EXPECT_EQ(field.error(), Error::message(c.sentence)) << c.body;
    }
  }
}

TEST(Fields, QueryValueDecodesLikeThePageEncodes) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // "+" becomes a space, and a broken % sequence stays as written. Invalid UTF-8 gives U+FFFD: one
  // for %FF or the cut %E2%82, three for %ED%A0%80. The first match wins, names are case-sensitive
  // and not decoded, a bare key gives "", and the value splits at the first "=".
  const Case cases[] = {
      {"event=a+b", "event", "a b"},
      {"event=%41", "event", "A"},
      {"event=50%", "event", "50%"},
      {"event=50%4", "event", "50%4"},
      {"event=%zz1", "event", "%zz1"},
      {"event=%+A", "event", "\n"},
      {"event=%C3%A8", "event", "è"},
      {"event=%FF", "event", "\xEF\xBF\xBD"},
      {"event=%E2%82", "event", "\xEF\xBF\xBD"},
      {"event=%E2%82x", "event", "\xEF\xBF\xBDx"},
      {"event=%ED%A0%80", "event", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"event=first&event=second", "event", "first"},
      {"EVENT=caps", "event", std::nullopt},
      {"look=warm&original", "original", ""},
      {"number=12&event=e1", "event", "e1"},
      {"", "event", std::nullopt},
      {"event=a=b", "event", "a=b"},
      {"ev%65nt=x", "event", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::query_value(c.query, c.name), c.value) << c.query;
}

// Each test gets a thumbnail root holding a.jpg, plus outside.jpg beside the root.
class ImageAnswer : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root());
    write(root() / "a.jpg", "JPEGDATA");
    write(dir / "outside.jpg", "SECRET");
  }
  std::filesystem::path root() const { return dir / "library.thumbs"; }
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  testsupport::TempDir dir;
};

TEST_F(ImageAnswer, AnswersTheFileInsideTheRoot) {
  auto answer = serve::image_response(root(), root() / "a.jpg");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(answer->headers.size(), 1u);
  EXPECT_EQ(answer->headers[0].name, "Content-Type");
  EXPECT_EQ(answer->headers[0].value, "image/jpeg");
  EXPECT_EQ(answer->body, "JPEGDATA");
}

TEST_F(ImageAnswer, NothingOutsideTheRootIsServed) {
  // Three ways out of the root: a ".." path, a symlink inside the root pointing outside, and a
  // sibling folder whose name starts with the root's name. Each is answered as a missing photo.
  std::filesystem::create_symlink(dir / "outside.jpg", root() / "link.jpg");
  std::filesystem::create_directories(dir / "library.thumbs-old");
  write(dir / "library.thumbs-old" / "b.jpg", "OLD");
  for (auto file : {root() / ".." / "outside.jpg", root() / "link.jpg", dir / "library.thumbs-old" / "b.jpg"}) {
    auto answer = serve::image_response(root(), file);
    ASSERT_FALSE(answer) << file;
    EXPECT_EQ(answer.error(), Error::asset_not_found()) << file;
  }
}

TEST_F(ImageAnswer, MissingFileIsTheNotFoundSentence) {
  auto answer = serve::image_response(root(), root() / "gone.jpg");
  ASSERT_FALSE(answer);
  // A missing file inside the root becomes the I/O not-found sentence through user_message.
  EXPECT_EQ(serve::user_message(answer.error()), "File o cartella non trovati. Controlla il percorso.");
}

}  // namespace
