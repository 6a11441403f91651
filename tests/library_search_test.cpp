// Number groups in the number key order, the cover photo of each number, and the search by number.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grammar.h"
#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

using library::NumberGroup;
using library::SearchHit;
using testsupport::insert_asset;
using testsupport::insert_event;
using testsupport::insert_file;
using testsupport::insert_keyed_number;
using testsupport::insert_thumb;
using Strings = std::vector<std::string>;
using Covers = std::map<std::string, std::string>;

// Collects the display texts in the groups' order, so that a whole sorted list can be checked with
// one EXPECT_EQ.
Strings displays_of(const std::vector<NumberGroup>& groups) {
  Strings texts;
  for (const auto& g : groups) texts.push_back(g.display_number);
  return texts;
}

// ---- the number key order, on its own

std::vector<NumberGroup> groups_of(const Strings& displays) {
  // Each display text is also its own grouping key, with a count of 1, so that only the display
  // texts can decide the sort.
  std::vector<NumberGroup> groups;
  // Designated initialisers name only three fields, so any other fields of NumberGroup take their
  // default values.
  for (const auto& d : displays) groups.push_back({.grouping_key = d, .display_number = d, .count = 1});
  return groups;
}

// Worked from the first case: "07" and "7" both begin with a digit and have the value 7, so their
// bytes decide ('0' < '7'). "12" goes before "12A" because the shorter prefix comes first. "A5"
// and "PIT" come after every text that begins with a digit. Among texts that do not begin with a
// digit, the digit value still counts, so "B2" goes before "A12".
TEST(NumberKeyOrder, SortsByLeadingDigitThenDigitValueThenBytes) {
  struct Case {
    Strings given;
    Strings sorted;
  };
  // In the 64-bit case "18446744073709551615" (the largest uint64) and the overflowing values all
  // rank as the largest value, so their bytes alone give the order "...614", "...615", "...616",
  // "999...".
  std::vector<Case> cases = {
      {{"12", "7", "07", "A5", "12A", "PIT"}, {"07", "7", "12", "12A", "A5", "PIT"}},
      {{"10", "9", "A5", "9B", "ABCD", "010"}, {"9", "9B", "010", "10", "A5", "ABCD"}},
      {{"112", "12", "7A", "10", "2", "7", "1"}, {"1", "2", "7", "7A", "10", "12", "112"}},
      {{"A12", "B2"}, {"B2", "A12"}},
      // An empty text does not begin with a digit and has no digits.
      {{"", "5", "ABC"}, {"5", "", "ABC"}},
      // Past 64 bits the digits count as the largest value, like a text without digits.
      {{"18446744073709551616", "18446744073709551615", "18446744073709551614", "99999999999999999999"},
       {"18446744073709551614", "18446744073709551615", "18446744073709551616", "99999999999999999999"}},
      // Bytes compare unsigned: upper case before lower case, ASCII before UTF-8 sequences.
      {{"7\xC3\x89", "7a", "7Z", "7A"}, {"7A", "7Z", "7a", "7\xC3\x89"}},
      // Only ASCII digits count: an Arabic-Indic three is a letter here.
      {{"\xD9\xA3", "3"}, {"3", "\xD9\xA3"}},
  };
  // Each case is sorted separately, from its own fresh list of groups.
  for (const auto& c : cases) {
    auto groups = groups_of(c.given);
    library::sort_in_number_key_order(groups);
    EXPECT_EQ(displays_of(groups), c.sorted);
  }
}

// The two groups that display "7" come out in their given order even though their grouping keys
// would sort the other way, so the sort is stable.
TEST(NumberKeyOrder, EqualKeysKeepTheGivenOrder) {
  std::vector<NumberGroup> groups = {
      {.grouping_key = "second", .display_number = "7", .count = 1},
      {.grouping_key = "any", .display_number = "1", .count = 1},
      {.grouping_key = "first", .display_number = "7", .count = 2},
  };
  library::sort_in_number_key_order(groups);
  // The size is checked first so that the indexing below cannot read past the end.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].grouping_key, "second");
  EXPECT_EQ(groups[2].grouping_key, "first");
}

// ---- reads of the library

class Search : public ::testing::Test {
 protected:
  // Each test gets a fresh library file in its own temporary directory. A failed ASSERT here ends
  // SetUp, and the test body is then skipped, so lib_ is never dereferenced while empty.
  void SetUp() override {
    auto opened = library::Library::open(dir_ / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
  }

  // Valid only after SetUp has filled lib_.
  library::Library& lib() { return *lib_; }

  // Sets columns such as hidden, sort_order and covers rows directly, to put the library into
  // states the tests need. A failed statement stops the test and prints the statement.
  void sql(const std::string& statement) {
    auto done = lib().conn().exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }

  // Unwraps a Result. A failure is recorded without stopping the test, and a default T is returned
  // so that the comparison that follows also fails visibly.
  template <class T>
  T value(Result<T> result) {
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : T{};
  }

  // A visible photo with a thumbnail and a file, carrying the given confirmed numbers; each key is
  // the display number's grouping key under `collapse`.
  void photo(const std::string& event_id, const std::string& asset_id, const Strings& confirmed,
             bool collapse = false) {
    // The thumbnail and the file both use the asset id, which makes the expected paths
    // predictable, such as "/photos/unplaced.jpg".
    insert_asset(lib(), event_id, asset_id);
    insert_thumb(lib(), asset_id, "/thumbs/" + asset_id + ".jpg");
    insert_file(lib(), asset_id, "/photos/" + asset_id + ".jpg");
    // With collapse, "07" gets the same grouping key as "7"; without it, each text stays its own
    // key.
    for (const auto& number : confirmed)
      insert_keyed_number(lib(), event_id, asset_id, number, grammar::grouping_key(number, collapse), "confirmed");
  }

  // dir_ is declared before lib_, so it is destroyed after lib_. The library is therefore closed
  // before its directory is removed.
  testsupport::TempDir dir_;
  std::optional<library::Library> lib_;
};

// SQLITE_MISMATCH is the failure the listings give when a column holds a value of the wrong type.
void expect_unreadable_row(const error::Error& e) {
  EXPECT_EQ(e.kind(), error::Kind::Sqlite);
  EXPECT_EQ(e.code(), SQLITE_MISMATCH) << e.display();
}

// ---- groups

TEST_F(Search, GroupsCountVisiblePhotosPerKeyAndDisplayTextInNumberKeyOrder) {
  // Expected counts: the key "46" sits on a, b and c, and on the hidden photo, which does not
  // count, so its count is 3. The key "99" appears only on the hidden photo, so it makes no group.
  // "07" and "7" share the key "7" but stay as two groups, ordered by their bytes. The "5" row is
  // under review, and "1" belongs to another event, so neither is listed.
  insert_event(lib(), "e");
  insert_event(lib(), "other");
  for (const char* id : {"a", "b", "c"}) photo("e", id, {"46"});
  photo("e", "hidden", {"46", "99"});
  sql("UPDATE assets SET hidden = 1 WHERE id = 'hidden'");
  photo("e", "zero", {"07"}, true);
  photo("e", "plain", {"7", "PIT"}, true);
  // The three "12" rows differ only in their sixth argument, and all three count, giving 3.
  insert_keyed_number(lib(), "e", "a", "12", "12", "confirmed", "routine");
  insert_keyed_number(lib(), "e", "b", "12", "12", "confirmed", "face");
  insert_keyed_number(lib(), "e", "c", "12", "12", "confirmed", "manual");
  insert_keyed_number(lib(), "e", "c", "5", "5", "review");
  photo("other", "elsewhere", {"1"});

  std::vector<NumberGroup> expected = {
      {.grouping_key = "7", .display_number = "07", .count = 1},
      {.grouping_key = "7", .display_number = "7", .count = 1},
      {.grouping_key = "12", .display_number = "12", .count = 3},
      {.grouping_key = "46", .display_number = "46", .count = 3},
      {.grouping_key = "PIT", .display_number = "PIT", .count = 1},
  };
  EXPECT_EQ(value(lib().confirmed_groups("e")), expected);
  // An event id that does not exist gives an empty list, not an error.
  EXPECT_EQ(value(lib().confirmed_groups("unknown")), std::vector<NumberGroup>{});
}

// ---- covers

TEST_F(Search, CoverIsThePhotoOfOneRiderWithAThumbnail) {
  // "12" appears only on two-riders, so that photo becomes its cover despite carrying two numbers.
  // For "46", alone wins because it carries fewer numbers. "8" has no thumbnail and "9" appears
  // only on a hidden photo, so neither has a cover.
  insert_event(lib(), "e");
  photo("e", "two-riders", {"46", "12"});
  photo("e", "alone", {"46"});
  insert_asset(lib(), "e", "no-thumb");
  insert_keyed_number(lib(), "e", "no-thumb", "8", "8", "confirmed");
  photo("e", "only-hidden", {"9"});
  sql("UPDATE assets SET hidden = 1 WHERE id = 'only-hidden'");

  EXPECT_EQ(value(lib().group_covers("e")), (Covers{{"12", "two-riders"}, {"46", "alone"}}));
  EXPECT_EQ(value(lib().group_covers("unknown")), Covers{});
}

// The covers row survives while its photo is hidden: the ranked photo stands in, and the chosen
// one returns once it is visible again.
TEST_F(Search, ChosenCoverStandsAsideWhileItsPhotoIsHidden) {
  insert_event(lib(), "e");
  photo("e", "chosen", {"46", "12"});
  photo("e", "ranked", {"46"});
  sql("INSERT INTO covers (event_id, grouping_key, asset_id) VALUES ('e', '46', 'chosen')");
  EXPECT_EQ(value(lib().group_covers("e")).at("46"), "chosen");

  sql("UPDATE assets SET hidden = 1 WHERE id = 'chosen'");
  EXPECT_EQ(value(lib().group_covers("e")).at("46"), "ranked");

  sql("UPDATE assets SET hidden = 0 WHERE id = 'chosen'");
  EXPECT_EQ(value(lib().group_covers("e")).at("46"), "chosen");
}

// The cases list the qualities from strongest to weakest, ending with a chosen cover that beats a
// photo worse on every quality.
TEST_F(Search, CoverRankingPrefersEachQualityInItsTurn) {
  struct Case {
    std::string name;
    std::string first_photo;   // SQL on the photo imported first, named x
    std::string second_photo;  // SQL on the photo imported second, named y
    std::string cover;
  };
  // Each case changes one thing that outranks import order, or shows import order deciding.
  std::vector<Case> cases = {
      {"import order", "", "", "x"},
      {"fewer numbers",
       "INSERT INTO asset_numbers VALUES ('n-%', 'x%', 'e%', '12', '12', 'auto_local', "
       "'confirmed', 0, NULL, 'now')",
       "", "y"},
      {"no candidate",
       "INSERT INTO asset_numbers VALUES ('n-%', 'x%', 'e%', '5', '5', 'auto_local', "
       "'review', 0, NULL, 'now')",
       "", "y"},
      {"people before pack", "UPDATE assets SET scene = 'pack' WHERE id = 'x%'",
       "UPDATE assets SET scene = 'people' WHERE id = 'y%'", "y"},
      {"any note before people", "UPDATE assets SET scene = 'people' WHERE id = 'x%'",
       "UPDATE assets SET scene = 'race' WHERE id = 'y%'", "y"},
      {"sharpness measured", "UPDATE assets SET quality_json = '{\"exposure\":1}' WHERE id = 'x%'",
       "UPDATE assets SET quality_json = '{\"sharpness\":0.1}' WHERE id = 'y%'", "y"},
      {"sharper", "UPDATE assets SET quality_json = '{\"sharpness\":0.5}' WHERE id = 'x%'",
       "UPDATE assets SET quality_json = '{\"sharpness\":0.9}' WHERE id = 'y%'", "y"},
      {"placed before unplaced", "", "UPDATE assets SET sort_order = 5 WHERE id = 'y%'", "y"},
      {"lower place", "UPDATE assets SET sort_order = 3 WHERE id = 'x%'",
       "UPDATE assets SET sort_order = 1 WHERE id = 'y%'", "y"},
      {"chosen beats all", "UPDATE assets SET scene = 'pack', quality_json = NULL WHERE id = 'x%'",
       "INSERT INTO covers VALUES ('e%', '46', 'x%')", "x"},
  };
  // Replaces every '%' with the case index, so each case has its own event and assets ("e3", "x3",
  // "y3") inside one shared database.
  auto with_case = [](std::string text, const std::string& n) {
    // The search resumes at the replaced position. That position now holds digits, so no '%' is
    // skipped or replaced twice.
    for (auto at = text.find('%'); at != std::string::npos; at = text.find('%', at)) text.replace(at, 1, n);
    return text;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string n = std::to_string(i);
    insert_event(lib(), "e" + n);
    // x is inserted before y, so when nothing else differs, x wins on import order.
    photo("e" + n, "x" + n, {"46"});
    photo("e" + n, "y" + n, {"46"});
    if (!c.first_photo.empty()) sql(with_case(c.first_photo, n));
    if (!c.second_photo.empty()) sql(with_case(c.second_photo, n));
    EXPECT_EQ(value(lib().group_covers("e" + n)).at("46"), c.cover + n);
  }
}

// ---- search

TEST_F(Search, SearchFindsTheTypedKeyOnVisiblePhotosInDisplayOrder) {
  // Under collapse, "046" and "46" share a key, so the unplaced photo is found as well. The hidden
  // photo, the one without a file and the one with only a review row are left out.
  insert_event(lib(), "e");
  photo("e", "unplaced", {"046"}, true);
  photo("e", "placed-late", {"46"}, true);
  photo("e", "placed-early", {"46", "12"}, true);
  photo("e", "hidden", {"46"}, true);
  photo("e", "seven", {"7"}, true);
  photo("e", "seven-a", {"7A"}, true);
  insert_asset(lib(), "e", "no-file");
  insert_keyed_number(lib(), "e", "no-file", "46", "46", "confirmed");
  insert_asset(lib(), "e", "candidate");
  insert_file(lib(), "candidate", "/photos/candidate.jpg");
  insert_keyed_number(lib(), "e", "candidate", "46", "46", "review");
  // Smallest path by bytes, whatever the file name order.
  insert_file(lib(), "placed-early", "/photos/B-copy.jpg");
  // "/a-raw/late.nef" is the smallest of placed-early's three paths by bytes, so it is the path
  // reported for that hit.
  insert_file(lib(), "placed-early", "/a-raw/late.nef");
  sql("UPDATE assets SET sort_order = 2 WHERE id = 'placed-late'; UPDATE assets SET sort_order = 0 WHERE id = "
      "'placed-early'; UPDATE assets SET hidden = 1 WHERE id = 'hidden'");

  // The hits come in sort_order order (0, then 2), with the photo that has no sort_order last.
  // Each hit shows the display number as stored, such as "046".
  std::vector<SearchHit> found_46 = {
      {.asset_id = "placed-early", .path = "/a-raw/late.nef", .display_number = "46"},
      {.asset_id = "placed-late", .path = "/photos/placed-late.jpg", .display_number = "46"},
      {.asset_id = "unplaced", .path = "/photos/unplaced.jpg", .display_number = "046"},
  };
  // A leading '#', surrounding spaces, extra zeros and hyphens all reduce to the key "46".
  for (const char* typed : {"46", "#46", " 0046 ", "0-0-46"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(value(lib().search_with_collapse("e", typed, true)), found_46);
  }
  // "7a" finds only "7A" and not "7", so letters count in the key and case does not.
  EXPECT_EQ(value(lib().search_with_collapse("e", "7a", true)),
            (std::vector<SearchHit>{{.asset_id = "seven-a", .path = "/photos/seven-a.jpg", .display_number = "7A"}}));
  // Without collapsing, 0046 is a key of its own that no photo carries.
  EXPECT_EQ(value(lib().search_with_collapse("e", "0046", false)), std::vector<SearchHit>{});
  // A blank query, a query of separators only, or a non-ASCII query gives no hits, not an error.
  for (const char* typed : {"", " - ", "\xC3\xA7"})
    EXPECT_EQ(value(lib().search_with_collapse("e", typed, true)), std::vector<SearchHit>{});
  // With search_with_collapse, an unknown event simply matches nothing. Compare search, below,
  // which reports it.
  EXPECT_EQ(value(lib().search_with_collapse("unknown", "46", true)), std::vector<SearchHit>{});
}

TEST_F(Search, SearchFollowsTheEventsOwnCollapseSetting) {
  // The fourth argument sets the event's collapse setting, which search reads for itself.
  auto collapsing = lib().create_event("Collapsing", std::nullopt, std::nullopt, true);
  auto keeping = lib().create_event("Keeping", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(collapsing && keeping);
  photo(*collapsing, "c12", {"12"}, true);
  photo(*keeping, "k12", {"12"}, false);
  photo(*keeping, "k012", {"012"}, false);

  auto hits_of = [&](const std::string& event_id, const char* typed) {
    Strings ids;
    for (const auto& hit : value(lib().search(event_id, typed))) ids.push_back(hit.asset_id);
    return ids;
  };
  // " 0-12 " becomes "12" in the collapsing event, but stays "012" in the keeping event, where it
  // finds k012 and not k12.
  EXPECT_EQ(hits_of(*collapsing, " 0-12 "), (Strings{"c12"}));
  EXPECT_EQ(hits_of(*keeping, " 0-12 "), (Strings{"k012"}));
  EXPECT_EQ(hits_of(*keeping, "12"), (Strings{"k12"}));

  // search looks up the event first, so an unknown id fails with EventNotFound.
  auto unknown = lib().search("unknown", "12");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error::Kind::EventNotFound);
}

// ---- rows that cannot be read

TEST_F(Search, ARowThatCannotBeReadFailsTheWholeListing) {
  // The good photo's rows come first, so a listing that skipped bad rows would still return
  // something. The test requires the failure instead.
  insert_event(lib(), "e");
  photo("e", "good", {"1", "46"});
  photo("e", "bad", {"2", "46"});
  // A BLOB display number of a photo listed after a readable one.
  sql("UPDATE asset_numbers SET display_number = X'3436' WHERE asset_id = 'bad' AND grouping_key = '46'");

  // One unreadable row fails the whole listing, not just that row.
  auto groups = lib().confirmed_groups("e");
  ASSERT_FALSE(groups);
  expect_unreadable_row(groups.error());
  auto hits = lib().search_with_collapse("e", "46", false);
  ASSERT_FALSE(hits);
  expect_unreadable_row(hits.error());

  // A BLOB grouping key on another of bad's rows is what makes group_covers fail.
  sql("UPDATE asset_numbers SET grouping_key = X'32' WHERE asset_id = 'bad' AND display_number = '2'");
  auto covers = lib().group_covers("e");
  ASSERT_FALSE(covers);
  expect_unreadable_row(covers.error());
}

}  // namespace
