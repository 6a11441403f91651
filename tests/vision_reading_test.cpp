// The model reader's pure parts: tokens to numbers, readings, decisions, the request body, the
// device listing and the speed check's test photo.

#include <gtest/gtest.h>

#include <cmath>

#include "gallery.h"
#include "vision.h"

namespace {

using recognize::Discipline;
using recognize::EventRules;
using vision::Reading;
using vision::Token;

// Builds default rules with only the discipline set; the Moto and Aviation cases below show that
// the discipline alone changes how tokens are read.
EventRules rules_for(Discipline discipline) {
  EventRules rules;
  rules.discipline = discipline;
  return rules;
}

// Builds a Reading whose entries keep the given order and duplicates. It serves as an expected
// value in EXPECT_EQ or as input to distinct, looks_like_a_crowd and agreement.
Reading reading_of(std::initializer_list<std::pair<const char*, float>> entries) {
  Reading reading;
  for (auto [number, confidence] : entries) reading.entries.push_back({number, confidence});
  return reading;
}

// Keeps only each link's display_number, in order, so decisions compare as plain lists of texts.
std::vector<std::string> numbers(const std::vector<library::AutoLink>& links) {
  std::vector<std::string> texts;
  for (const auto& link : links) texts.push_back(link.display_number);
  return texts;
}

// Digits join into one number until a non-digit such as the comma ends it. Each entry's confidence
// is the lowest token probability inside it: "12" from 0.99 and 0.90 gives 0.90, and "45" from
// 0.999 and 0.97 gives 0.97.
TEST(ReadingFromTokens, ConfidenceIsTheSmallestProbabilityOfTheDigits) {
  std::vector<Token> tokens{{"1", 0.99f}, {"2", 0.90f}, {",", 1.0f}, {" 4", 0.999f}, {"5", 0.97f}};
  auto reading = vision::reading_from_tokens(tokens, rules_for(Discipline::Moto));
  EXPECT_EQ(reading, reading_of({{"12", 0.90f}, {"45", 0.97f}}));
}

// At moto events, NONE reads as nothing, and a hyphen, an accented letter, a dot, a space or a
// newline each end a run. At aviation events, I, -, AB and CD join into one registration, four
// letters alone make none, and a leading hyphen is dropped from 12.
TEST(ReadingFromTokens, RunsAndTheirEnds) {
  struct Case {
    Discipline discipline;
    std::vector<Token> tokens;
    std::vector<std::string> names;
  };
  // The expected registration comes from read_number itself, so the case follows whatever form
  // read_number gives I-ABCD rather than a hand-written spelling.
  auto aviation_registration = rules_for(Discipline::Aviation).read_number("I-ABCD");
  ASSERT_TRUE(aviation_registration);
  const Case cases[] = {
      {Discipline::Moto, {{"NONE", 0.9f}}, {}},
      {Discipline::Moto, {{"12-3", 0.9f}}, {"12", "3"}},
      {Discipline::Moto, {{"7", 0.9f}, {"\u00e8", 0.9f}, {"8", 0.9f}}, {"7", "8"}},
      {Discipline::Moto, {{"46.", 0.9f}, {" 93\n", 0.9f}}, {"46", "93"}},
      {Discipline::Aviation, {{"I", 0.9f}, {"-", 0.9f}, {"AB", 0.9f}, {"CD", 0.9f}}, {*aviation_registration}},
      {Discipline::Aviation, {{"ABCD", 0.9f}}, {}},
      {Discipline::Aviation, {{"-12", 0.9f}}, {"12"}},
  };
  for (const auto& c : cases) {
    auto reading = vision::reading_from_tokens(c.tokens, rules_for(c.discipline));
    // The first token's text labels a failing case.
    EXPECT_EQ(reading.names(), c.names) << c.tokens.front().text;
  }
}

// At moto events the letter token is not part of the number, so its 0.5 does not count and 12
// keeps 0.99. At aviation events I- and A12 form one registration, whose confidence is the lowest
// probability, 0.5.
TEST(ReadingFromTokens, LettersLowerTheConfidenceOnlyAtAviationEvents) {
  std::vector<Token> tokens{{"A", 0.5f}, {"12", 0.99f}};
  auto moto = vision::reading_from_tokens(tokens, rules_for(Discipline::Moto));
  ASSERT_EQ(moto.entries.size(), 1u);
  EXPECT_FLOAT_EQ(moto.entries[0].confidence, 0.99f);
  std::vector<Token> registration{{"I-", 0.5f}, {"A12", 0.99f}};
  auto aviation = vision::reading_from_tokens(registration, rules_for(Discipline::Aviation));
  ASSERT_EQ(aviation.entries.size(), 1u);
  EXPECT_FLOAT_EQ(aviation.entries[0].confidence, 0.5f);
}

// distinct merges repeats at the place of their first sighting: 7 at 0.5 then 0.8 keeps 0.8, and
// 33 at 0.9 then 0.1 keeps 0.9. names() still lists all four entries.
TEST(Reading, DistinctKeepsFirstOrderAndLargestConfidence) {
  auto reading = reading_of({{"7", 0.5f}, {"33", 0.9f}, {"7", 0.8f}, {"33", 0.1f}});
  EXPECT_EQ(reading.distinct(), reading_of({{"7", 0.8f}, {"33", 0.9f}}));
  EXPECT_EQ(reading.names(), (std::vector<std::string>{"7", "33", "7", "33"}));
}

// Nine different numbers are a crowd, eight are not; one number three times is a crowd, twice is
// not. Three consecutive values are a crowd in any order, with leading zeros ("012" as 12) and
// repeats allowed. A step of two, letters, or a value past the 32-bit range breaks the run, and an
// empty reading is no crowd.
TEST(Reading, CrowdTests) {
  struct Case {
    Reading reading;
    bool crowd;
  };
  const Case cases[] = {
      {reading_of({{"1", 1}, {"3", 1}, {"5", 1}, {"7", 1}, {"9", 1}, {"11", 1}, {"13", 1}, {"15", 1}, {"17", 1}}),
       true},
      {reading_of({{"1", 1}, {"3", 1}, {"5", 1}, {"7", 1}, {"9", 1}, {"11", 1}, {"13", 1}, {"15", 1}}), false},
      {reading_of({{"46", 1}, {"46", 1}, {"46", 1}}), true},
      {reading_of({{"46", 1}, {"46", 1}}), false},
      {reading_of({{"12", 1}, {"13", 1}, {"14", 1}}), true},
      {reading_of({{"012", 1}, {"13", 1}, {"14", 1}}), true},
      {reading_of({{"14", 1}, {"12", 1}, {"13", 1}, {"13", 1}}), true},
      {reading_of({{"12", 1}, {"14", 1}, {"16", 1}}), false},
      {reading_of({{"A12", 1}, {"A13", 1}, {"A14", 1}}), false},
      {reading_of({{"4294967294", 1}, {"4294967295", 1}, {"4294967296", 1}}), false},
      {reading_of({}), false},
  };
  // Failures print the reading's names to show which case broke.
  for (const auto& c : cases)
    EXPECT_EQ(c.reading.looks_like_a_crowd(), c.crowd) << testing::PrintToString(c.reading.names());
}

// integers_of keeps, in order, only names that parse as whole unsigned 32-bit values. A plus sign
// and leading zeros are accepted; a minus sign, letters, an empty text, a lone plus and anything
// above 4294967295 are dropped.
TEST(Reading, IntegerList) {
  std::vector<std::string> names{"+12", "007", "-3", "1A", "", "+", "4294967295", "4294967296", "99999999999999999999"};
  EXPECT_EQ(vision::integers_of(names), (std::vector<std::uint32_t>{12, 7, 4294967295u}));
}

// decision confirms the first list and reviews only those texts of the second that are not already
// confirmed, here 21. Any review text makes the status REVIEW_REQUIRED, the same list twice gives
// CONFIRMED, and two empty lists give UNKNOWN. The check on confirmed[0] pins the exact AutoLink
// built for a confirmed text.
TEST(Decision, ReviewTextsThatAreConfirmedAreDropped) {
  std::vector<std::string> confirmed{"12", "7"}, review{"7", "21", "12"};
  auto made = vision::decision(confirmed, review);
  EXPECT_EQ(made.status, "REVIEW_REQUIRED");
  EXPECT_EQ(made.engine, "qwen3-vl-2b-q4");
  EXPECT_EQ(numbers(made.confirmed), confirmed);
  EXPECT_EQ(numbers(made.review), std::vector<std::string>{"21"});
  EXPECT_FALSE(made.scene);
  EXPECT_EQ(made.confirmed[0], (library::AutoLink{"12", "12", 90, true}));
  EXPECT_EQ(vision::decision(confirmed, confirmed).status, "CONFIRMED");
  EXPECT_EQ(vision::decision({}, {}).status, "UNKNOWN");
}

// agreement confirms numbers present in both readings whatever their confidences, so 0.9 against
// 0.1 still confirms 12, and reviews numbers seen only once. An empty second reading sends all of
// the first to review. A crowd as the second reading confirms nothing and reviews the first
// reading's numbers.
TEST(Agreement, NumbersReadTwiceAreConfirmedTheRestReviewed) {
  struct Case {
    Reading first, second;
    std::string status;
    std::vector<std::string> confirmed, review;
  };
  const Case cases[] = {
      {reading_of({{"12", 0.9f}}), reading_of({{"12", 0.1f}}), "CONFIRMED", {"12"}, {}},
      {reading_of({{"12", 0.9f}}), reading_of({{"12", 1}, {"21", 1}}), "REVIEW_REQUIRED", {"12"}, {"21"}},
      {reading_of({{"12", 0.9f}}), reading_of({}), "REVIEW_REQUIRED", {}, {"12"}},
      {reading_of({{"12", 0.9f}, {"5", 1}}),
       reading_of({{"46", 1}, {"46", 1}, {"46", 1}}),
       "REVIEW_REQUIRED",
       {},
       {"12", "5"}},
      {reading_of({{"7", 0.9f}, {"33", 1}, {"5", 1}}),
       reading_of({{"33", 1}, {"5", 1}}),
       "REVIEW_REQUIRED",
       {"33", "5"},
       {"7"}},
      {reading_of({{"9", 0.9f}, {"100", 1}}),
       reading_of({{"9", 1}, {"1", 1}, {"100", 1}}),
       "REVIEW_REQUIRED",
       {"9", "100"},
       {"1"}},
      {reading_of({{"9", 0.9f}}), reading_of({{"10", 1}, {"9", 1}, {"2", 1}}), "REVIEW_REQUIRED", {"9"}, {"10", "2"}},
  };
  for (const auto& c : cases) {
    auto made = vision::agreement(c.first, c.second);
    EXPECT_EQ(made.status, c.status) << testing::PrintToString(c.second.names());
    EXPECT_EQ(numbers(made.confirmed), c.confirmed);
    EXPECT_EQ(numbers(made.review), c.review);
  }
}

// The body is fixed byte for byte: keys in sorted order, an empty model name, streaming with one
// top log-probability per token, temperature 0, a 48-token cap, and the JPEG bytes as base64
// inside a data URL next to the prompt text.
TEST(RequestBody, ByteForByte) {
  std::vector<std::uint8_t> jpeg{0x00, 0x01, 0x02, 0xff};
  EXPECT_EQ(vision::request_body("", "Which numbers?", jpeg),
            R"({"logprobs":true,"max_tokens":48,"messages":[{"content":[{"text":"Which numbers?","type":"text"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,AAEC/w=="},"type":"image_url"}],"role":"user"}],)"
            R"("model":"","stream":true,"temperature":0,"top_logprobs":1})");
}

// Four prompts cover every discipline listed. Moto has its own. Kart, auto, rally and motocross
// share the vehicle prompt. Gymnastics, running, cycling, triathlon and other share the athlete
// prompt. Aviation asks for registrations as well as numbers.
TEST(Prompts, OnePerDisciplineGroup) {
  const std::string moto(vision::prompt_for(Discipline::Moto));
  const std::string vehicles(vision::prompt_for(Discipline::Kart));
  const std::string athletes(vision::prompt_for(Discipline::Gymnastics));
  const std::string aviation(vision::prompt_for(Discipline::Aviation));
  EXPECT_TRUE(moto.starts_with("This is a motorsport photo. Which race numbers are painted on the motorcycles"));
  EXPECT_TRUE(moto.ends_with(
      "engine sizes. Answer only with the numbers you can actually read, separated by commas, or NONE."));
  for (auto d : {Discipline::Auto, Discipline::Rally, Discipline::Motocross})
    EXPECT_EQ(vision::prompt_for(d), vehicles);
  EXPECT_NE(vehicles.find("(front plate, side panel, door, bonnet, bib)"), std::string::npos);
  for (auto d : {Discipline::Running, Discipline::Cycling, Discipline::Triathlon, Discipline::Other})
    EXPECT_EQ(vision::prompt_for(d), athletes);
  EXPECT_NE(athletes.find("the back of a leotard)? Ignore event names, years, distances"), std::string::npos);
  EXPECT_TRUE(aviation.starts_with("This is an aviation photo. Which aircraft registrations or air-race numbers"));
  EXPECT_TRUE(aviation.ends_with("registrations or numbers you can actually read, separated by commas, or NONE."));
}

// devices_in reads only lines after an Available devices header, with or without a count or a CRLF
// ending. Each line yields the text between its colon and any following parenthesis. Lines without
// a colon, with an empty name, or for the CPU and BLAS entries are left out, as is everything when
// no header appears.
TEST(DevicesIn, ListingsAndTheirLines) {
  struct Case {
    std::string listing;
    std::vector<std::string> devices;
  };
  const Case cases[] = {
      {"Available devices:\n  Metal: Apple M2 (16384 MiB, 12000 MiB free)\n  BLAS: Accelerate (1 MiB)\n", {"Apple M2"}},
      {"  Metal: Apple M2 (16384 MiB)\n", {}},
      {"load: backend: x\nAvailable devices:\r\n  Vulkan0: Radeon 780M\n  CPU: Ryzen (x)\n  Vulkan1:  ( odd\n",
       {"Radeon 780M"}},
      {"Available devices (2):\nCUDA0: NVIDIA RTX 4070 (12282 MiB, 11000 MiB free)\nno separator here\nCUDA1: A100\n",
       {"NVIDIA RTX 4070", "A100"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vision::devices_in(c.listing), c.devices) << c.listing;
}

// Expects a 6000 by 4000 RGB photo whose background is 80 plus x mod 37, 90 plus y mod 29, and 85:
// (36, 28) gives 116, 118, 85, and (37, 29) wraps back to 80, 90, 85. A 1000 by 760 plate of 245,
// 245, 240 covers x 2500 to 3499 and y 1600 to 2359.
TEST(TestPlate, BackgroundPlateAndDarkText) {
  auto photo = vision::test_plate("73");
  ASSERT_EQ(photo.width, 6000u);
  ASSERT_EQ(photo.height, 4000u);
  ASSERT_EQ(photo.channels, 3u);
  // Pixels are rows of 6000 with three bytes each, so the red byte of (x, y) sits at (y * 6000 +
  // x) * 3.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = photo.pixels.data() + (std::size_t(y) * 6000 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(0, 0), (std::array<int, 3>{80, 90, 85}));
  EXPECT_EQ(pixel(36, 28), (std::array<int, 3>{116, 118, 85}));
  EXPECT_EQ(pixel(37, 29), (std::array<int, 3>{80, 90, 85}));
  EXPECT_EQ(pixel(2499, 1599), (std::array<int, 3>{100, 94, 85}));
  EXPECT_EQ(pixel(2500, 1600), (std::array<int, 3>{245, 245, 240}));
  EXPECT_EQ(pixel(3499, 2359), (std::array<int, 3>{245, 245, 240}));
  EXPECT_EQ(pixel(3500, 2360), (std::array<int, 3>{80 + 3500 % 37, 90 + 2360 % 29, 85}));

  // The ink lies inside the text mask's place, centred on the plate, full ink at 20.
  auto mask = gallery::text_mask("73", 620);
  // The mask is centred on the 1000 by 760 plate, with its corner rounded down by integer halving.
  std::uint32_t left = 2500 + (1000 - mask.width) / 2, top = 1600 + (760 - mask.height) / 2;
  std::size_t full = 0;
  for (std::uint32_t y = 1600; y < 2360; ++y) {
    for (std::uint32_t x = 2500; x < 3500; ++x) {
      auto p = pixel(x, y);
      bool inside = x >= left && x < left + mask.width && y >= top && y < top + mask.height;
      std::uint8_t m = inside ? mask.bytes[std::size_t(y - top) * mask.width + (x - left)] : 0;
      // The mask byte weights a blend between plate 245 and ink 20, truncated. A byte of 0 keeps
      // 245, 255 gives 20, and 128 gives int(245 * 127/255 + 20 * 128/255) = 132.
      int expected = static_cast<int>(245.0f * (1.0f - m / 255.0f) + 20.0f * (m / 255.0f));
      ASSERT_EQ(p[0], expected) << x << "," << y;
      // Counts pixels whose red truncates to 20; bytes of 254 and 255 both land there.
      full += p[0] == 20;
    }
  }
  // More than 10000 such pixels means the text is solidly inked, not only soft edges; a different
  // text must change the pixels.
  EXPECT_GT(full, 10000u);
  EXPECT_NE(vision::test_plate("46").pixels, photo.pixels);
}

}  // namespace
