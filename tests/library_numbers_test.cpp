// The number store's per-photo reads, the re-check waiting list, the review queue and the riders.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "library.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::insert_asset;
using testsupport::insert_event;
using testsupport::insert_file;
using testsupport::insert_keyed_number;
using testsupport::insert_number;
using Strings = std::vector<std::string>;
using Reading = std::optional<std::pair<std::string, std::string>>;

// Fixture giving every test a fresh library file inside its own temporary folder. SetUp opens the
// library and parks it in lib_, so test bodies and helpers reach it through lib().
class Numbers : public ::testing::Test {
 protected:
  void SetUp() override {
    // If open fails, the ASSERT makes a fatal failure in SetUp, and gtest then skips the test
    // body. So lib() is never dereferenced while lib_ is still empty.
    auto opened = library::Library::open(db_path());
    ASSERT_TRUE(opened) << opened.error().display();
    lib_.emplace(std::move(*opened));
  }

  // The "lib" subfolder is not made here. The test relies on open creating missing parent folders.
  fs::path db_path() const { return dir_ / "lib" / "library.sqlite"; }
  library::Library& lib() { return *lib_; }

  // exec takes raw SQL text, and several tests pass more than one statement joined by semicolons.
  // An ASSERT inside a helper returns only from the helper, so the calling test goes on after the
  // failure is recorded.
  void sql(const std::string& statement) {
    auto done = lib().conn().exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }

  // Unwraps a Result. On error it records a non-fatal failure and returns a default-constructed T,
  // so the caller's EXPECT_EQ still runs and shows the mismatch against an empty list or an empty
  // optional.
  template <class T>
  T value(Result<T> result) {
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : T{};
  }

  void insert_reading_at(const std::string& asset_id, const std::string& status, const std::string& engine,
                         const std::string& created_at) {
    // The row gets a random 32-hex-digit id, an empty engine_version and policy '1'. Note the
    // binding order: ?2 goes to engine and ?3 goes to status, which is the reverse of the
    // parameter list. created_at is passed in, so a test can make timestamps disagree with
    // insertion order.
    auto done = lib().conn().execute(
        "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at) "
        "VALUES (lower(hex(randomblob(16))), ?1, ?2, '', '1', ?3, ?4)",
        asset_id, engine, status, created_at);
    ASSERT_TRUE(done) << done.error().display();
  }

  void insert_task(const std::string& asset_id, const std::string& state, const std::string& created_at) {
    // Both created_at and updated_at are filled from ?3, so a task's age is exactly the stamp the
    // test passes.
    auto done = lib().conn().execute(
        "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) "
        "VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?3)",
        asset_id, state, created_at);
    ASSERT_TRUE(done) << done.error().display();
  }

  testsupport::TempDir dir_;
  // lib_ is declared after dir_, so it is destroyed first. The library's connection therefore goes
  // away before the temporary folder object does.
  std::optional<library::Library> lib_;
};

// Turns a Result of any T into an optional error. This lets reads with different value types sit
// behind one std::function signature in a case table.
template <class T>
std::optional<error::Error> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A stored value whose type does not match what the read expects must surface as an Sqlite-kind
// error with code SQLITE_MISMATCH.
void expect_unreadable_row(const error::Error& e) {
  EXPECT_EQ(e.kind(), error::Kind::Sqlite);
  EXPECT_EQ(e.code(), SQLITE_MISMATCH) << e.display();
}

// ---- the photo's own numbers

TEST_F(Numbers, PhotoNumbersComeByStateInByteOrderWhateverTheOrigin) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "p");
  insert_asset(lib(), "e", "other");
  // The origins differ on purpose (manual, routine, face, and the helper's default), so the
  // expected order shows that origin plays no part in sorting.
  insert_keyed_number(lib(), "e", "p", "7", "7", "confirmed", "manual");
  insert_keyed_number(lib(), "e", "p", "12", "12", "confirmed", "routine");
  insert_keyed_number(lib(), "e", "p", "112", "112", "confirmed", "face");
  insert_keyed_number(lib(), "e", "p", "7a", "7a", "confirmed");
  insert_keyed_number(lib(), "e", "p", "9", "9", "review");
  insert_keyed_number(lib(), "e", "p", "10", "10", "review");
  insert_number(lib(), "e", "other", "5", "confirmed");
  // The photo is hidden, yet its own numbers are still listed below, so hiding does not filter
  // per-photo reads.
  sql("UPDATE assets SET hidden = 1 WHERE id = 'p'");

  // Byte order of the text, not numeric order. "112" comes before "12" because the second byte '1'
  // is less than '2'. "7" comes before "7a" because a prefix sorts first.
  EXPECT_EQ(value(lib().confirmed_numbers("p")), (Strings{"112", "12", "7", "7a"}));
  // For the same reason, "10" comes before "9", since '1' is less than '9'.
  EXPECT_EQ(value(lib().review_numbers("p")), (Strings{"10", "9"}));
  EXPECT_EQ(value(lib().confirmed_numbers("other")), (Strings{"5"}));
  EXPECT_EQ(value(lib().review_numbers("other")), Strings{});
  // Asking about a photo id that does not exist gives an empty list, not an error.
  EXPECT_EQ(value(lib().confirmed_numbers("unknown")), Strings{});
  EXPECT_EQ(value(lib().review_numbers("unknown")), Strings{});
}

TEST_F(Numbers, LatestReadingIsTheLastRowWrittenNotTheNewestTime) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "p");
  insert_asset(lib(), "e", "never-read");
  // This row has the newer created_at but is written first. The next row is older by its stamp but
  // written second.
  insert_reading_at("p", "CONFIRMED", "tesseract", "2030-01-01T00:00:00Z");
  insert_reading_at("p", "REVIEW_REQUIRED", "cloud", "2020-01-01T00:00:00Z");

  // The REVIEW_REQUIRED row wins even though its created_at is ten years older, so "latest"
  // follows write order and not the stamp. The pair holds status first, then engine.
  EXPECT_EQ(value(lib().latest_recognition("p")), Reading(std::pair("REVIEW_REQUIRED", "cloud")));
  EXPECT_EQ(value(lib().latest_recognition("never-read")), Reading());
  // A photo with no readings and an unknown photo id both give an empty optional rather than an
  // error.
  EXPECT_EQ(value(lib().latest_recognition("unknown")), Reading());
}

// ---- the statement cache of the per-photo reads

TEST_F(Numbers, CachedReadsAnswerEachCallForItsOwnPhoto) {
  insert_event(lib(), "e");
  for (const char* id : {"a", "b", "c"}) insert_asset(lib(), "e", id);
  insert_number(lib(), "e", "a", "1", "confirmed");
  insert_number(lib(), "e", "b", "2", "confirmed");
  insert_number(lib(), "e", "b", "3", "review");
  // Only photo "a" gets a reading, so the latest_recognition call for "b" below must come back
  // empty even though it runs right after "a".
  insert_reading_at("a", "CONFIRMED", "tesseract", "2024-01-01T00:00:00Z");

  // Interleaved so a binding or a half-read result left behind by one call would show in the next.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(value(lib().confirmed_numbers("a")), (Strings{"1"}));
    // "c" has no numbers. Between the calls for "a" and "b", it checks that an empty result leaves
    // nothing behind for the next call to pick up.
    EXPECT_EQ(value(lib().confirmed_numbers("c")), Strings{});
    EXPECT_EQ(value(lib().confirmed_numbers("b")), (Strings{"2"}));
    EXPECT_EQ(value(lib().review_numbers("b")), (Strings{"3"}));
    EXPECT_EQ(value(lib().latest_recognition("a")), Reading(std::pair("CONFIRMED", "tesseract")));
    EXPECT_EQ(value(lib().latest_recognition("b")), Reading());
  }
}

TEST_F(Numbers, CachedReadsRecoverAfterARowThatCannotBeRead) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "good");
  insert_asset(lib(), "e", "bad");
  insert_number(lib(), "e", "good", "4", "confirmed");
  insert_number(lib(), "e", "bad", "1", "confirmed");
  insert_number(lib(), "e", "bad", "2", "review");
  insert_reading_at("bad", "CONFIRMED", "tesseract", "2024-01-01T00:00:00Z");
  // A BLOB sorts after every text, so the listing fails on its second row, after one good row.
  sql("INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, updated_at) "
      "VALUES ('blob1', 'bad', 'e', X'3939', 'k1', 'auto_local', 'confirmed', 'now'), "
      "('blob2', 'bad', 'e', X'3838', 'k2', 'auto_local', 'review', 'now')");
  // Replacing engine with a one-byte BLOB makes the latest_recognition read for "bad" hit a value
  // it cannot take as text.
  sql("UPDATE recognition_results SET engine = X'00' WHERE asset_id = 'bad'");

  // Two rounds are run so that a cached statement left mid-step or still bound after a failure
  // would show up as a wrong result the second time.
  for (int round = 0; round < 2; ++round) {
    auto confirmed = lib().confirmed_numbers("bad");
    ASSERT_FALSE(confirmed);
    expect_unreadable_row(confirmed.error());
    auto review = lib().review_numbers("bad");
    ASSERT_FALSE(review);
    expect_unreadable_row(review.error());
    auto latest = lib().latest_recognition("bad");
    ASSERT_FALSE(latest);
    expect_unreadable_row(latest.error());
    // A read of another photo, straight after three failed reads, must still succeed with its own
    // number.
    EXPECT_EQ(value(lib().confirmed_numbers("good")), (Strings{"4"}));
  }

  // Once the spoiled values are removed, the same reads for "bad" must return its ordinary rows
  // again, so the earlier failures left nothing stuck in the cached statements.
  sql("DELETE FROM asset_numbers WHERE id IN ('blob1', 'blob2')");
  sql("UPDATE recognition_results SET engine = 'cloud' WHERE asset_id = 'bad'");
  EXPECT_EQ(value(lib().confirmed_numbers("bad")), (Strings{"1"}));
  EXPECT_EQ(value(lib().review_numbers("bad")), (Strings{"2"}));
  EXPECT_EQ(value(lib().latest_recognition("bad")), Reading(std::pair("CONFIRMED", "cloud")));
}

TEST_F(Numbers, CachedReadsSeeWhatAnotherConnectionWroteSinceTheLastCall) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "p");
  insert_reading_at("p", "UNKNOWN", "tesseract", "2024-01-01T00:00:00Z");
  insert_number(lib(), "e", "p", "1", "confirmed");
  insert_number(lib(), "e", "p", "2", "confirmed");
  ASSERT_EQ(value(lib().latest_recognition("p")), Reading(std::pair("UNKNOWN", "tesseract")));
  ASSERT_EQ(value(lib().confirmed_numbers("p")), (Strings{"1", "2"}));

  // A second Library on the same file stands in as a separate writer, with its own connection.
  auto job = library::Library::open(db_path());
  ASSERT_TRUE(job) << job.error().display();
  // Inserted with created_at 'now', after the reading seen above. It is the last row written, so
  // it must become the latest reading.
  auto written = job->conn().execute(
      "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, created_at) "
      "VALUES ('r2', 'p', 'cloud', '', '1', 'CONFIRMED', 'now')");
  ASSERT_TRUE(written) << written.error().display();
  // The other connection also removes number "2", which the first library just listed.
  ASSERT_TRUE(job->conn().execute("DELETE FROM asset_numbers WHERE display_number = '2'"));

  // A cached statement left open after its first row would keep the old snapshot.
  EXPECT_EQ(value(lib().latest_recognition("p")), Reading(std::pair("CONFIRMED", "cloud")));
  // The number removed by the other connection must be gone from this list as well.
  EXPECT_EQ(value(lib().confirmed_numbers("p")), (Strings{"1"}));
}

// ---- the online re-check waiting list

TEST_F(Numbers, PendingCloudListsEachUnlockedPhotoOnceByItsOldestOpenTask) {
  insert_event(lib(), "e");
  insert_event(lib(), "other");
  // Tasks are written below so that each photo tests one rule: a mix of open states, only a failed
  // task, a manual lock, only closed states, being hidden, and another event.
  for (const char* id : {"three-tasks", "failed", "locked", "done", "hidden"}) insert_asset(lib(), "e", id);
  insert_asset(lib(), "other", "elsewhere");
  insert_task("three-tasks", "pending_authorization", "2024-01-01T00:00:05Z");
  insert_task("three-tasks", "failed", "2024-01-01T00:00:01Z");
  insert_task("three-tasks", "pending_authorization", "2024-01-01T00:00:09Z");
  insert_task("failed", "failed", "2024-01-01T00:00:03Z");
  insert_task("locked", "pending_authorization", "2024-01-01T00:00:00Z");
  insert_task("done", "done", "2024-01-01T00:00:00Z");
  insert_task("done", "skipped_locked", "2024-01-01T00:00:00Z");
  insert_task("hidden", "pending_authorization", "2024-01-01T00:00:02Z");
  insert_task("elsewhere", "pending_authorization", "2024-01-01T00:00:00Z");
  // The locked photo drops out of the list, while the hidden one stays in.
  sql("UPDATE assets SET manual_lock = 1 WHERE id = 'locked'; UPDATE assets SET hidden = 1 WHERE id = 'hidden'");

  // Order follows each photo's oldest task that is still open. "three-tasks" has its failed task
  // at 00:01, "hidden" has 00:02, and "failed" has 00:03. Failed tasks count as open, but done and
  // skipped_locked tasks do not. Each photo appears once.
  EXPECT_EQ(value(lib().pending_cloud("e")), (Strings{"three-tasks", "hidden", "failed"}));
  // An unknown event gives an empty list.
  EXPECT_EQ(value(lib().pending_cloud("unknown")), Strings{});
}

// ---- the review queue

TEST_F(Numbers, ReviewQueueListsVisiblePhotosWithCandidatesInDisplayOrder) {
  insert_event(lib(), "e");
  for (const char* id : {"unordered", "second", "first", "hidden", "no-candidates", "no-file"})
    insert_asset(lib(), "e", id);
  // Only "first" (0) and "second" (1) get a sort_order. The other photos keep theirs unset.
  sql("UPDATE assets SET sort_order = 1 WHERE id = 'second'; UPDATE assets SET sort_order = 0 WHERE id = 'first';"
      "UPDATE assets SET hidden = 1 WHERE id = 'hidden';"
      "UPDATE assets SET edit_preset = 'vivid' WHERE id = 'first'");
  insert_file(lib(), "unordered", "/photos/u.jpg");
  insert_file(lib(), "second", "/photos/s.jpg");
  // "first" has two files. The expected filename b.jpg belongs to the path that does not sort
  // first, so the choice is not made by path.
  insert_file(lib(), "first", "/z/b.jpg");
  insert_file(lib(), "first", "/a/c.jpg");
  insert_file(lib(), "hidden", "/photos/h.jpg");
  insert_file(lib(), "no-candidates", "/photos/n.jpg");
  insert_number(lib(), "e", "unordered", "5", "review");
  insert_number(lib(), "e", "second", "8", "review");
  insert_number(lib(), "e", "first", "27", "review");
  insert_number(lib(), "e", "first", "21", "review");
  insert_number(lib(), "e", "first", "12", "confirmed");
  insert_number(lib(), "e", "hidden", "3", "review");
  // "no-candidates" has only a confirmed number, so it has nothing to review and must not be
  // listed.
  insert_number(lib(), "e", "no-candidates", "4", "confirmed");
  // "no-file" has a review number but no file row, and it must still be listed.
  insert_number(lib(), "e", "no-file", "6", "review");

  // Numbers with a set sort_order come first, in that order. Photos without one follow. numbers
  // holds confirmed values and candidates holds review values, each in text order. A missing file
  // gives an empty filename, and an unset preset gives nullopt. The hidden photo is left out.
  std::vector<library::ReviewItem> expected = {
      {.id = "first", .filename = "b.jpg", .numbers = {"12"}, .candidates = {"21", "27"}, .edit_preset = "vivid"},
      {.id = "second", .filename = "s.jpg", .numbers = {}, .candidates = {"8"}, .edit_preset = std::nullopt},
      {.id = "unordered", .filename = "u.jpg", .numbers = {}, .candidates = {"5"}, .edit_preset = std::nullopt},
      {.id = "no-file", .filename = "", .numbers = {}, .candidates = {"6"}, .edit_preset = std::nullopt},
  };
  EXPECT_EQ(value(lib().review_queue("e")), expected);
  EXPECT_EQ(value(lib().review_queue("unknown")), std::vector<library::ReviewItem>{});
}

// ---- riders and the event's number rules

TEST_F(Numbers, RiderInfoReadsEveryRiderOfTheEventByKeyWithAbsentTeamAndClass) {
  insert_event(lib(), "e");
  insert_event(lib(), "other");
  // NULL team or class must come back as nullopt, while an empty name stays an empty string. The
  // row under event "other" shares key '7' and must not leak into event "e".
  sql("INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES "
      "('e', '7', 'Vovid', 'Rossi Racing', 'MX2'), ('e', '12', 'Bianchi', NULL, NULL), "
      "('e', 'A5', '', 'Solo team', NULL), ('other', '7', 'Someone', NULL, NULL)");

  // The map is keyed by grouping_key, so its order is text order ("12", "7", "A5") regardless of
  // insertion order.
  std::map<std::string, studio::RiderInfo> expected = {
      {"12", {.name = "Bianchi", .team = std::nullopt, .rider_class = std::nullopt}},
      {"7", {.name = "Vovid", .team = "Rossi Racing", .rider_class = "MX2"}},
      {"A5", {.name = "", .team = "Solo team", .rider_class = std::nullopt}},
  };
  EXPECT_EQ(value(lib().rider_info("e")), expected);
  EXPECT_EQ(value(lib().rider_info("unknown")), (std::map<std::string, studio::RiderInfo>{}));
}

TEST_F(Numbers, EventRulesCarryTheEntryListKeysDisciplineAndCollapseSetting) {
  // The fourth argument turns collapsing of leading zeros on. The fifth chooses the discipline,
  // and "Plain" below leaves it out.
  auto event = lib().create_event("Trail", std::nullopt, std::nullopt, true, recognize::Discipline::Running);
  ASSERT_TRUE(event) << event.error().display();
  auto plain = lib().create_event("Plain", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_TRUE(
      lib().conn().execute("INSERT INTO riders (event_id, grouping_key, name) VALUES (?1, '2024', 'A'), "
                           "(?1, '7', 'B')",
                           *event));

  auto rules = value(lib().event_rules(*event));
  // riders holds only the grouping keys of the event's riders, as a set.
  EXPECT_EQ(rules.riders, (std::set<std::string>{"2024", "7"}));
  EXPECT_EQ(rules.discipline, recognize::Discipline::Running);
  EXPECT_TRUE(rules.collapse_leading_zeros);

  auto defaults = value(lib().event_rules(*plain));
  EXPECT_TRUE(defaults.riders.empty());
  // When no discipline is given, Moto is what the event ends up with.
  EXPECT_EQ(defaults.discipline, recognize::Discipline::Moto);
  EXPECT_FALSE(defaults.collapse_leading_zeros);

  auto unknown = lib().event_rules("unknown");
  ASSERT_FALSE(unknown);
  // Unlike the listing reads, which return empty for an unknown id, the rules read fails with
  // EventNotFound.
  EXPECT_EQ(unknown.error().kind(), error::Kind::EventNotFound);
}

// ---- rows that cannot be read

TEST_F(Numbers, ARowThatCannotBeReadFailsTheWholeRead) {
  insert_event(lib(), "e");
  insert_asset(lib(), "e", "p");
  // Readable rows come before the spoiled one, so a partial list would show.
  insert_task("p", "pending_authorization", "2000-01-01T00:00:00Z");
  // The rider 'Bad' already carries a BLOB team. That is why the first case below needs no extra
  // spoil SQL.
  sql("INSERT INTO riders (event_id, grouping_key, name, team) VALUES ('e', '1', 'Good', NULL), "
      "('e', '2', 'Bad', X'00')");
  struct Case {
    std::string name;
    std::string spoil;  // SQL that leaves one unreadable value in the rows the read selects
    std::function<std::optional<error::Error>(library::Library&)> read;
  };
  // The cases run in sequence on the same file, so each one's spoil stays in place for the cases
  // after it. The task case's BLOB photo id has a real asset row with the same BLOB id, and its
  // created_at '9' sorts after the readable task's '2000-…' stamp.
  std::vector<Case> cases = {
      {"rider team", "", [](auto& l) { return error_of(l.rider_info("e")); }},
      {"rider key", "UPDATE riders SET grouping_key = X'31' WHERE name = 'Good'",
       [](auto& l) { return error_of(l.event_rules("e")); }},
      {"task photo",
       "INSERT INTO assets (id, event_id, content_hash, import_status, created_at) "
       "VALUES (X'70', 'e', 'h', 'indexed', 'now'); "
       "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES ('t', X'70', 'failed', '9', '9')",
       [](auto& l) { return error_of(l.pending_cloud("e")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty spoil means the rows already written are enough to make this read fail.
    if (!c.spoil.empty()) sql(c.spoil);
    auto failure = c.read(lib());
    ASSERT_TRUE(failure);
    expect_unreadable_row(*failure);
  }
}

TEST_F(Numbers, StrictColumnReadsRefuseNullAndOtherTypes) {
  // One row with text, integer, NULL, BLOB, real and numeric-looking text, in columns 0 to 5.
  auto stmt = lib().conn().prepare("SELECT 'text', 7, NULL, X'00', 1.5, '7'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->next().value_or(false));
  auto row = stmt->row();
  // Each value_or fallback differs from the expected value, so a read that wrongly fails shows as
  // a mismatch instead of passing.
  EXPECT_EQ(row.checked_text(0).value_or("?"), "text");
  EXPECT_EQ(row.checked_i64(1).value_or(-1), 7);
  EXPECT_EQ(row.checked_opt_text(2).value_or("?"), std::nullopt);
  EXPECT_EQ(row.checked_opt_text(0).value_or(std::nullopt), std::optional<std::string>("text"));
  // checked_text accepts only a stored text. Integer, NULL, BLOB and real are all refused, rather
  // than being converted to text.
  for (int col : {1, 2, 3, 4}) {
    SCOPED_TRACE(col);
    auto text = row.checked_text(col);
    ASSERT_FALSE(text);
    expect_unreadable_row(text.error());
  }
  // checked_i64 refuses even column 5, whose text '7' looks like a number. Only the stored integer
  // in column 1 passes.
  for (int col : {0, 2, 3, 4, 5}) {
    SCOPED_TRACE(col);
    auto number = row.checked_i64(col);
    ASSERT_FALSE(number);
    expect_unreadable_row(number.error());
  }
  // checked_opt_text lets NULL through as nullopt, but a BLOB is still refused.
  auto blob = row.checked_opt_text(3);
  ASSERT_FALSE(blob);
  expect_unreadable_row(blob.error());
}

}  // namespace
