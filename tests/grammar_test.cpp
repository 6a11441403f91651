/*
 * Table-driven checks of three text rules from grammar: grouping_key, shape and normalize_token.
 * Each test walks an array of input and expected result and names the failing input and its flag
 * in the message.
 */
#include "grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyCase {
  std::string text;
  bool collapse;
  std::string key;
};

// Only text made wholly of ASCII digits loses its leading zeros, and only with collapse set; "000"
// keeps one "0". A space, sign, letter or non-ASCII digit anywhere leaves the text as given.
TEST(Grammar, GroupingKey) {
  const KeyCase cases[] = {
      {"007", true, "7"},      {"000", true, "0"},    {"0", true, "0"},         {"00012", true, "12"},
      {"12", true, "12"},      {"100", true, "100"},  {"0012A", true, "0012A"}, {"0A7", true, "0A7"},
      {"", true, ""},          {" 07", true, " 07"},  {"07 ", true, "07 "},     {"-07", true, "-07"},
      {"007", false, "007"},   {"000", false, "000"}, {"0A7", false, "0A7"},    {"", false, ""},
      {" 12a", false, " 12a"}, {"a07", true, "a07"},  {"٠٧", true, "٠٧"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grammar::grouping_key(c.text, c.collapse), c.key) << '"' << c.text << "\" collapse " << c.collapse;
}

struct ShapeCase {
  std::string token;
  unsigned max_digits;
  bool accepted;
};

// Accepted tokens are 1 to max_digits ASCII digits with at most one uppercase letter, placed
// either first or last. So "12345" fails at 4 but passes at 5. Lowercase letters, spaces, dashes,
// two letters or no digits are refused.
TEST(Grammar, Shape) {
  const ShapeCase cases[] = {
      {"1", 4, true},      {"1234", 4, true},    {"A1234", 4, true},   {"1234A", 4, true},   {"A1", 4, true},
      {"1Z", 4, true},     {"0", 4, true},       {"12345", 5, true},   {"A12345", 5, true},  {"12345Z", 5, true},
      {"12345", 4, false}, {"A12345", 4, false}, {"12345A", 4, false}, {"123456", 5, false}, {"AB12", 4, false},
      {"12AB", 4, false},  {"12A3", 4, false},   {"A12B", 4, false},   {"A", 4, false},      {"", 4, false},
      {"ABCD", 5, false},  {"a12", 4, false},    {"12a", 4, false},    {" 12", 4, false},    {"1-2", 4, false},
      {"12 ", 4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grammar::shape(c.token, c.max_digits), c.accepted) << '"' << c.token << "\" max " << c.max_digits;
}

// Output is the input's ASCII letters, uppercased, and its ASCII digits in order. Dashes, '#',
// whitespace and every non-ASCII byte are dropped, so an all-punctuation input yields "".
TEST(Grammar, NormalizeToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"12-a", "12A"},
      {"#46", "46"},
      {"I-ABCD", "IABCD"},
      {"ab-12 \xC3\xA7", "AB12"},
      {" 0-12 ", "012"},
      {"", ""},
      {"-#- ", ""},
      {"\xC3\xA9"
       "7\xE2\x80\x83",
       "7"},
      {"zZ09aA", "ZZ09AA"},
      {"1\t2\n3", "123"},
      {"\xFF"
       "5\x80",
       "5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(grammar::normalize_token(in), out) << '"' << in << '"';
}

}  // namespace
