// The online reading client against the reading-service stub on 127.0.0.1: every answer and
// failure of one request, the reduced JPEG it sends, and a batch's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <stdexcept>

#include "cloud.h"
#include "fixtures.h"
#include "support/reading_stub.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadingStub;

// The prefix every transport failure must start with; the tests also require text after it.
constexpr std::string_view not_called =
    "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. ";
constexpr std::string_view refusal = "Il servizio online ha rifiutato la richiesta.";

// On a fixture failure the expectation is recorded and an empty vector is returned, so the test
// goes on and fails on its own checks.
std::vector<std::uint8_t> small_jpeg(std::uint32_t width = 64, std::uint32_t height = 48) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  auto bytes = fixtures::jpeg_bytes(spec);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The key and device must match those the stub was built with, or the stub records a problem.
cloud::Credentials credentials_for(const ReadingStub& stub) {
  return cloud::Credentials{stub.base(), cloud::AccountKey("k-123"), "device-9"};
}

// What the tests compare of an answer: status, engine, numbers and scene.
struct Read {
  std::string status;
  std::string engine;
  std::vector<std::string> confirmed;
  std::vector<std::string> review;
  std::optional<std::string> scene;
  friend bool operator==(const Read&, const Read&) = default;
};

// Only display numbers are kept from each link; scores are checked separately.
Read read_of(const cloud::Answer& answer) {
  Read read{answer.decision.status, answer.decision.engine, {}, {}, answer.decision.scene};
  for (const auto& link : answer.decision.confirmed) read.confirmed.push_back(link.display_number);
  for (const auto& link : answer.decision.review) read.review.push_back(link.display_number);
  return read;
}

class Client : public testing::Test {
 protected:
  // Sets the stub's reply, then asks with the fixture's JPEG under rules that set only the
  // discipline, Moto by default.
  cloud::Asked ask_with(ReadingStub::Answer answer, recognize::Discipline discipline = recognize::Discipline::Moto) {
    stub.answer_others(std::move(answer));
    recognize::EventRules rules;
    rules.discipline = discipline;
    return cloud::ask(credentials, jpeg, rules);
  }

  // Members initialise in declaration order, and credentials reads stub's base, so stub must stay
  // declared first.
  ReadingStub stub{"k-123", "device-9"};
  cloud::Credentials credentials = credentials_for(stub);
  std::vector<std::uint8_t> jpeg = small_jpeg();
};

// Each body is sent as a 200 answer. "clear":false sends a number to review, while a missing
// "clear" confirms it when manual_review is false. A model name becomes the engine, an absent or
// non-string one gives "cloud", and an empty one stays empty. In the third case the padded copy,
// the eight-letter candidate and the numberless one add nothing beyond one "46". Only the
// lower-case "pack" and "race" scenes are kept.
TEST_F(Client, AnswersBecomeDecisionsUnderTheEventRules) {
  struct Case {
    const char* body;
    Read read;
  };
  const Case cases[] = {
      // No "manual_review": every number is to review.
      {R"({"candidates":[{"number":"46","clear":true}],"model":"m1"})", {"REVIEW_REQUIRED", "m1", {}, {"46"}, {}}},
      {R"({"manual_review":false,"candidates":[{"number":"12","clear":false},{"number":"7"}]})",
       {"REVIEW_REQUIRED", "cloud", {"7"}, {"12"}, {}}},
      {R"({"manual_review":false,"candidates":[{"number":"46"},{"number":" 46 "},{"number":"ABCDEFGH"},{"clear":true}]})",
       {"CONFIRMED", "cloud", {"46"}, {}, {}}},
      // A pack's uncertain numbers are dropped.
      {R"({"manual_review":true,"scene":"pack","candidates":[{"number":"46"}]})", {"UNKNOWN", "cloud", {}, {}, "pack"}},
      {R"({"scene":"PACK","model":""})", {"UNKNOWN", "", {}, {}, {}}},
      {R"({"scene":"race","model":7,"candidates":"46"})", {"UNKNOWN", "cloud", {}, {}, "race"}},
      {R"([1,2])", {"UNKNOWN", "cloud", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto asked = ask_with({.body = c.body});
    ASSERT_TRUE(asked) << c.body << ": " << asked.error().message;
    EXPECT_EQ(read_of(*asked), c.read) << c.body;
  }
  auto scored =
      ask_with({.body = R"({"manual_review":false,"candidates":[{"number":"5"},{"number":"6","clear":false}]})"});
  ASSERT_TRUE(scored);
  // A confirmed number scores 9000, one to review scores 6000, and a confirmed one is marked
  // competitive.
  EXPECT_EQ(scored->decision.confirmed.at(0).score, 9000);
  EXPECT_EQ(scored->decision.review.at(0).score, 6000);
  EXPECT_TRUE(scored->decision.confirmed.at(0).competitive);
}

// Kind 2 is for 400, 413, 422 and a non-JSON 200, with the no-assignment sentence appended. 401
// and 403 give kind 4, 402 and 429 give kind 1, and 404 and 5xx give kind 3, all without that
// sentence. The service's "error" text is used only when it is a string; otherwise the refusal
// text is used.
TEST_F(Client, EachFailureHasItsKindAndText) {
  struct Case {
    ReadingStub::Answer answer;
    cloud::Failure failure;
  };
  const std::string none = " Nessun numero è stato assegnato.";
  const Case cases[] = {
      {{.status = 422, .body = R"({"error":"x"})"}, {2, "x" + none}},
      {{.status = 400, .body = "not json"}, {2, std::string(refusal) + none}},
      {{.status = 413, .body = R"({"error":5})"}, {2, std::string(refusal) + none}},
      {{.status = 401, .body = R"({"error":"Chiave scaduta."})"}, {4, "Chiave scaduta."}},
      {{.status = 403, .body = ""}, {4, std::string(refusal)}},
      {{.status = 402, .body = R"({"error":"Credito finito."})"}, {1, "Credito finito."}},
      {{.status = 429, .body = "{}"}, {1, std::string(refusal)}},
      {{.status = 404, .body = R"({"error":"y"})"}, {3, "y"}},
      {{.status = 500, .body = "<html>"}, {3, std::string(refusal)}},
      {{.status = 503, .body = R"(["error"])"}, {3, std::string(refusal)}},
      {{.status = 200, .body = "not json"},
       {2, "La risposta del modello non è JSON. Nessun numero è stato assegnato."}},
      // An error status whose body breaks off is still that status.
      {{.status = 402, .body = R"({"error":"Credito finito."})", .way = ReadingStub::Way::Cut},
       {1, std::string(refusal)}},
  };
  for (const auto& c : cases) {
    auto asked = ask_with(c.answer);
    ASSERT_FALSE(asked) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(asked.error(), c.failure) << c.answer.status << " " << c.answer.body;
  }
}

TEST_F(Client, BrokenExchangesAreKindZeroWithTheClientsDescription) {
  // A 400 ms limit lets the stall and slow-answer cases finish well inside the two-second bound
  // checked below.
  credentials.time_limit = std::chrono::milliseconds(400);
  struct Case {
    ReadingStub::Answer answer;
    std::string_view prefix;
  };
  const Case cases[] = {
      {{.status = 200, .body = R"({"candidates":[]})", .way = ReadingStub::Way::Cut}, "Risposta interrotta: "},
      {{.way = ReadingStub::Way::Close}, not_called},
      {{.way = ReadingStub::Way::Stall}, not_called},
      // Past the limit while the answer is still on its way.
      {{.latency = std::chrono::milliseconds(3000)}, not_called},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto asked = ask_with(c.answer);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().kind, 0);
    EXPECT_TRUE(asked.error().message.starts_with(c.prefix)) << asked.error().message;
    EXPECT_GT(asked.error().message.size(), c.prefix.size()) << "no description of the failure";
    // Shows the time limit cuts off a stalled or slow exchange instead of waiting for the stub's
    // 3000 ms latency.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  // A closed loopback port refuses the connection.
  std::string closed_base;
  {
    // The stub is destroyed at the end of this block, so its port is closed by the time it is
    // asked.
    ReadingStub gone("k", "d");
    closed_base = gone.base();
  }
  cloud::Credentials refused{closed_base, cloud::AccountKey("k-123"), "device-9"};
  auto asked = cloud::ask(refused, jpeg, recognize::EventRules{});
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().kind, 0);
  EXPECT_TRUE(asked.error().message.starts_with(not_called)) << asked.error().message;
}

// Both requests send the 64x48 JPEG unchanged with no extra headers. The default Moto discipline
// is sent as no discipline at all, while Aviation is sent as "aviation".
TEST_F(Client, RequestCarriesThePhotoAndTheAccountAndNothingElse) {
  ASSERT_TRUE(ask_with({}));
  ASSERT_TRUE(ask_with({}, recognize::Discipline::Aviation));
  auto received = stub.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    EXPECT_EQ(r.extra_headers, std::vector<std::string>{});
    EXPECT_EQ(r.jpeg_bytes, jpeg.size());
    EXPECT_EQ(std::pair(r.width, r.height), std::pair(64u, 48u));
  }
  EXPECT_EQ(received[0].discipline, std::nullopt);
  EXPECT_EQ(received[1].discipline, "aviation");
}

// An empty JPEG fails with kind 2 before any connection is made, so the stub sees nothing.
TEST_F(Client, NothingToSendMakesNoRequest) {
  auto asked = cloud::ask(credentials, {}, recognize::EventRules{});
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), (cloud::Failure{2, "Nessun JPEG da mandare. Il RAW non viene caricato."}));
  EXPECT_TRUE(stub.received().empty());
}

// The stub accepts the request but records which credential was wrong.
TEST_F(Client, WrongKeyOrDeviceIsSeenByTheService) {
  cloud::Credentials wrong{stub.base(), cloud::AccountKey("other"), "device-9"};
  EXPECT_FALSE(cloud::ask(wrong, jpeg, recognize::EventRules{}));
  EXPECT_EQ(stub.received().at(0).problems, std::vector<std::string>{"key"});
}

// Only kinds 1 and 4 map to CloudFailure, and the text passes through unchanged for every kind.
TEST(ClientFailure, KindsOneAndFourBecomeTheOnlineFailureError) {
  for (int kind = 0; kind <= 4; ++kind) {
    auto e = cloud::to_error(cloud::Failure{kind, "testo"});
    EXPECT_EQ(e.kind(), kind == 1 || kind == 4 ? error::Kind::CloudFailure : error::Kind::Message) << kind;
    EXPECT_EQ(e.display(), "testo");
  }
}

TEST(ClientDefaults, TheExchangeLimitIsNinetySeconds) {
  EXPECT_EQ(cloud::exchange_limit, std::chrono::seconds(90));
  EXPECT_EQ((cloud::Credentials{"https://r.example", cloud::AccountKey("k"), "d"}.time_limit), std::chrono::seconds(90));
}

// HTTP is accepted only for loopback hosts: 127.x addresses, localhost and [::1]. A look-alike
// host name, user information, a missing scheme or another scheme is refused.
TEST(ClientBase, OnlyHttpsOrLoopbackHttpIsAllowed) {
  for (const auto* base : {"https://reader.example", "https://reader.example:8443/v", "http://127.0.0.1:9",
                           "http://localhost:80", "http://[::1]:81", "http://127.0.0.5"})
    EXPECT_TRUE(cloud::base_allowed(base)) << base;
  for (const auto* base : {"http://reader.example", "http://127.0.0.1.example", "http://10.0.0.1", "ftp://127.0.0.1",
                           "http://user@127.0.0.1", "127.0.0.1:9", "", "file:///etc/passwd"})
    EXPECT_FALSE(cloud::base_allowed(base)) << base;
}

// ---- the reduced JPEG

// The standard tables (ITU T.81 Annex K) scaled for quality 80, in zig-zag order.
std::array<std::uint16_t, 64> table_at_80(const std::array<std::uint16_t, 64>& natural) {
  // Maps each zig-zag position to its index in row order.
  static constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::array<std::uint16_t, 64> scaled{};
  for (int i = 0; i < 64; ++i)
    scaled[i] = static_cast<std::uint16_t>(std::clamp((natural[zigzag[i]] * 40 + 50) / 100, 1, 255));
  return scaled;
}

// Both tables are written in row order and reordered by table_at_80.
constexpr std::array<std::uint16_t, 64> luminance = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::array<std::uint16_t, 64> chrominance = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                                       24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

class Reduced : public testing::Test {
 protected:
  // Writes a JPEG named after its size, for example "300x200.jpg", into the test's temporary
  // folder, with an optional EXIF orientation.
  fs::path photo(std::uint32_t width, std::uint32_t height, std::optional<std::uint16_t> orientation = {}) {
    auto file = dir.path() / (std::to_string(width) + "x" + std::to_string(height) + ".jpg");
    fixtures::JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.exif.orientation = orientation;
    auto written = fixtures::write_jpeg(file, spec);
    EXPECT_TRUE(written) << written.error().display();
    return file;
  }

  testsupport::TempDir dir;
};

TEST_F(Reduced, LongerSideFitsTheFloatBox) {
  struct Case {
    std::uint32_t width, height, sent_width, sent_height;
  };
  // 6048 x 1024/6048 is 1023.99994 in 32-bit float: the box is 1023 wide, not 1024.
  for (const auto& c : {Case{6000, 4000, 1023, 682}, Case{6048, 4024, 1023, 681}, Case{1024, 768, 1024, 768},
                        Case{4000, 6000, 682, 1023}, Case{300, 200, 300, 200}, Case{5000, 3, 1024, 1}}) {
    auto jpeg = cloud::reduced_jpeg(photo(c.width, c.height));
    ASSERT_TRUE(jpeg) << jpeg.error().display();
    auto size = image::jpeg_size(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (image::Size{c.sent_width, c.sent_height})) << c.width << "x" << c.height;
  }
}

TEST_F(Reduced, TurnedUprightAfterTheResizeAtQualityEighty) {
  // A 2000x1000 photo with orientation 6 is reduced to 1024x512 and then turned, giving 512x1024.
  // The mark near the top-left and the bottom-right colour show the turn went the right way.
  auto jpeg = cloud::reduced_jpeg(photo(2000, 1000, 6));
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  auto img = image::decode(*jpeg);
  ASSERT_TRUE(img);
  EXPECT_EQ(std::pair(img->width, img->height), std::pair(512u, 1024u));
  EXPECT_TRUE(fixtures::near(fixtures::sample(*img, 0.02, 0.02), fixtures::kMark));
  EXPECT_TRUE(fixtures::near(fixtures::sample(*img, 0.9, 0.9), fixtures::kBottomRight));
  // The two quantisation tables are compared with the quality 80 standard tables.
  auto tables = testsupport::jpeg_quant_tables(*jpeg);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0], table_at_80(luminance));
  EXPECT_EQ(tables[1], table_at_80(chrominance));
}

TEST_F(Reduced, UnreadableFilesAreImageErrors) {
  auto broken = dir.path() / "broken.jpg";
  std::ofstream(broken) << "no picture";
  // Text content, a missing file and a ".txt" file must all fail as image errors.
  for (const auto& file : {broken, dir.path() / "missing.jpg", dir.path() / "notes.txt"}) {
    auto jpeg = cloud::reduced_jpeg(file);
    ASSERT_FALSE(jpeg) << file;
    EXPECT_EQ(jpeg.error().kind(), error::Kind::Image) << file;
  }
}

// ---- batches

TEST(Batch, TakerTakesUpToFourFromTheFront) {
  // Six entries are taken as four, then two, then none once the queue is empty.
  std::deque<std::string> queue{"1", "2", "3", "4", "5", "6"};
  EXPECT_EQ(cloud::take_batch(queue), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(cloud::take_batch(queue), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(cloud::take_batch(queue), std::vector<std::string>{});
}

TEST(Batch, ThreadThatThrowsFailsOnlyItsOwnPhoto) {
  // Only index 1 throws. Its slot becomes kind 2 "errore interno", while the other two still
  // succeed.
  auto results = cloud::ask_each(3, [](std::size_t i) -> cloud::Asked {
    if (i == 1) throw std::runtime_error("boom");
    return cloud::Answer{};
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(results[1], std::unexpected(cloud::Failure{2, "errore interno"}));
  EXPECT_TRUE(results[2]);
}

TEST(Batch, PhotosTravelTogetherAndResultsKeepTheirOrder) {
  testsupport::TempDir dir;
  ReadingStub stub("k-123", "device-9");
  std::vector<Result<fs::path>> photos;
  // A width of 0 stands for an entry that failed before the batch; it is sent nowhere and reported
  // as kind 2 with its error text.
  for (std::uint32_t width : {300u, 0u, 302u, 303u}) {
    if (width == 0) {
      photos.push_back(std::unexpected(error::Error::asset_not_found()));
      continue;
    }
    auto file = dir.path() / (std::to_string(width) + ".jpg");
    fixtures::JpegSpec spec;
    spec.width = width;
    spec.height = 200;
    ASSERT_TRUE(fixtures::write_jpeg(file, spec));
    photos.push_back(file);
    // Each answer names its photo; the slow first one shows the order is the entries', not arrival's.
    stub.answer({width, 200},
                {{.body = R"({"manual_review":false,"candidates":[{"number":")" + std::to_string(width) + R"("}]})",
                  .latency = std::chrono::milliseconds(width == 300 ? 1500 : 1000)}});
  }
  auto credentials = credentials_for(stub);
  recognize::EventRules rules;
  rules.discipline = recognize::Discipline::Running;
  auto results = cloud::ask_batch(credentials, rules, photos);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1], std::unexpected(cloud::Failure{2, "asset not found"}));
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
    EXPECT_EQ(read_of(*results[i]).confirmed, std::vector<std::string>{std::to_string(300 + i)});
  }
  // The three readable photos are in flight at once; the failed entry takes no request.
  EXPECT_EQ(stub.most_in_flight(), 3);
}

}  // namespace
