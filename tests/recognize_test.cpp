/*
 * Fixes the discipline vocabulary and the EventRules checks that decide which text counts as a
 * race number. The discipline table ties each enumerator to its position, lowercase name, digit
 * limit and policy string, and parse must round-trip each name. The rules helper builds EventRules
 * from a discipline, a set of entry-list grouping keys and the leading-zero collapse flag. Three
 * entry points are exercised on those rules: accepts_read judges an already normalised read,
 * read_number normalises raw engine text and judges it, and manual_number checks typed text,
 * returning display text and key or an InvalidNumber error.
 */
#include "recognize.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace {

using recognize::Discipline;
using recognize::EventRules;

// ---- Disciplines ------------------------------------------------------------

struct DisciplineRow {
  Discipline discipline;
  std::string name;
  unsigned max_digits;  // 0: aviation has no digit limit
  std::string policy;
};

// Rows must stay in enumerator order, since the table test checks each value against its row index
// and the row count against Discipline::count. max_digits is 4 for the first five rows and 5 for
// the next five, and aviation's 0 means no digit limit.
const DisciplineRow discipline_table[] = {
    {Discipline::Moto, "moto", 4, "motorcycle-v1-2026-10-22"},
    {Discipline::Auto, "auto", 4, "auto-v1-2026-11-12"},
    {Discipline::Kart, "kart", 4, "kart-v1-2026-11-12"},
    {Discipline::Rally, "rally", 4, "rally-v1-2026-11-12"},
    {Discipline::Motocross, "motocross", 4, "motocross-v1-2026-11-12"},
    {Discipline::Running, "running", 5, "running-v1-2026-11-12"},
    {Discipline::Cycling, "cycling", 5, "cycling-v1-2026-11-12"},
    {Discipline::Triathlon, "triathlon", 5, "triathlon-v1-2026-11-12"},
    {Discipline::Gymnastics, "gymnastics", 5, "gymnastics-v1-2026-11-12"},
    {Discipline::Other, "other", 5, "other-v1-2026-11-12"},
    {Discipline::Aviation, "aviation", 0, "aviation-v1-2026-11-12"},
};

// For each row, checks the value, name, digit limit and policy, and that parse returns the row's
// discipline from its exact name.
TEST(Discipline, TableOfNamesLimitsAndPolicies) {
  int value = 0;
  for (const auto& row : discipline_table) {
    // value is post-incremented, so after the loop it holds the number of rows, which is then
    // compared with count.
    EXPECT_EQ(static_cast<int>(row.discipline.value()), value++) << row.name;
    EXPECT_EQ(row.discipline.as_str(), row.name);
    EXPECT_EQ(row.discipline.max_digits(), row.max_digits) << row.name;
    EXPECT_EQ(recognize::policy_version(row.discipline), row.policy);
    EXPECT_EQ(Discipline::parse(row.name), row.discipline) << row.name;
  }
  EXPECT_EQ(value, Discipline::count);
}

TEST(Discipline, Parse) {
  // Parsing ignores case and trims leading and trailing whitespace, including the non-ASCII spaces
  // in one case. The name itself must match exactly: an inner space, a prefix, quotes or another
  // spelling gives nullopt.
  const std::pair<std::string, std::optional<Discipline>> cases[] = {
      {"MOTO", Discipline::Moto},
      {" Kart ", Discipline::Kart},
      {"Aviation", Discipline::Aviation},
      {"\tother  ", Discipline::Other},
      {" \t other\n", Discipline::Other},
      {"\xC2\xA0running\xE3\x80\x80", Discipline::Running},  // no-break and ideographic spaces
      {"MotoCross", Discipline::Motocross},
      {"motorbike", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"moto cross", std::nullopt},
      {"mot", std::nullopt},
      {"\xEF\xBC\xAD\xEF\xBC\xAF\xEF\xBC\xB4\xEF\xBC\xAF", std::nullopt},  // full-width MOTO
      {"\"moto\"", std::nullopt},
  };
  // The text is printed inside quotes so that stray whitespace shows in a failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(Discipline::parse(text), expected) << '"' << text << '"';
}

// parse_or_moto falls back to Moto for empty or unknown names but still trims like parse, and a
// default-constructed Discipline is Moto as well.
TEST(Discipline, UnknownOrMissingNameIsMoto) {
  EXPECT_EQ(Discipline::parse_or_moto(""), Discipline::Moto);
  EXPECT_EQ(Discipline::parse_or_moto("motorbike"), Discipline::Moto);
  EXPECT_EQ(Discipline::parse_or_moto(" cycling"), Discipline::Cycling);
  EXPECT_EQ(Discipline(), Discipline::Moto);
}

// ---- Event rules: reads -------------------------------------------------------

EventRules rules(Discipline discipline, std::set<std::string> riders = {}, bool collapse = false) {
  // Riders are the grouping keys of the event's entry list, moved into the rules.
  return EventRules{std::move(riders), discipline, collapse};
}

struct ReadCase {
  EventRules rules;
  std::string token;
  bool accepted;
};

// Builds the failure message from the discipline name, the token in quotes, each entry-list key
// followed by a comma, and the collapse flag.
std::string describe(const EventRules& r, std::string_view token) {
  std::string out = std::string(r.discipline.as_str()) + " \"" + std::string(token) + "\" riders {";
  for (const auto& key : r.riders) out += key + ",";
  return out + "} collapse " + (r.collapse_leading_zeros ? "on" : "off");
}

// Without an entry list, 1998 and 2024 fail in every discipline, while 1898 and 2150 pass. In
// Moto, the engine sizes 1000, 1250 and 1300 are refused, while 1150, 125 and 1301 pass.
TEST(EventRules, AcceptsRead) {
  // An entry-list key lifts the year and engine-size refusals only for that exact key. It never
  // lifts the digit limit, so a listed 12345 still fails in Moto.
  const ReadCase cases[] = {
      // Years need the entry list in every discipline.
      {rules(Discipline::Kart), "1998", false},
      {rules(Discipline::Kart), "2024", false},
      {rules(Discipline::Kart), "1898", true},
      {rules(Discipline::Kart), "2150", true},
      {rules(Discipline::Kart, {"2024"}), "2024", true},
      {rules(Discipline::Kart, {"1998"}), "2024", false},
      {rules(Discipline::Running), "2024", false},
      {rules(Discipline::Running, {"2024"}), "2024", true},
      {rules(Discipline::Running), "20245", true},
      // Engine sizes are a moto rule only.
      {rules(Discipline::Moto), "1000", false},
      {rules(Discipline::Moto), "1250", false},
      {rules(Discipline::Moto), "1300", false},
      {rules(Discipline::Moto), "1150", true},
      {rules(Discipline::Moto), "125", true},
      {rules(Discipline::Moto), "1301", true},
      {rules(Discipline::Moto, {"1000"}), "1000", true},
      {rules(Discipline::Auto), "1000", true},
      {rules(Discipline::Motocross), "1250", true},
      {rules(Discipline::Running), "1000", true},
      // Shapes by largest digit count; the entry list never widens them.
      {rules(Discipline::Running), "12345", true},
      {rules(Discipline::Cycling), "A12345", true},
      {rules(Discipline::Moto), "12345", false},
      {rules(Discipline::Moto, {"12345"}), "12345", false},
      {rules(Discipline::Rally), "12A", true},
      {rules(Discipline::Rally), "A12", true},
      {rules(Discipline::Rally), "AB12", false},
      {rules(Discipline::Other), "PIT", false},
      {rules(Discipline::Other), "", false},
      // Entry-list membership is by grouping key, byte for byte.
      {rules(Discipline::Moto, {"a7"}), "2024", false},
      {rules(Discipline::Gymnastics, {"2024 "}), "2024", false},
      // Aviation: years and short marks need the entry list.
      {rules(Discipline::Aviation), "2024", false},
      {rules(Discipline::Aviation, {"2024"}), "2024", true},
      {rules(Discipline::Aviation), "1898", true},
      {rules(Discipline::Aviation), "A12", false},
      {rules(Discipline::Aviation, {"A12"}), "A12", true},
      {rules(Discipline::Aviation), "Z999", false},
      {rules(Discipline::Aviation), "Z9999", true},
      {rules(Discipline::Aviation, {"7"}, true), "A7", false},
      {rules(Discipline::Aviation, {"A07"}, true), "A07", true},
      {rules(Discipline::Aviation), "N7", true},
      {rules(Discipline::Aviation), "N123", true},
      {rules(Discipline::Aviation), "AB12", true},
      // Aviation: any other mark of 1 to 7 letters or digits with a digit or 4 characters.
      {rules(Discipline::Aviation), "IABCD", true},
      {rules(Discipline::Aviation), "7", true},
      {rules(Discipline::Aviation), "ABCD", true},
      {rules(Discipline::Aviation), "ABC", false},
      {rules(Discipline::Aviation), "A", false},
      {rules(Discipline::Aviation), "", false},
      {rules(Discipline::Aviation), "1234567", true},
      {rules(Discipline::Aviation), "ABCDEFG", true},
      {rules(Discipline::Aviation), "ABCDEFGH", false},
      {rules(Discipline::Aviation), "N1234567", false},
      {rules(Discipline::Aviation), "D-ABCD", false},
      {rules(Discipline::Aviation), "abcd", false},
  };
  // In the aviation rows, A12 and Z999 need the entry list, while Z9999, N7, N123 and AB12 pass.
  // With collapse on, a listed 7 does not admit A7, but a listed A07 admits A07.
  for (const auto& c : cases) EXPECT_EQ(c.rules.accepts_read(c.token), c.accepted) << describe(c.rules, c.token);
}

// For every discipline: a single digit passes, an unlisted year fails and a listed one passes.
// Five digits pass only where max_digits is not 4, which includes aviation's 0, and the empty
// string fails.
TEST(EventRules, EveryDisciplineRefusesYearsOutsideTheEntryList) {
  for (const auto& row : discipline_table) {
    EXPECT_TRUE(rules(row.discipline).accepts_read("7")) << row.name;
    EXPECT_FALSE(rules(row.discipline).accepts_read("1999")) << row.name;
    EXPECT_TRUE(rules(row.discipline, {"1999"}).accepts_read("1999")) << row.name;
    EXPECT_EQ(rules(row.discipline).accepts_read("12345"), row.max_digits != 4) << row.name;
    EXPECT_FALSE(rules(row.discipline).accepts_read("")) << row.name;
  }
}

struct RawCase {
  EventRules rules;
  std::string raw;
  // nullopt means read_number must refuse the raw text.
  std::optional<std::string> number;
};

// Raw text loses '#', hyphens, dots and spaces and is uppercased before judging. So "1.150"
// becomes 1150 and passes, "1 250" becomes 1250 and is refused as a Moto engine size, and " 0-12 "
// keeps its leading zero as 012.
TEST(EventRules, ReadNumber) {
  const RawCase cases[] = {
      {rules(Discipline::Moto), "#46", "46"},
      {rules(Discipline::Moto), "12-a", "12A"},
      {rules(Discipline::Moto), " 0-12 ", "012"},
      {rules(Discipline::Moto), "1.150", "1150"},
      {rules(Discipline::Moto), "1 250", std::nullopt},
      {rules(Discipline::Moto), " 2024 ", std::nullopt},
      {rules(Discipline::Moto, {"2024"}), " 2024 ", "2024"},
      {rules(Discipline::Moto), "12345", std::nullopt},
      {rules(Discipline::Moto), "", std::nullopt},
      {rules(Discipline::Moto), "--", std::nullopt},
      {rules(Discipline::Running), "12345", "12345"},
      {rules(Discipline::Running), "1000", "1000"},
      // Letters-only registrations count only when the hyphen was read.
      {rules(Discipline::Aviation), "ABCD", std::nullopt},
      {rules(Discipline::Aviation), "A B C D", std::nullopt},
      {rules(Discipline::Aviation), "D-ABCD", "DABCD"},
      {rules(Discipline::Aviation), "i-abcd", "IABCD"},
      {rules(Discipline::Aviation), "AB-C", std::nullopt},
      {rules(Discipline::Aviation), " n 123", "N123"},
      {rules(Discipline::Aviation), "A12", std::nullopt},
      {rules(Discipline::Aviation), "A-12", std::nullopt},
      {rules(Discipline::Aviation, {"A12"}), "A-12", "A12"},
      {rules(Discipline::Aviation), "-", std::nullopt},
  };
  // For aviation, ABCD passes accepts_read, but read_number refuses it because no hyphen was read,
  // while D-ABCD and i-abcd become DABCD and IABCD. A-12 still needs A12 on the entry list.
  for (const auto& c : cases) EXPECT_EQ(c.rules.read_number(c.raw), c.number) << describe(c.rules, c.raw);
}

// ---- Event rules: typed numbers --------------------------------------------------

struct TypedCase {
  EventRules rules;
  std::string typed;
  // The expected first element of the result: the number as displayed, normalised like a read.
  std::string display;
  // The expected grouping key; in these cases it differs from display only where collapse strips
  // leading zeros.
  std::string key;
};

// Typed numbers skip the year and engine-size refusals that reads face, so 2024, 1998 and 1000 are
// accepted in Moto without an entry list. Aviation's ABCD is accepted without a hyphen.
TEST(EventRules, ManualNumberAccepts) {
  // With collapse on, 007 keys as 7 and 000 keys as 0, keeping one zero, while 007A keeps its
  // zeros. In Cycling, 0-012 displays as 0012 and keys as 12.
  const TypedCase cases[] = {
      {rules(Discipline::Moto), " 12 ", "12", "12"},
      {rules(Discipline::Moto), "12-a", "12A", "12A"},
      {rules(Discipline::Moto), "2024", "2024", "2024"},
      {rules(Discipline::Moto), "1998", "1998", "1998"},
      {rules(Discipline::Moto), "1000", "1000", "1000"},
      {rules(Discipline::Moto), "007", "007", "007"},
      {rules(Discipline::Moto, {}, true), "007", "007", "7"},
      {rules(Discipline::Moto, {}, true), "000", "000", "0"},
      {rules(Discipline::Moto, {}, true), "007A", "007A", "007A"},
      {rules(Discipline::Cycling, {}, true), "0-012", "0012", "12"},
      {rules(Discipline::Running), "12345", "12345", "12345"},
      {rules(Discipline::Aviation), "A12", "A12", "A12"},
      {rules(Discipline::Aviation), "ABCD", "ABCD", "ABCD"},
      {rules(Discipline::Aviation), "d-abcd", "DABCD", "DABCD"},
      {rules(Discipline::Aviation), "7", "7", "7"},
      {rules(Discipline::Aviation), "2024", "2024", "2024"},
      {rules(Discipline::Aviation, {}, true), "007", "007", "7"},
      {rules(Discipline::Aviation), "I-ABCDEF", "IABCDEF", "IABCDEF"},
  };
  for (const auto& c : cases) {
    // The result is either the display and key pair or an error, so it must be checked before
    // result-> is read.
    auto result = c.rules.manual_number(c.typed);
    ASSERT_TRUE(result) << describe(c.rules, c.typed);
    EXPECT_EQ(result->first, c.display) << describe(c.rules, c.typed);
    EXPECT_EQ(result->second, c.key) << describe(c.rules, c.typed);
  }
}

// A refusal carries the text exactly as typed, surrounding spaces included, together with the
// event's discipline. I-ABCDEFG fails because its eight characters exceed aviation's seven.
TEST(EventRules, ManualNumberRefusesWithTheTextAsTyped) {
  const std::pair<EventRules, std::string> cases[] = {
      {rules(Discipline::Moto), "12345"},     {rules(Discipline::Moto), " 12345 "},
      {rules(Discipline::Kart), "AB12"},      {rules(Discipline::Rally), "12A3"},
      {rules(Discipline::Running), "123456"}, {rules(Discipline::Other), ""},
      {rules(Discipline::Other), " - "},      {rules(Discipline::Triathlon), "pit"},
      {rules(Discipline::Aviation), "ABC"},   {rules(Discipline::Aviation), "I-ABCDEFG"},
      {rules(Discipline::Aviation), ""},      {rules(Discipline::Aviation), "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& [r, typed] : cases) {
    auto result = r.manual_number(typed);
    ASSERT_FALSE(result) << describe(r, typed);
    // The whole error must equal the one invalid_number builds from the typed text and the
    // discipline.
    EXPECT_EQ(result.error(), error::Error::invalid_number(typed, r.discipline)) << describe(r, typed);
  }
}

// Eight digits exceed every limit, including the seven characters allowed in aviation, so every
// discipline refuses and names itself in the error.
TEST(EventRules, ManualNumberErrorNamesTheEventDiscipline) {
  for (const auto& row : discipline_table) {
    auto result = rules(row.discipline).manual_number("12345678");
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().kind(), error::Kind::InvalidNumber);
    EXPECT_EQ(result.error().text(), "12345678");
    EXPECT_EQ(result.error().discipline(), row.discipline) << row.name;
  }
}

}  // namespace
