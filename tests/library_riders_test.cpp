// Riders of an event: the entry-list import, names typed on the riders' groups, and the number
// rules built from the riders, on a real library file.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "studio.h"
#include "support/tempdir.h"

namespace {

using recognize::Discipline;
using studio::ImportEntryReport;
using studio::RiderInfo;
using Riders = std::map<std::string, RiderInfo>;

// Prefix placed before the CSV text to check that it is skipped, once or repeated. An input made
// only of it counts as empty.
const std::string bom = "\xEF\xBB\xBF";

// team and rider_class default to nullopt, meaning nothing is stored. A rider without a name uses
// the empty string instead.
RiderInfo rider(std::string name, std::optional<std::string> team = std::nullopt,
                std::optional<std::string> rider_class = std::nullopt) {
  return RiderInfo{.name = std::move(name), .team = std::move(team), .rider_class = std::move(rider_class)};
}

ImportEntryReport report(std::uint64_t added, std::uint64_t updated, std::uint64_t skipped,
                         std::vector<std::string> problems = {}) {
  return ImportEntryReport{.added = added, .updated = updated, .skipped = skipped, .problems = std::move(problems)};
}

// dir_ is declared before lib_, so lib_ is destroyed first: the library closes before the
// temporary directory goes. lib_ is optional because Library is only obtained from open() in
// SetUp.
class Riders_ : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
    event_ = new_event(Discipline::Moto, false);
  }

  library::Library& lib() { return *lib_; }

  // On failure it returns an empty id, so later calls on that event fail visibly instead of
  // reusing another event.
  std::string new_event(Discipline discipline, bool collapse) {
    auto made = lib().create_event("Gara", std::nullopt, std::nullopt, collapse, discipline);
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : std::string();
  }

  // An empty event means the fixture's event. A failed import is recorded and gives an all-zero
  // report, so the comparison that follows also fails.
  ImportEntryReport import(const std::string& csv, const std::string& event = {}) {
    auto imported = lib().import_entry_list(event.empty() ? event_ : event, csv);
    EXPECT_TRUE(imported) << imported.error().display() << "\n" << csv;
    return imported ? *imported : ImportEntryReport{};
  }

  // Returns the refusal sentence. "(imported)" makes an unexpected success show up in the
  // comparison with the expected text.
  std::string refusal(const std::string& csv) {
    auto imported = lib().import_entry_list(event_, csv);
    if (imported) return "(imported)";
    EXPECT_EQ(imported.error().kind(), error::Kind::Message);
    return imported.error().text();
  }

  Riders riders(const std::string& event = {}) {
    auto found = lib().rider_info(event.empty() ? event_ : event);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : Riders{};
  }

  void name(const std::string& key, const std::string& text) {
    auto named = lib().set_rider_name(event_, key, text);
    ASSERT_TRUE(named) << named.error().display();
  }

  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
  std::string event_;
};

TEST_F(Riders_, ByteOrderMarkAndSemicolonsGiveNumberNameAndTeam) {
  // With semicolons as separators, the comma in "Blu, Rossi" stays inside the team. The empty team
  // cell of 12 stores no team, not an empty one, and CRLF line ends are accepted.
  EXPECT_EQ(import(bom + "Pettorale;Nome;Squadra\r\n46;Vovid;Blu, Rossi\r\n12;Bianchi;\r\n"), report(2, 0, 0));
  EXPECT_EQ(riders(), (Riders{{"12", rider("Bianchi")}, {"46", rider("Vovid", "Blu, Rossi")}}));
}

TEST_F(Riders_, SeveralByteOrderMarksAndNoFinalLineFeed) {
  // Two prefixes and a last row without a line feed still give one rider, read with comma
  // separators.
  EXPECT_EQ(import(bom + bom + "numero,nome\n7,Rossi"), report(1, 0, 0));
  EXPECT_EQ(riders(), (Riders{{"7", rider("Rossi")}}));
}

TEST_F(Riders_, HeaderWordsAreTrimmedAndLowerCasedByUnicodeRules) {
  struct Case {
    std::string csv;
    Riders stored;
  };
  // Each header cell is matched after trimming and Unicode lower-casing: " NUMERO " becomes the
  // number column and "SOCIETÀ" the team. Cells such as x, y or a second number header are
  // ignored.
  const Case cases[] = {
      {"#,Categoria\n5,Open\n", {{"5", rider("", std::nullopt, "Open")}}},
      {"No.;Name\n5;A\n", {{"5", rider("A")}}},
      {" NUMERO ;SOCIETÀ\n5;Moto Club\n", {{"5", rider("", "Moto Club")}}},
      {"Bib,Athlete,Club,Class\n5,A,B,C\n", {{"5", rider("A", "B", "C")}}},
      {"Startnummer;Driver\n5;A\n", {{"5", rider("A")}}},
      // The first matching cell from the left is the column; later ones are ignored.
      {"Nome,Dossard,Name,N\n A ,5,B,6\n", {{"5", rider("A")}}},
      {"x,Nr,y,Pilota\n1,5,2,A\n", {{"5", rider("A")}}},
  };
  for (const auto& c : cases) {
    // A fresh event per case keeps riders of earlier cases out of the comparison.
    auto event = new_event(Discipline::Moto, false);
    auto imported = lib().import_entry_list(event, c.csv);
    ASSERT_TRUE(imported) << imported.error().display() << "\n" << c.csv;
    EXPECT_EQ(riders(event), c.stored) << c.csv;
  }
}

TEST_F(Riders_, RefusedFilesWriteNothing) {
  const std::string no_number = "Manca la colonna del numero (numero, pettorale, number, bib, #).";
  const std::string no_values = "Servono nome, squadra o classe oltre al numero.";
  // "N." and "Nr." are not number headers here, although "Nr" and "No." are in the test above. A
  // blank header line finds no column. A number column alone, or with only another number header
  // and an unknown column, has no values to store.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Il file è vuoto."},
      {bom, "Il file è vuoto."},
      {bom + bom, "Il file è vuoto."},
      {"N.;Name\n46;Vovid\n", no_number},
      {"Nr.,Name\n46,Vovid\n", no_number},
      {"Nome,Squadra\n46,Vovid\n", no_number},
      {"\n46;Vovid\n", no_number},
      {"Numero\n46\n", no_values},
      {"Numero;Pettorale;Note\n46;46;x\n", no_values},
  };
  for (const auto& [csv, sentence] : cases) EXPECT_EQ(refusal(csv), sentence) << csv;
  EXPECT_EQ(riders(), Riders{});
}

TEST_F(Riders_, LaterImportsMergeWithoutErasing) {
  // The duplicate row counts as skipped because the first row's write is already visible to it.
  EXPECT_EQ(import("numero;nome\n46;Vovid\n46;Vovid\n"), report(1, 0, 1)) << "the second row sees what the first wrote";
  EXPECT_EQ(import("numero;nome\n46;Vovid\n"), report(0, 0, 1));
  // A different name for a stored number counts as an update.
  EXPECT_EQ(import("numero;nome\n46;Bianchi\n"), report(0, 1, 0));
  EXPECT_EQ(import("numero;nome;squadra\n46;;\n"), report(0, 0, 1)) << "blank cells keep what is stored";
  EXPECT_EQ(riders(), (Riders{{"46", rider("Bianchi")}}));

  // A column missing from the file leaves that field unchanged, while a changed class counts as an
  // update: MX1 becomes MX2 with name and team kept.
  EXPECT_EQ(import("numero;squadra;classe\n46;Blu;MX1\n"), report(0, 1, 0)) << "a team where none was stored";
  EXPECT_EQ(import("numero;nome\n46;Bianchi\n"), report(0, 0, 1)) << "no team column keeps the team";
  EXPECT_EQ(import("numero;classe\n46;MX2\n"), report(0, 1, 0));
  EXPECT_EQ(riders(), (Riders{{"46", rider("Bianchi", "Blu", "MX2")}}));
}

TEST_F(Riders_, ANewRiderWithoutNameGetsTheEmptyName) {
  // The first row adds 9 with an empty name. The identical second row and the third, with a blank
  // team, are both skipped, keeping Blu.
  EXPECT_EQ(import("numero;squadra\n9;Blu\n9;Blu\n9; \n"), report(1, 0, 2));
  EXPECT_EQ(riders(), (Riders{{"9", rider("", "Blu")}}));
}

TEST_F(Riders_, UnusableNumbersAreSkippedAndReportedWithTheirFileRow) {
  // Rows are counted as file lines, with the header as row 1. Blank rows shift the count but are
  // neither problems nor skipped. The quoted cell spanning two lines is one record, reported at
  // its first line with its line feed. Values are shown trimmed, and a missing cell is shown
  // empty: five problems, five skipped.
  const std::string csv =
      "nome;numero\n"
      "Vovid;12345\n"  // row 2: five digits in a moto event
      "\n"             // row 3: blank, passed over
      " ;  \n"         // row 4: blank cells, passed over
      "Rossi;  #?!  \n"
      "Bianchi;12\n"
      "Verdi;\"7\n8888\"\n"  // one record over two lines: row 7
      "Neri;ABC\n"
      "Zed\n";  // row 9: no number cell at all
  EXPECT_EQ(import(csv), report(1, 0, 5,
                                {"riga 2: numero non valido «12345»", "riga 5: numero non valido «#?!»",
                                 "riga 7: numero non valido «7\n8888»", "riga 8: numero non valido «ABC»",
                                 "riga 9: numero non valido «»"}));
  EXPECT_EQ(riders(), (Riders{{"12", rider("Bianchi")}}));
}

TEST_F(Riders_, TheDisciplineDecidesWhichNumbersAreUsable) {
  struct Case {
    Discipline discipline;
    std::string number;
    bool usable;
  };
  const Case cases[] = {
      {Discipline::Moto, "1234", true},       {Discipline::Moto, "12345", false},
      {Discipline::Rally, "A123", true},      {Discipline::Running, "12345", true},
      {Discipline::Running, "123456", false}, {Discipline::Cycling, "12-a", true},
      {Discipline::Aviation, "I-ABCD", true}, {Discipline::Aviation, "ABC", false},
      {Discipline::Aviation, "N1", true},     {Discipline::Aviation, "D12345678", false},
  };
  for (const auto& c : cases) {
    auto event = new_event(c.discipline, false);
    auto imported = import("numero,nome\n" + c.number + ",A\n", event);
    // A usable number adds one rider with no problem. An unusable one adds nothing and reports
    // exactly one problem.
    EXPECT_EQ(imported.added, c.usable ? 1u : 0u) << c.number << " in " << c.discipline.as_str();
    EXPECT_EQ(imported.problems.size(), c.usable ? 0u : 1u) << c.number << " in " << c.discipline.as_str();
  }
}

TEST_F(Riders_, NumbersAreStoredByGroupingKey) {
  auto collapsing = new_event(Discipline::Moto, true);
  // With collapsing, 007 adds key 7, and 7 with the same name is skipped. 07 with a new name
  // updates that rider. 12-a is stored under key 12A.
  EXPECT_EQ(import("numero;nome\n007;Vovid\n7;Vovid\n07;Rossi\n12-a;Neri\n", collapsing), report(2, 1, 1));
  EXPECT_EQ(riders(collapsing), (Riders{{"12A", rider("Neri")}, {"7", rider("Rossi")}}));

  EXPECT_EQ(import("numero;nome\n007;Vovid\n7;Rossi\n"), report(2, 0, 0)) << "without collapsing they differ";
  EXPECT_EQ(riders(), (Riders{{"007", rider("Vovid")}, {"7", rider("Rossi")}}));
}

TEST_F(Riders_, CellsAreTrimmedAndCutTo120Characters) {
  const std::string long_name(130, 'x');
  // Spaces and the tab are trimmed, and the 130-character team is cut to 120.
  EXPECT_EQ(import("numero;nome;squadra\n 46 ;  Vovid\t;" + long_name + "\n"), report(1, 0, 0));
  EXPECT_EQ(riders(), (Riders{{"46", rider("Vovid", std::string(120, 'x'))}}));
}

TEST_F(Riders_, UnknownEventIsRefusedBeforeReadingTheFile) {
  // An empty file would otherwise be refused as empty. EventNotFound shows the event is checked
  // first.
  auto imported = lib().import_entry_list("no-such-event", "");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().kind(), error::Kind::EventNotFound);
}

TEST_F(Riders_, ADatabaseFailureRollsBackEveryRowOfTheFile) {
  import("numero;nome\n1;Before\n");
  // The trigger aborts only the insert of key 3, the third data row. The update of 1 and the
  // insert of 2 made before it must both be rolled back, so 1 keeps "Before" and 2 is absent.
  ASSERT_TRUE(
      lib().conn().exec("CREATE TRIGGER refuse_rider BEFORE INSERT ON riders WHEN NEW.grouping_key = '3' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto imported = lib().import_entry_list(event_, "numero;nome\n1;After\n2;Due\n3;Tre\n4;Quattro\n");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().kind(), error::Kind::Sqlite);
  EXPECT_EQ(riders(), (Riders{{"1", rider("Before")}}));

  // The connection is usable again: nothing is left of the failed transaction.
  ASSERT_TRUE(lib().conn().exec("DROP TRIGGER refuse_rider"));
  // Adding 3 now succeeds with one rider added, which shows no transaction was left open on the
  // connection.
  EXPECT_EQ(import("numero;nome\n3;Tre\n"), report(1, 0, 0));
}

// The import reads each rider before writing it: begun as a deferred transaction, its read
// snapshot would be stale once another writer commits, and the first write would fail at once.
TEST_F(Riders_, ImportWaitsForAnotherWriterInsteadOfFailing) {
  // A second Library on the same file holds the write lock with an uncommitted rider 5. Its
  // transaction is moved into a thread that commits after 300 ms while the import runs.
  auto other = library::Library::open(dir_ / "library.sqlite");
  ASSERT_TRUE(other);
  auto writing = other->conn().begin_write();
  ASSERT_TRUE(writing);
  ASSERT_TRUE(
      other->conn().execute("INSERT INTO riders (event_id, grouping_key, name) VALUES (?1, '5', 'Other')", event_));
  std::thread committer([txn = std::move(*writing)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(txn.commit());
  });
  auto imported = lib().import_entry_list(event_, "numero;nome\n5;A\n6;B\n");
  // The thread is joined before the checks so the commit has surely finished.
  committer.join();
  ASSERT_TRUE(imported) << imported.error().display();
  // The import waited for the commit and saw rider 5 as stored: 5 is updated and 6 added.
  EXPECT_EQ(*imported, report(1, 1, 0));
  EXPECT_EQ(riders(), (Riders{{"5", rider("A")}, {"6", rider("B")}}));
}

TEST_F(Riders_, RulesCarryTheRidersKeysAsStored) {
  auto collapsing = new_event(Discipline::Running, true);
  import("numero;nome\n2024;A\n007;B\n", collapsing);
  // In a collapsing running event, 007 was stored as 7 and 2024 was kept as written. The rules
  // carry those keys together with the discipline and the collapse flag.
  auto rules = lib().event_rules(collapsing);
  ASSERT_TRUE(rules) << rules.error().display();
  EXPECT_EQ(rules->riders, (std::set<std::string>{"2024", "7"}));
  EXPECT_EQ(rules->discipline, Discipline::Running);
  EXPECT_TRUE(rules->collapse_leading_zeros);
  EXPECT_TRUE(rules->accepts_read("2024")) << "a year on the entry list is a number";
}

TEST_F(Riders_, NamingTrimsCutsAndKeepsTeamAndClass) {
  // Naming an unknown number creates the rider with the trimmed name. A second name cut to 120
  // characters replaces it.
  name("46", "  Vovid  ");
  EXPECT_EQ(riders(), (Riders{{"46", rider("Vovid")}}));
  name("46", std::string(130, 'y'));
  EXPECT_EQ(riders(), (Riders{{"46", rider(std::string(120, 'y'))}}));

  import("numero;squadra;classe\n12;Blu;MX1\n");
  // Naming a rider created by an import changes only the name: team and class stay.
  name("12", "Rossi");
  EXPECT_EQ(riders()["12"], rider("Rossi", "Blu", "MX1"));
}

TEST_F(Riders_, ClearingANameRemovesOnlyARiderKnownByNameAlone) {
  name("46", "Vovid");
  import("numero;nome;squadra\n12;Rossi;Blu\n");
  // A whitespace-only name clears like an empty one. 46 had only a name, so it is removed, while
  // 12 keeps its team with an empty name.
  name("46", " \t ");
  name("12", "");
  name("99", "");  // nobody: nothing happens
  EXPECT_EQ(riders(), (Riders{{"12", rider("", "Blu")}}));
}

TEST_F(Riders_, NamingARiderOfAnUnknownEventFails) {
  // An unknown event fails with the Sqlite kind, not EventNotFound, and leaves no rider behind.
  auto named = lib().set_rider_name("no-such-event", "46", "Vovid");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), error::Kind::Sqlite);
  EXPECT_EQ(riders("no-such-event"), Riders{});
}

}  // namespace
