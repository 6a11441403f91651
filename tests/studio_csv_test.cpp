// The entry list's CSV reader and cell cleaner.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

// One table row: a label printed on failure, the input text, and the records parse_csv must
// return, each record a vector of cells.
struct CsvCase {
  const char* what;
  std::string text;
  Records records;
};

// The cases expect the separator to come from counting semicolons against commas in the first line
// only, quoted ones included, with a tie going to commas; empty text gives no record, yet each
// blank line gives a record of one empty cell.
TEST(EntryListCsv, ParsesRecords) {
  const CsvCase cases[] = {
      {"empty text", "", {}},
      {"only a line feed", "\n", {{""}}},
      {"comma separator", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"semicolons outnumber commas",
       "Numero;Nome;Squadra\n12;Rossi, Mario;Blu\n",
       {{"Numero", "Nome", "Squadra"}, {"12", "Rossi, Mario", "Blu"}}},
      {"a tie is read with commas", "a;b,c\n1;2,3", {{"a;b", "c"}, {"1;2", "3"}}},
      {"only the first line decides", "a,b\n1;2;3\n", {{"a", "b"}, {"1;2;3"}}},
      {"quoted separators count in the first line", "\"a;b;c\",d\n", {{"a;b;c,d"}}},
      {"a carriage return before the first line feed is not part of the line",
       "a;b\r\n1;2\r\n",
       {{"a", "b"}, {"1", "2"}}},
      {"no final line feed", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"blank lines are records of one empty cell", "a\n\n\nb\n", {{"a"}, {""}, {""}, {"b"}}},
      {"a blank line with a carriage return", "a\r\n\r\nb", {{"a"}, {""}, {"b"}}},
      {"empty cells are kept, records differ in length", "a,,b,\n1\n", {{"a", "", "b", ""}, {"1"}}},
      {"quoted separator stays in the cell", "n;nome\n1;\"Rossi; Mario\"\n", {{"n", "nome"}, {"1", "Rossi; Mario"}}},
      {"a doubled quote inside quotes is one quote", "a\n\"say \"\"hi\"\"\"\n", {{"a"}, {"say \"hi\""}}},
      {"a quoted line end stays in the cell", "a,b\n\"one\ntwo\",x\n", {{"a", "b"}, {"one\ntwo", "x"}}},
      {"a quoted carriage return is kept", "\"a\r\nb\"", {{"a\r\nb"}}},
      {"text after a closing quote continues the cell", "\"ab\"cd,e", {{"abcd", "e"}}},
      {"a quote in the middle of a cell starts quoting", "ab\"c,d\"e,f", {{"abc,de", "f"}}},
      {"an empty quoted cell", "\"\",x", {{"", "x"}}},
      {"a quote at the very end closes quoting", "a,\"b\"", {{"a", "b"}}},
      {"an unclosed quote runs to the end", "a,\"b\nc,d", {{"a", "b\nc,d"}}},
      {"cells are not trimmed", " a , b \n", {{" a ", " b "}}},
      {"a lone carriage return outside quotes is dropped", "a\rb,c", {{"ab", "c"}}},
      {"multi-byte text passes through unchanged",
       "nome;città\nNiño;Zürich €\n",
       {{"nome", "città"}, {"Niño", "Zürich €"}}},
  };
  // A single loop runs every case, so the streamed label names the one that failed.
  for (const auto& c : cases) EXPECT_EQ(studio::parse_csv(c.text), c.records) << c.what;
}

// Names lose leading and trailing white space, Unicode as well as ASCII; a cell of only white
// space gives no name; inner runs of space stay; a long name is cut to 120 characters counted as
// code points.
TEST(EntryListCsv, CleanName) {
  const std::string long_name(130, 'x');
  // 119 + 3 two-byte characters make 122 characters; the cut to 120 keeps one "è", 121 bytes.
  const std::string accented_long = std::string(119, 'a') + "èèè";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Vovid", "Vovid"},
      {"  Vovid \t", "Vovid"},
      {"\xC2\xA0Vovid\xE2\x80\x83", "Vovid"},  // no-break space and em space are white space too
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xE3\x80\x80", std::nullopt},  // ideographic space alone
      {long_name, std::string(120, 'x')},
      {accented_long, std::string(119, 'a') + "è"},  // cut by characters, never inside one
      {"Team  Rosso", "Team  Rosso"},
  };
  // The cell is printed inside quotes so its leading and trailing white space shows on failure.
  for (const auto& [cell, cleaned] : cases) EXPECT_EQ(studio::clean_name(cell), cleaned) << '"' << cell << '"';
}

}  // namespace
