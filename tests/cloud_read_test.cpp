// The reading run on a real library: photos read with the real OCR program, locked and unreadable
// photos, the progress it reports, and the counts the look-alike review corrects.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud.h"
#include "fixtures.h"
#include "fixtures_plates.h"
#include "library.h"
#include "support/event_library.h"
#include "support/library_rows.h"
#include "support/processes.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Latest = std::optional<std::pair<std::string, std::string>>;
using testsupport::insert_asset;
using testsupport::insert_number;

// The shell line by which a stand-in for the OCR program prints the header of its TSV output.
const std::string print_tsv_header =
    "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight"
    "\\tconf\\ttext\\n'\n";

// What a run stored, ids, times and the order of the rows aside: its readings (those after the
// given row number), their observations, and every photo's numbers.
struct Stored {
  std::vector<std::string> readings, observations, numbers;
  friend bool operator==(const Stored&, const Stored&) = default;
};

class ReadRun : public testsupport::EventLibraryTest {
 protected:
  // Imports the file into the event; answers its photo id.
  std::string import(const fs::path& file) {
    std::vector<std::string> paths{file.string()};
    auto report = lib->import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {});
    EXPECT_TRUE(report) << report.error().display();
    auto id = lib->asset_id_for_path(event, file.string());
    EXPECT_TRUE(id && *id) << file;
    return id && *id ? **id : std::string();
  }

  std::string import_plate_46(std::uint32_t seed) {
    auto spec = fixtures::readable_plate_photo();
    spec.seed = seed;  // a different file of the same photo
    auto jpeg = fixtures::plate_photo_jpeg(spec);
    EXPECT_TRUE(jpeg) << jpeg.error().display();
    auto file = dir / "photos" / ("plate-46-" + std::to_string(seed) + ".jpg");
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(fixtures::write_bytes(file, *jpeg));
    return import(file);
  }

  Result<cloud::ReadReport> read(const std::vector<std::string>& ids, std::string_view event_id,
                                 const cloud::ReadOptions& options = {}) {
    return cloud::read_photos(
        *lib, event_id, ids, std::nullopt,
        [this](std::uint64_t done, std::uint64_t total) {
          steps.emplace_back(done, total);
          if (on_progress) on_progress(done);
        },
        options);
  }
  Result<cloud::ReadReport> read(const std::vector<std::string>& ids) { return read(ids, event); }
  Result<cloud::ReadReport> read(const std::vector<std::string>& ids, const cloud::ReadOptions& options) {
    return read(ids, event, options);
  }

  // A PNG photo of the event, imported; its name is what a stand-in OCR program sees.
  std::string import_png(const std::string& name) {
    auto file = dir / "photos" / name;
    fs::create_directories(file.parent_path());
    fixtures::PngSpec spec;
    // A grey of its own, so that no two photos are one file to the import.
    spec.upright = image::Image{64, 48, 3, std::vector<std::uint8_t>(64 * 48 * 3, std::uint8_t(40 + pngs++))};
    EXPECT_TRUE(fixtures::write_png(file, spec));
    return import(file);
  }

  Latest latest(const std::string& id) {
    auto found = lib->latest_recognition(id);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : Latest{};
  }

  // One text per row of a one-column query, NULL written as "NULL".
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    auto stmt = lib->conn().prepare(query);
    EXPECT_TRUE(stmt) << query;
    if (!stmt) return out;
    for (;;) {
      auto more = stmt->next();
      EXPECT_TRUE(more) << query;
      if (!more || !*more) break;
      out.push_back(stmt->row().opt_text(0).value_or("NULL"));
    }
    return out;
  }

  std::vector<std::string> numbers_of(const std::string& id) {
    return rows("SELECT display_number || ' ' || state || ' ' || origin FROM asset_numbers WHERE asset_id = '" + id +
                "' ORDER BY grouping_key");
  }

  Stored stored_after(const std::string& rowid) {
    return Stored{
        rows("SELECT asset_id || ' ' || engine || ' ' || engine_version || ' ' || policy_version || ' ' || status || "
             "' ' || applied FROM recognition_results WHERE rowid > " +
             rowid + " ORDER BY asset_id"),
        rows("SELECT r.asset_id || ' ' || o.raw_text || ' ' || o.grouping_key || ' ' || o.evidence_json || ' ' || "
             "o.uncalibrated_score || ' ' || o.accepted FROM number_observations o JOIN recognition_results r ON "
             "r.id = o.result_id WHERE r.rowid > " +
             rowid + " ORDER BY r.asset_id, o.rowid"),
        rows("SELECT asset_id || ' ' || display_number || ' ' || state || ' ' || origin FROM asset_numbers "
             "ORDER BY asset_id, grouping_key")};
  }

  std::string last_reading_row() { return rows("SELECT IFNULL(MAX(rowid), 0) FROM recognition_results").at(0); }

  void lock(const std::string& id) {
    auto changed = lib->conn().execute("UPDATE assets SET manual_lock = 1 WHERE id = ?1", id);
    ASSERT_TRUE(changed && *changed == 1);
  }

  Steps steps;
  int pngs = 0;
  // Called on the job thread after each progress step.
  std::function<void(std::uint64_t done)> on_progress;
};

TEST_F(ReadRun, EmptyListStillRunsTheLookalikeReview) {
  // 46 on one photo looks like a misreading of 146 on three; that photo was not read in this run.
  for (const auto* id : {"p1", "p2", "p3"}) {
    insert_asset(*lib, event, id);
    insert_number(*lib, event, id, "146", "confirmed");
  }
  insert_asset(*lib, event, "old46");
  insert_number(*lib, event, "old46", "46", "confirmed");

  auto report = read({});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, cloud::ReadReport{});
  EXPECT_EQ(steps, (Steps{{0, 0}}));
  EXPECT_EQ(*lib->review_numbers("old46"), std::vector<std::string>{"46"});
}

TEST_F(ReadRun, LockedPhotoIsCountedButNotReadHere) {
  insert_asset(*lib, event, "locked");
  lock("locked");

  auto report = read({"locked"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"manual_lock", 1}}));
  EXPECT_EQ(report->offline, 0u);
  EXPECT_EQ(report->errors, 0u);
  EXPECT_EQ(report->reader, "basic");
  EXPECT_FALSE(report->stopped);
  EXPECT_EQ(steps, (Steps{{0, 1}, {1, 1}}));
  EXPECT_EQ(latest("locked"), Latest{});
}

TEST_F(ReadRun, UnreadablePhotosAreMarkedAndTheRunGoesOn) {
  auto garbage = dir / "photos" / "broken.jpg";
  fs::create_directories(garbage.parent_path());
  std::ofstream(garbage, std::ios::binary) << "not a picture at all";
  const std::string broken = import(garbage);
  insert_asset(*lib, event, "nofile");  // no file and no thumbnail: nothing to read
  const std::string good = import_plate_46(1);

  auto report = read({broken, "nofile", good});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 2u);
  EXPECT_EQ(report->offline, 1u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 1}}));
  EXPECT_EQ(report->reader, "basic");
  EXPECT_EQ(steps, (Steps{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  const Latest unreadable = std::pair<std::string, std::string>{"PROCESSING_ERROR", "none"};
  EXPECT_EQ(latest(broken), unreadable);
  EXPECT_EQ(latest("nofile"), unreadable);
  EXPECT_EQ(latest(good), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"}));
  EXPECT_EQ(*lib->confirmed_numbers(good), std::vector<std::string>{"46"});
}

TEST_F(ReadRun, UnknownEventEndsTheRunBeforeAnyPhoto) {
  insert_asset(*lib, event, "a1");
  auto report = read({"a1"}, "no-such-event");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), error::Error::event_not_found());
  EXPECT_EQ(steps, (Steps{{0, 1}}));
  EXPECT_EQ(latest("a1"), Latest{});
}

TEST_F(ReadRun, LookalikeReviewMovesOnlyThisRunsConfirmationsToReview) {
  for (const auto* id : {"p1", "p2", "p3"}) {
    insert_asset(*lib, event, id);
    insert_number(*lib, event, id, "146", "confirmed");
  }
  // Also sent back to review, but confirmed before this run: the counts do not see it.
  insert_asset(*lib, event, "old46");
  insert_number(*lib, event, "old46", "46", "confirmed");
  const std::string fresh = import_plate_46(2);

  auto report = read({fresh});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 0}, {"REVIEW_REQUIRED", 1}}));
  EXPECT_EQ(report->offline, 1u);
  EXPECT_EQ(*lib->review_numbers(fresh), std::vector<std::string>{"46"});
  EXPECT_EQ(*lib->review_numbers("old46"), std::vector<std::string>{"46"});
  EXPECT_EQ(*lib->confirmed_numbers("p1"), std::vector<std::string>{"146"});
}

// ---- read side by side on workers, each photo stored as its reading ends

TEST_F(ReadRun, OneWorkerAndFourStoreTheSame) {
  // Real scenes with a plate or a bib, one of them stored turned, a plain plate and a broken file.
  auto photos = dir / "photos" / "set";
  fs::create_directories(photos);
  std::vector<std::string> ids;
  for (auto [category, seed] : {std::pair{fixtures::PlateCategory::Moto, 3u}, {fixtures::PlateCategory::Running, 4u}}) {
    auto jpeg = fixtures::plate_photo_jpeg(fixtures::random_plate_photo(category, seed));
    ASSERT_TRUE(jpeg) << jpeg.error().display();
    const auto file = photos / (std::string(fixtures::category_name(category)) + ".jpg");
    ASSERT_TRUE(fixtures::write_bytes(file, *jpeg));
    ids.push_back(import(file));
  }
  std::ofstream(photos / "broken.jpg", std::ios::binary) << "not a picture at all";
  ids.push_back(import(photos / "broken.jpg"));
  ids.insert(ids.begin() + 1, import_plate_46(3));
  insert_asset(*lib, event, "locked");
  lock("locked");
  ids.insert(ids.begin() + 1, "locked");
  insert_asset(*lib, event, "nofile");
  ids.push_back("nofile");

  cloud::ReadOptions one;
  one.workers = 1;
  auto first = read(ids, one);
  ASSERT_TRUE(first) << first.error().display();
  const Steps first_steps = std::exchange(steps, {});
  const Stored first_stored = stored_after("0");
  const std::string boundary = last_reading_row();

  cloud::ReadOptions four;
  four.workers = 4;
  auto second = read(ids, four);
  ASSERT_TRUE(second) << second.error().display();

  EXPECT_EQ(*second, *first);
  EXPECT_EQ(steps, first_steps);
  EXPECT_EQ(stored_after(boundary), first_stored);
  // The set is read for real: numbers were found, a photo failed, the lock was honoured.
  EXPECT_GE(first->counts.at("CONFIRMED"), 1u);
  EXPECT_EQ(first->counts.at("manual_lock"), 1u);
  EXPECT_EQ(first->errors, 2u);  // broken.jpg and nofile
  Steps expected{{0, ids.size()}};
  for (std::uint64_t i = 1; i <= ids.size(); ++i) expected.emplace_back(i, ids.size());
  EXPECT_EQ(first_steps, expected);
}

// A stand-in for the OCR program: it reads nothing, except "46" on an image whose name holds
// "n46"; it hangs on an image whose name holds "slow" (noting its process id), sleeps two seconds
// on one whose name holds "nap", spins the processor on one whose name holds "spin", crashes
// (SIGSEGV) on one whose name holds "crash", fails on one whose name holds "refuse", is ended by
// the signal named after "sig-" in an image's name, exits with the status after "exit-", aborts
// (SIGABRT) on the first run of one whose name holds "once-", holds its block pass of one whose name holds "wait"
// until an image named "last" was read, and holds its runs of one whose name holds "hold" until
// the file "release" exists (either for at most 30 s, noted in "late"), then answers 127 as a
// wrapper does when the script itself is gone meanwhile. Once the file "pull" exists, an image
// whose name holds "vanish" moves the folder "photos" away (to "pulled"), as a card pulled out of
// its reader, and fails as the program does on a file it cannot open. Every image it is given is
// noted in "runs". A held run keeps its worker: a test holding runs gives room to the others.
class FakeOcrRun : public ReadRun {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReadRun::SetUp());
    fs::create_directories(dir / "tmp");
    write_program("");
  }

  void write_program(const std::string& version_check) {
    const std::string pid_file = (dir / "slow.pid").string();
    const std::string runs = (dir / "runs").string();
    std::ofstream(program)
        << "#!/bin/sh\n"
        << "if [ \"$1\" = --version ]; then " << version_check << "echo 'tesseract 9-fake'; exit 0; fi\n"
        << "echo \"$1\" >> '" << runs << "'\n"
        << "case \"$1\" in *vanish*) [ -e '" << (dir / "pull").string() << "' ] && mv '" << (dir / "photos").string()
        << "' '" << (dir / "pulled").string() << "' 2>/dev/null\n"
        << "  [ -e \"$1\" ] || { echo \"Error, cannot read input file $1\" >&2; exit 1; };; esac\n"
        << "wait_for() { i=0; until \"$@\" || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        << "  [ $i -lt 300 ] || touch '" << (dir / "late").string() << "'; }\n"
        << "case \"$1 $6\" in *wait*' 6') wait_for grep -q last '" << runs << "';; esac\n"
        << "case \"$1\" in *hold*) wait_for [ -e '" << release.string() << "' ]; [ -e \"$0\" ] || exit 127;; esac\n"
        << "case \"$1\" in *slow*) echo $$ > '" << pid_file << "'; exec sleep 60;; esac\n"
        << "case \"$1\" in *nap*) sleep 2;; esac\n"
        << "case \"$1\" in *spin*) while :; do :; done;; esac\n"
        << "case \"$1\" in *crash*) kill -s SEGV $$;; esac\n"
        << "case \"$1\" in *refuse*) echo 'Error in pixReadStream' >&2; exit 1;; esac\n"
        << "case \"$1\" in *sig-*) s=${1##*sig-}; kill -s \"${s%%.*}\" $$;; esac\n"
        << "case \"$1\" in *exit-*) s=${1##*exit-}; exit \"${s%%.*}\";; esac\n"
        << "case \"$1\" in *once-*) m='" << (dir / "aborted-").string()
        << "'$(basename \"$1\"); [ -e \"$m\" ] || { touch \"$m\"; kill -s ABRT $$; };; esac\n"
        << "if [ \"$1\" = stdin ]; then cat > /dev/null; exit 0; fi\n"
        << print_tsv_header
        << "case \"$1\" in *n46*) printf '5\\t1\\t1\\t1\\t1\\t1\\t20\\t16\\t16\\t12\\t96\\t46\\n';; esac\n";
    ::chmod(program.c_str(), 0755);
  }

  cloud::ReadOptions options(unsigned workers = 2) const {
    cloud::ReadOptions o;
    o.workers = workers;
    o.ocr.places.own_program = std::nullopt;
    o.ocr.places.fixed_programs = {program};
    o.ocr.places.search_name = "vireta-no-such-tesseract";
    return o;
  }

  // The run, and what it wrote on standard error.
  std::pair<Result<cloud::ReadReport>, std::string> read_telling(const std::vector<std::string>& ids,
                                                                 const cloud::ReadOptions& o) {
    testing::internal::CaptureStderr();
    auto report = read(ids, o);
    return {std::move(report), testing::internal::GetCapturedStderr()};
  }

  // The images the program was given by name, each once, in name order; the check's and the plate
  // crops' arrive on its standard input.
  std::vector<std::string> program_read() {
    std::set<std::string> named;
    std::ifstream runs(dir / "runs");
    for (std::string image; std::getline(runs, image);) {
      if (image != "stdin") named.insert(image);
    }
    return {named.begin(), named.end()};
  }

  fs::path program = dir / "tesseract";
  fs::path release = dir / "release";
};

TEST_F(FakeOcrRun, PhotoLockedWhileItIsReadKeepsItsTypedNumbers) {
  std::vector<std::string> ids;
  for (const auto* name : {"a.png", "b.png", "hold-c.png", "d.png"}) ids.push_back(import_png(name));
  // The third photo's reading has started and is held until it is locked.
  on_progress = [&](std::uint64_t done) {
    if (done == 1) {
      std::vector<std::string> typed{"77"};
      ASSERT_TRUE(lib->set_manual_numbers(event, ids[2], typed));
      std::ofstream(release) << "";
    }
  };
  auto report = read(ids, options(4));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(fs::exists(dir / "late"));
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", 3}, {"manual_lock", 1}}));
  EXPECT_EQ(report->offline, 3u);
  EXPECT_EQ(numbers_of(ids[2]), std::vector<std::string>{"77 confirmed manual"});
  EXPECT_EQ(latest(ids[2]), Latest{});
  EXPECT_EQ(latest(ids[3]), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"}));
}

TEST_F(FakeOcrRun, EachPhotoIsStoredAsItsReadingEnds) {
  std::vector<std::string> ids{import_png("hold-n46-a.png")};
  for (const auto* name : {"b.png", "n46-c.png", "d.png", "n46-e.png"}) ids.push_back(import_png(name));
  insert_asset(*lib, event, "locked");
  lock("locked");
  ids.insert(ids.begin() + 2, "locked");

  // One worker, the first photo not held: the run to compare with.
  std::ofstream(release) << "";
  auto one = read(ids, options(1));
  ASSERT_TRUE(one) << one.error().display();
  const Stored one_stored = stored_after("0");
  const std::string boundary = last_reading_row();
  EXPECT_GE(one->counts.size(), 2u);  // numbers were read, not only nothing

  // The first photo's reading held until every other photo is counted: the bar reaches them first.
  fs::remove(release);
  steps.clear();
  // Whether the first photo had a new reading when the others were counted; none when never seen.
  std::optional<bool> first_stored_already;
  on_progress = [&](std::uint64_t done) {
    if (done + 1 == ids.size()) {
      first_stored_already = rows("SELECT COUNT(*) FROM recognition_results WHERE rowid > " + boundary +
                                  " AND asset_id = '" + ids[0] + "'") != std::vector<std::string>{"0"};
      std::ofstream(release) << "";
    }
  };
  auto four = read(ids, options(4));
  ASSERT_TRUE(four) << four.error().display();
  EXPECT_FALSE(fs::exists(dir / "late"));
  EXPECT_EQ(first_stored_already, false);
  EXPECT_EQ(*four, *one);
  EXPECT_EQ(stored_after(boundary), one_stored);
  Steps expected{{0, ids.size()}};
  for (std::uint64_t i = 1; i <= ids.size(); ++i) expected.emplace_back(i, ids.size());
  EXPECT_EQ(steps, expected);
}

TEST_F(FakeOcrRun, ASlowPhotoDoesNotHoldBackThePhotosAfterIt) {
  // Two workers read at most four photos at once; the last one can only be read while the first
  // is still being read when photos that were read, waiting for their turn, leave room.
  std::vector<std::string> ids{import_png("wait.png")};
  for (const auto* name : {"b.png", "c.png", "d.png", "e.png", "f.png", "g.png", "last.png"})
    ids.push_back(import_png(name));
  auto report = read(ids, options(2));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_FALSE(fs::exists(dir / "late"));
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", ids.size()}}));
  Steps expected{{0, ids.size()}};
  for (std::uint64_t i = 1; i <= ids.size(); ++i) expected.emplace_back(i, ids.size());
  EXPECT_EQ(steps, expected);
}

TEST_F(FakeOcrRun, BrokenOcrProgramEndsTheRunBeforeAnyPhotoIsMarked) {
  const std::string not_installed =
      "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato.";
  const std::string no_answer = "Tesseract non ha risposto. Nessun numero è stato assegnato.";
  std::vector<std::string> ids{import_png("a.png"), import_png("b.png")};
  for (const auto& id : ids) insert_number(*lib, event, id, "12", "confirmed");
  insert_asset(*lib, event, "locked");
  lock("locked");
  ids.insert(ids.begin(), "locked");

  const struct {
    std::string version_check;
    bool missing;
    std::string error;
  } cases[] = {{"", true, not_installed}, {"exit 1; ", false, no_answer}};
  for (const auto& c : cases) {
    write_program(c.version_check);
    auto o = options();
    if (c.missing) o.ocr.places.fixed_programs = {dir / "no-such-program"};
    steps.clear();
    auto report = read(ids, o);
    ASSERT_FALSE(report) << c.error;
    EXPECT_EQ(report.error().kind(), error::Kind::ProgramFailed);
    EXPECT_EQ(report.error().text(), c.error);
    EXPECT_EQ(steps, (Steps{{0, 3}, {1, 3}}));  // the locked photo went first
    for (const auto& id : ids) EXPECT_EQ(latest(id), Latest{}) << id;
    EXPECT_EQ(numbers_of(ids[1]), std::vector<std::string>{"12 confirmed ocr"});
  }

  // A run that leaves the OCR reader nothing needs no program.
  auto o = options();
  o.ocr.places.fixed_programs = {dir / "no-such-program"};
  auto locked_only = read({"locked"}, o);
  ASSERT_TRUE(locked_only) << locked_only.error().display();
  EXPECT_EQ(locked_only->counts, (std::map<std::string, std::uint64_t>{{"manual_lock", 1}}));
}

TEST_F(FakeOcrRun, ProgramGoneMidRunEndsItWithoutMarkingAPhoto) {
  // 46 on the first photo looks like a misreading of 146 on three others.
  for (const auto* id : {"p1", "p2", "p3"}) {
    insert_asset(*lib, event, id);
    insert_number(*lib, event, id, "146", "confirmed");
  }
  std::vector<std::string> ids;
  for (const auto* name : {"n46-a.png", "hold-b.png", "hold-c.png", "hold-d.png"}) {
    ids.push_back(import_png(name));
    insert_number(*lib, event, ids.back(), "12", "confirmed");
  }
  // The first photo is read; the program goes while the next ones are held in their first runs.
  // It goes only once all six of their runs hold: a run the kernel had started but whose shell had
  // not yet opened the script would end as the program failing on its photo.
  const auto held_runs = [&] {
    std::ifstream in(dir / "runs");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("hold") != std::string::npos;
    return n;
  };
  on_progress = [&](std::uint64_t done) {
    if (done != 1) return;
    for (int i = 0; i < 300 && held_runs() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held_runs(), 6u) << "the held photos' runs did not all start within 30 s";
    fs::remove(program);
    std::ofstream(release) << "";
  };
  auto report = read(ids, options(8));
  ASSERT_FALSE(report);
  EXPECT_FALSE(fs::exists(dir / "late"));
  EXPECT_EQ(report.error().kind(), error::Kind::ProgramFailed);
  EXPECT_EQ(report.error().text(), "Tesseract non è partito: No such file or directory");
  EXPECT_EQ(steps, (Steps{{0, 4}, {1, 4}}));
  // Photos read before the program went are stored, and the look-alike review still sees them;
  // the rest keep what they had. None is unreadable.
  EXPECT_EQ(*lib->review_numbers(ids[0]), std::vector<std::string>{"46"});
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(latest(ids[i]), Latest{}) << i;
    EXPECT_EQ(numbers_of(ids[i]), std::vector<std::string>{"12 confirmed ocr"}) << i;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM recognition_results WHERE status = 'PROCESSING_ERROR'"),
            std::vector<std::string>{"0"});
}

TEST_F(FakeOcrRun, HungRunIsKilledAndACrashMarksOnlyItsPhoto) {
  std::vector<std::string> ids{import_png("a.png"), import_png("crash.png"), import_png("slow.png"),
                               import_png("d.png")};
  insert_number(*lib, event, ids[2], "12", "confirmed");
  auto o = options(2);
  o.ocr.backstop = std::chrono::seconds(5);

  auto [report, err] = read_telling(ids, o);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 2u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", 2}}));
  EXPECT_EQ(steps, (Steps{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // The hung photo is left as it was; the crashed one is unreadable; the others are read.
  EXPECT_EQ(latest(ids[2]), Latest{});
  EXPECT_EQ(numbers_of(ids[2]), std::vector<std::string>{"12 confirmed ocr"});
  EXPECT_EQ(latest(ids[1]), (std::pair<std::string, std::string>{"PROCESSING_ERROR", "none"}));
  EXPECT_EQ(latest(ids[3]), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"}));
  EXPECT_NE(err.find("lettura non riuscita " + ids[2] + ": Tesseract non ha finito entro 5 s.\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("lettura non riuscita " + ids[1] + ": Tesseract non ha letto l'immagine."), std::string::npos)
      << err;
  // No child is left: the hung one was killed and reaped.
  errno = 0;
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
  std::ifstream pid_file(dir / "slow.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_TRUE(testsupport::process_gone(pid)) << pid;
}

TEST_F(FakeOcrRun, ARunIsLimitedByItsOwnProcessorTime) {
  // A run sleeping past the processor limit uses none of it; one spinning uses it all.
  std::vector<std::string> ids{import_png("nap.png"), import_png("spin.png")};
  insert_number(*lib, event, ids[1], "12", "confirmed");
  auto o = options(2);
  o.ocr.cpu_limit = std::chrono::seconds(1);
  o.ocr.backstop = std::chrono::seconds(120);

  auto [report, err] = read_telling(ids, o);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 1u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", 1}}));
  EXPECT_EQ(latest(ids[0]), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"}));
  EXPECT_EQ(latest(ids[1]), Latest{});
  EXPECT_EQ(numbers_of(ids[1]), std::vector<std::string>{"12 confirmed ocr"});
  EXPECT_NE(err.find("lettura non riuscita " + ids[1] + ": Tesseract ha superato 1 s di calcolo.\n"), std::string::npos)
      << err;
  errno = 0;
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

// A program started under a processor-time limit lower than a run's gives its runs that limit:
// the reading goes on and stores its photo.
TEST_F(FakeOcrRun, AReadingUnderALowerInheritedProcessorLimitStoresItsPhoto) {
  const std::string id = import_png("n46-a.png");
  const fs::path library_file = dir / "library.sqlite";
  const int code = testsupport::exit_code_under_cpu_limit(60, [&] {
    auto opened = library::Library::open(library_file);
    if (!opened) return 1;
    auto report = cloud::read_photos(
        *opened, event, std::vector<std::string>{id}, std::nullopt, [](std::uint64_t, std::uint64_t) {}, options());
    return report && report->errors == 0 ? 0 : 2;
  });
  ASSERT_EQ(code, 0) << "1: the library did not open; 2: the reading failed or left its photo unread";
  EXPECT_EQ(latest(id), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"}));
  EXPECT_EQ(numbers_of(id), std::vector<std::string>{"46 confirmed auto_local"});
}

// The whole-photo passes of a photo larger than the reading's side, or stored turned, read a copy
// of it: a temporary folder where nothing can be made fails none of them.
TEST_F(FakeOcrRun, ATemporaryFolderWhereNothingCanBeMadeFailsNoPhoto) {
  fixtures::PngSpec large;
  large.upright = image::Image{3200, 2000, 3, std::vector<std::uint8_t>(3200 * 2000 * 3, 90)};
  fixtures::JpegSpec turned;
  turned.exif.orientation = 6;
  fs::create_directories(dir / "photos");
  ASSERT_TRUE(fixtures::write_png(dir / "photos" / "large.png", large));
  ASSERT_TRUE(fixtures::write_jpeg(dir / "photos" / "turned.jpg", turned));
  const std::vector<std::string> ids{import(dir / "photos" / "large.png"), import(dir / "photos" / "turned.jpg")};

  testsupport::ScopedEnv tmpdir("TMPDIR", "/proc");  // a folder, but not even root makes a file there
  auto report = read(ids, options());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 0u);
  for (const auto& id : ids) EXPECT_EQ(latest(id), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"}));
}

// A library that cannot store a reading is no fault of the photo: the run ends with the library's
// error, and the photo keeps its numbers instead of being marked unreadable.
TEST_F(FakeOcrRun, ALibraryThatCannotStoreEndsTheRunWithoutMarkingAPhoto) {
  std::vector<std::string> ids{import_png("a.png"), import_png("b.png")};
  for (const auto& id : ids) insert_number(*lib, event, id, "12", "confirmed");
  ASSERT_TRUE(lib->conn().execute(
      "CREATE TRIGGER no_room BEFORE INSERT ON recognition_results WHEN NEW.status <> 'PROCESSING_ERROR' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));

  auto report = read(ids, options());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), error::Kind::Sqlite);
  for (const auto& id : ids) {
    EXPECT_EQ(latest(id), Latest{}) << id;
    EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"}) << id;
  }
}

TEST_F(FakeOcrRun, EveryRunKeepsTheProgramToOneThread) {
  testsupport::ScopedEnv unset("OMP_THREAD_LIMIT", nullptr);
  write_program("echo \"threads=$OMP_THREAD_LIMIT\"; exit 0; ");
  const std::string id = import_png("a.png");
  for (unsigned workers : {1u, 2u}) {
    auto report = read({id}, options(workers));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(rows("SELECT engine_version FROM recognition_results ORDER BY rowid DESC LIMIT 1"),
              std::vector<std::string>{"threads=1"})
        << workers << " workers";
  }
}

}  // namespace

namespace {

// A photo with one plate whose crop is far larger than a pipe holds.
image::Image photo_with_a_large_plate() {
  image::Image img{1600, 1000, 3, std::vector<std::uint8_t>(1600 * 1000 * 3, 40)};
  const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      std::fill_n(img.pixels.begin() + std::ptrdiff_t((std::size_t(y) * img.width + x0) * 3), std::size_t(w) * 3, grey);
  };
  fill(100, 250, 1400, 500, 240);
  for (std::uint32_t x = 250; x < 1300; x += 120) fill(x, 350, 40, 300, 15);
  return img;
}

}  // namespace

// An OCR program that gives up before taking a photo's image has failed, not the photo: the run
// ends with what the program said, and no photo's numbers or marks change.
TEST_F(FakeOcrRun, AProgramThatEndsBeforeTakingItsImageEndsTheRunWithoutMarkingAPhoto) {
  // It reads the small images of the check whole, and gives up on anything larger.
  std::ofstream(program) << "#!/bin/sh\n"
                            "if [ \"$1\" = --version ]; then echo 'tesseract 9-fake'; exit 0; fi\n"
                            "if [ \"$1\" = stdin ] && [ \"$(head -c 65536 | wc -c)\" -ge 65536 ]; then\n"
                            "  echo 'Failed loading language' >&2; exit 1\n"
                            "fi\n"
                         << print_tsv_header;
  fixtures::PngSpec png;
  png.upright = photo_with_a_large_plate();
  fs::create_directories(dir / "photos");
  ASSERT_TRUE(fixtures::write_png(dir / "photos" / "plate.png", png));
  const std::string id = import(dir / "photos" / "plate.png");
  insert_number(*lib, event, id, "12", "confirmed");

  auto report = read({id}, options());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), error::Kind::ProgramFailed) << report.error().display();
  EXPECT_EQ(report.error().text(),
            "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Failed loading language (stato di "
            "uscita 1)");
  EXPECT_EQ(latest(id), Latest{});
  EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"});
}

// A library that cannot tell whether a photo is locked ends the run with its error: no photo is
// marked for it, the photos not stored keep their numbers, and a photo whose lock cannot be tested
// is never read. One worker reads four photos at once, so the last photo's lock is tested as a
// reading ends.
TEST_F(FakeOcrRun, ALockThatCannotBeTestedEndsTheRunWithoutMarkingAPhoto) {
  std::vector<std::string> ids;
  for (const auto* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f-last.png"}) ids.push_back(import_png(name));
  for (const auto& id : ids) insert_number(*lib, event, id, "12", "confirmed");
  // Not a lock the library wrote: reading it fails.
  ASSERT_TRUE(lib->conn().execute("UPDATE assets SET manual_lock = 'broken' WHERE id = ?1", ids.back()));
  auto report = read(ids, options(1));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), error::Kind::Sqlite) << report.error().display();
  // A photo whose reading ended before the failure was seen may be stored; the rest keep theirs.
  for (const auto& id : ids) {
    if (latest(id) == Latest{})
      EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"}) << id;
    else
      EXPECT_EQ(latest(id), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"})) << id;
  }
  EXPECT_EQ(latest(ids.back()), Latest{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM recognition_results WHERE status = 'PROCESSING_ERROR'"),
            std::vector<std::string>{"0"});
  std::ifstream runs(dir / "runs");
  for (std::string image; std::getline(runs, image);) EXPECT_EQ(image.find("f-last"), std::string::npos) << image;
}

// How a run on a photo ended decides what becomes of the photo: a failure of its own (a failure
// status, a crash) marks it, the program passing its check again; a run ended from outside (the
// system short of memory, another program, also under a wrapper) leaves it as it was, naming the
// signal, and the run goes on.
TEST_F(FakeOcrRun, ARunEndedFromOutsideLeavesItsPhotoAsItWas) {
  const std::string not_read = "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. ";
  const struct {
    const char* name;
    bool marked;
    std::string said;
  } cases[] = {
      {"refuse.png", true, not_read + "Error in pixReadStream"},
      {"sig-SEGV.png", true, not_read + "(segnale SIGSEGV)\n"},
      {"sig-KILL.png", false, "Tesseract è stato fermato dal segnale SIGKILL.\n"},
      {"sig-TERM.png", false, "Tesseract è stato fermato dal segnale SIGTERM.\n"},
      // A wrapper whose program the system killed.
      {"exit-137.png", false, "Tesseract è stato fermato dal segnale SIGKILL.\n"},
  };
  std::vector<std::string> ids{import_png("n46-read.png")};
  for (const auto& c : cases) {
    ids.push_back(import_png(c.name));
    insert_number(*lib, event, ids.back(), "12", "confirmed");
  }
  auto [report, err] = read_telling(ids, options(2));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, std::size(cases));
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 1}}));
  EXPECT_EQ(steps.back(), (std::pair<std::uint64_t, std::uint64_t>{ids.size(), ids.size()}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& id = ids[i + 1];
    if (c.marked) {
      EXPECT_EQ(latest(id), (std::pair<std::string, std::string>{"PROCESSING_ERROR", "none"})) << c.name;
    } else {
      EXPECT_EQ(latest(id), Latest{}) << c.name;
      EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"}) << c.name;
    }
    EXPECT_NE(err.find("lettura non riuscita " + id + ": " + c.said), std::string::npos) << c.name << "\n" << err;
  }
}

// A program that breaks after the run's check (its language data gone, say) fails on every photo
// once it took the image; checked again at once, it fails too: the run ends with what it says, and
// no photo is marked or loses its numbers.
TEST_F(FakeOcrRun, AProgramThatBreaksAfterTheCheckEndsTheRunWithoutMarkingAPhoto) {
  const std::string broken = (dir / "broken").string();
  std::ofstream(program) << "#!/bin/sh\n"
                            "if [ \"$1\" = --version ]; then echo 'tesseract 9-fake'; exit 0; fi\n"
                            "if [ \"$1\" = stdin ]; then cat > /dev/null; else cat \"$1\" > /dev/null; touch '"
                         << broken
                         << "'; fi\n"
                            "if [ -e '"
                         << broken << "' ]; then echo \"Failed loading language 'eng'\" >&2; exit 1; fi\n"
                         << print_tsv_header;
  std::vector<std::string> ids;
  for (const auto* name : {"a.png", "b.png", "c.png", "d.png"}) {
    ids.push_back(import_png(name));
    insert_number(*lib, event, ids.back(), "12", "confirmed");
  }
  auto report = read(ids, options(2));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), error::Kind::ProgramFailed) << report.error().display();
  EXPECT_EQ(report.error().text(),
            "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Failed loading language 'eng' "
            "(stato di uscita 1)");
  EXPECT_EQ(steps, (Steps{{0, ids.size()}}));
  for (const auto& id : ids) {
    EXPECT_EQ(latest(id), Latest{}) << id;
    EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"}) << id;
  }
}

// A reading that fails as the photo's would is read once more at once: a run that aborted once (an
// allocation that failed while memory was short for a moment) costs the photo nothing, and a photo
// on which every run aborts is marked, its line naming the signal.
TEST_F(FakeOcrRun, APhotoIsMarkedUnreadableOnlyWhenItsReadingFailsTwice) {
  const std::vector<std::string> ids{import_png("once-n46.png"), import_png("sig-ABRT.png"), import_png("n46-c.png")};
  insert_number(*lib, event, ids[1], "12", "confirmed");
  auto [report, err] = read_telling(ids, options(2));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 1u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 2}}));
  EXPECT_TRUE(fs::exists(dir / "aborted-once-n46.png"));
  for (const auto& id : {ids[0], ids[2]}) {
    EXPECT_EQ(latest(id), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"})) << id;
    EXPECT_EQ(numbers_of(id), std::vector<std::string>{"46 confirmed auto_local"}) << id;
  }
  EXPECT_EQ(latest(ids[1]), (std::pair<std::string, std::string>{"PROCESSING_ERROR", "none"}));
  EXPECT_EQ(err, "lettura non riuscita " + ids[1] +
                     ": Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. (segnale SIGABRT)\n");
}

// The system failing to read a photo's file (a card reader's error, no descriptor left, no right to
// read it) is the computer's failure, not the photo's: the photo keeps its numbers, its line gives
// the system's words, and the run goes on.
TEST_F(FakeOcrRun, AFileTheSystemFailsToReadLeavesItsPhotoAsItWas) {
  const fs::path refusing = "/sys/bus/platform/drivers_probe";  // written only: not even root may read it
  if (!fs::is_regular_file(refusing)) GTEST_SKIP() << refusing << " is not on this system";
  const std::vector<std::string> ids{import_png("a.png"), import_png("n46-b.png")};
  insert_number(*lib, event, ids[0], "12", "confirmed");
  const fs::path photo = dir / "photos" / "a.png";
  fs::remove(photo);
  fs::create_symlink(refusing, photo);

  auto [report, err] = read_telling(ids, options(2));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 1u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 1}}));
  EXPECT_EQ(latest(ids[0]), Latest{});
  EXPECT_EQ(numbers_of(ids[0]), std::vector<std::string>{"12 confirmed ocr"});
  EXPECT_EQ(err, "lettura non riuscita " + ids[0] + ": io: " + photo.string() + ": Permission denied\n");
}

// A RAW whose reading copy cannot be written (a full disk) is not read from its small thumbnail in
// its place: that reading would replace the photo's numbers with worse ones.
TEST_F(FakeOcrRun, ARawWhoseReadingCopyCannotBeWrittenKeepsItsNumbers) {
  const fs::path raw = dir / "photos" / "IMG_1.CR2";
  fs::create_directories(raw.parent_path());
  ASSERT_TRUE(fixtures::write_fake_raw(raw, fixtures::FakeRawSpec{{{1616, 1080}}, {}}));
  const std::string id = import(raw);
  insert_number(*lib, event, id, "12", "confirmed");
  auto thumbnail = lib->thumbnail_path(id);
  ASSERT_TRUE(thumbnail && *thumbnail) << "the RAW's thumbnail was not made";
  // A folder where not even root may create a file.
  fs::create_symlink("/sys", lib->thumbs_dir() / "analysis");

  auto [report, err] = read_telling({id}, options(2));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->errors, 1u);
  EXPECT_EQ(latest(id), Latest{});
  EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"});
  EXPECT_TRUE(err.starts_with("lettura non riuscita " + id + ": io: ")) << err;
  EXPECT_EQ(program_read(), std::vector<std::string>{}) << "only the check's images are read";
}

// The system failing to look a photo's file up (a folder on the way it may not enter, a card
// reader's error) is no sign that the file is gone: the photo keeps its numbers, its line gives
// the system's words, and its small thumbnail is not read in its place.
TEST_F(FakeOcrRun, APhotoWhoseFileCannotBeLookedUpKeepsItsNumbers) {
  const std::vector<std::string> ids{import_png("a.png"), import_png("n46-b.png")};
  insert_number(*lib, event, ids[0], "12", "confirmed");
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  fs::rename(dir / "photos" / "a.png", locked / "a.png");
  ASSERT_TRUE(
      lib->conn().execute("UPDATE files SET path = ?1 WHERE asset_id = ?2", (locked / "a.png").string(), ids[0]));
  fs::permissions(locked, fs::perms::none);

  const fs::path said = dir / "said";
  const int code = testsupport::exit_code_without_privileges([&] {
    auto opened = library::Library::open(dir / "library.sqlite");
    if (!opened) return 1;
    std::ofstream out(said);
    auto report = cloud::read_photos(
        *opened, event, ids, std::nullopt, [](std::uint64_t, std::uint64_t) {}, options(2));
    if (!report) return 2;
    out << report->errors << ' ' << report->unreachable << ' ' << report->counts["CONFIRMED"];
    return 0;
  });
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_EQ(code, 0) << "1: the library did not open; 2: the run failed";
  std::string counts;
  std::getline(std::ifstream(said), counts);
  EXPECT_EQ(counts, "1 0 1") << "errors, files gone, confirmed";
  EXPECT_EQ(latest(ids[0]), Latest{});
  EXPECT_EQ(numbers_of(ids[0]), std::vector<std::string>{"12 confirmed ocr"});
  EXPECT_EQ(latest(ids[1]), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"}));
  EXPECT_EQ(program_read(), (std::vector<std::string>{(dir / "photos" / "n46-b.png").string()}));
}

// A photo read before whose files are gone (a card taken out, a folder moved) keeps what was read
// on the whole photo, counted apart and named in the log; its 512-pixel thumbnail is read only for
// a photo that has no reading yet.
TEST_F(FakeOcrRun, APhotoReadBeforeWhoseFilesAreGoneKeepsItsReading) {
  const std::vector<std::string> ids{import_png("n46-a.png"), import_png("b.png"), import_png("c.png")};
  auto first = read({ids[0], ids[1]}, options(2));
  ASSERT_TRUE(first) << first.error().display();
  insert_number(*lib, event, ids[1], "77", "review");
  const auto before = stored_after("0");
  fs::rename(dir / "photos", dir / "moved");
  fs::remove(dir / "runs");

  auto [report, err] = read_telling(ids, options(2));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->unreachable, 2u);
  EXPECT_EQ(report->errors, 0u);
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", 1}}));
  EXPECT_EQ(steps.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  const auto after = stored_after("0");
  EXPECT_EQ(after.numbers, before.numbers);
  EXPECT_EQ(latest(ids[0]), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"}));
  EXPECT_EQ(latest(ids[1]), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"}));
  EXPECT_EQ(latest(ids[2]), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"}));
  for (std::size_t i : {0u, 1u}) {
    const std::string line = "lettura saltata " + ids[i] +
                             ": file not found: " + (dir / "photos" / (i == 0 ? "n46-a.png" : "b.png")).string() + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  auto thumbnail = lib->thumbnail_path(ids[2]);
  ASSERT_TRUE(thumbnail && *thumbnail);
  EXPECT_EQ(program_read(), std::vector<std::string>{**thumbnail});
}

// A card pulled out while its photos are read: their files were there when the photos were started
// and are gone when they are opened, by this program or by the OCR program. A photo read before
// keeps its reading, counted apart; a photo never read is read from its thumbnail.
TEST_F(FakeOcrRun, PhotosWhoseCardIsPulledOutWhileTheyAreReadKeepTheirReadings) {
  const std::vector<std::string> ids{import_png("vanish-n46-a.png"), import_png("vanish-b.png"),
                                     import_png("vanish-n46-c.png"), import_png("vanish-d.png")};
  ASSERT_TRUE(read({ids[0], ids[1], ids[2]}, options(2)));
  insert_number(*lib, event, ids[1], "77", "review");
  const auto before = stored_after("0");
  const std::string boundary = last_reading_row();
  std::ofstream(dir / "pull").close();
  fs::remove(dir / "runs");

  // Every photo is started, its files looked up, before the first of them reaches the program.
  auto [report, err] = read_telling(ids, options(2));
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_TRUE(fs::exists(dir / "pulled")) << "the card was never pulled out";
  EXPECT_EQ(report->errors, 0u) << err;
  EXPECT_EQ(report->unreachable, 3u) << err;
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", 1}}));
  const auto after = stored_after("0");
  EXPECT_EQ(after.numbers, before.numbers);
  EXPECT_EQ(after.readings.size(), before.readings.size() + 1) << "only the photo never read has a new reading";
  EXPECT_EQ(rows("SELECT asset_id FROM recognition_results WHERE rowid > " + boundary),
            std::vector<std::string>{ids[3]});
  for (std::size_t i : {0u, 1u, 2u}) {
    const std::string line = "lettura saltata " + ids[i] + ": file not found: ";
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  auto thumbnail = lib->thumbnail_path(ids[3]);
  ASSERT_TRUE(thumbnail && *thumbnail);
  EXPECT_TRUE(std::ranges::count(program_read(), **thumbnail)) << "the photo never read is read from its thumbnail";
}

// A RAW+JPEG pair whose JPEG goes away while it is read is read again from its RAW, and that is the
// first reading of the files it has now: a run on the RAW that aborts once (memory short for a
// moment) neither marks the photo nor erases its numbers; the reading after it stands.
TEST_F(FakeOcrRun, AFileGoneWhileItIsReadDoesNotUseUpThePhotosSecondReading) {
  const fs::path raw = dir / "photos" / "IMG_1.dng";
  const fs::path jpeg = dir / "photos" / "IMG_1.jpg";
  fs::create_directories(raw.parent_path());
  // As small as the stand-in's "46" needs to be read as confirmed.
  fixtures::DngSpec raw_spec;
  raw_spec.width = 64;
  raw_spec.height = 48;
  fixtures::JpegSpec jpeg_spec;
  jpeg_spec.width = 64;
  jpeg_spec.height = 48;
  ASSERT_TRUE(fixtures::write_dng(raw, raw_spec));
  ASSERT_TRUE(fixtures::write_jpeg(jpeg, jpeg_spec));
  std::vector<std::string> shot{raw.string(), jpeg.string()};
  ASSERT_TRUE(lib->import_paths_with_progress(event, shot, [](std::size_t, std::size_t) {}));
  auto raw_id = lib->asset_id_for_path(event, raw.string());
  auto jpeg_id = lib->asset_id_for_path(event, jpeg.string());
  ASSERT_TRUE(raw_id && *raw_id && jpeg_id && *jpeg_id);
  ASSERT_EQ(**raw_id, **jpeg_id) << "the RAW and its JPEG are not one photo";
  const std::string id = **raw_id;
  const fs::path copy = lib->thumbs_dir() / "analysis" / (id + ".jpg");
  // It reads 46 on every image it is named; once the file "pull" exists it moves the JPEG away as
  // it is given it, failing as on a file it cannot open, and it aborts its first run on the RAW's
  // reading copy.
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  std::ofstream(program) << "#!/bin/sh\n"
                         << "if [ \"$1\" = --version ]; then echo 'tesseract 9-fake'; exit 0; fi\n"
                         << "echo \"$1\" >> " << quoted(dir / "runs") << "\n"
                         << "if [ \"$1\" = stdin ]; then cat > /dev/null; exit 0; fi\n"
                         << "if [ \"$1\" = " << quoted(jpeg) << " ] && [ -e " << quoted(dir / "pull") << " ]; then\n"
                         << "  mv \"$1\" " << quoted(dir / "moved.jpg") << "\n"
                         << "  echo \"Error, cannot read input file $1\" >&2; exit 1\n"
                         << "fi\n"
                         << "if [ \"$1\" = " << quoted(copy) << " ] && [ ! -e " << quoted(dir / "aborted")
                         << " ]; then\n"
                         << "  touch " << quoted(dir / "aborted") << "; kill -s ABRT $$\n"
                         << "fi\n"
                         << print_tsv_header << "printf '5\\t1\\t1\\t1\\t1\\t1\\t20\\t16\\t16\\t12\\t96\\t46\\n'\n";
  ASSERT_TRUE(read({id}, options(2)));
  ASSERT_EQ(numbers_of(id), std::vector<std::string>{"46 confirmed auto_local"});
  const std::string boundary = last_reading_row();
  std::ofstream(dir / "pull").close();

  auto [report, err] = read_telling({id}, options(2));
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_TRUE(fs::exists(dir / "moved.jpg")) << "the JPEG never went away";
  ASSERT_TRUE(fs::exists(dir / "aborted")) << "the RAW's reading never aborted";
  EXPECT_EQ(report->errors, 0u) << err;
  EXPECT_EQ(report->unreachable, 0u) << err;
  EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 1}}));
  EXPECT_EQ(rows("SELECT asset_id || ' ' || status FROM recognition_results WHERE rowid > " + boundary),
            std::vector<std::string>{id + " CONFIRMED"});
  EXPECT_EQ(numbers_of(id), std::vector<std::string>{"46 confirmed auto_local"});
}

// A RAW's reading copy cut short (a power cut after its rename) is made again from the RAW file,
// and the photo is read as before instead of being marked unreadable for good.
TEST_F(FakeOcrRun, ARawWhoseReadingCopyIsCutShortIsMadeAgain) {
  const fs::path raw = dir / "photos" / "IMG_1.dng";
  fs::create_directories(raw.parent_path());
  ASSERT_TRUE(fixtures::write_dng(raw, fixtures::DngSpec{}));
  const std::string id = import(raw);
  ASSERT_TRUE(read({id}, options(2)));
  const fs::path copy = lib->thumbs_dir() / "analysis" / (id + ".jpg");
  const auto whole = fs::file_size(copy);
  for (const auto cut : {std::uintmax_t{0}, whole / 2}) {
    fs::resize_file(copy, cut);
    auto [report, err] = read_telling({id}, options(2));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->errors, 0u) << cut << err;
    EXPECT_EQ(report->counts, (std::map<std::string, std::uint64_t>{{"UNKNOWN", 1}})) << cut;
    EXPECT_EQ(latest(id), (std::pair<std::string, std::string>{"UNKNOWN", "tesseract"})) << cut;
    EXPECT_TRUE(image::decode_file(copy)) << cut;
  }
}

namespace {

class ShortOfMemoryRead : public FakeOcrRun {
 protected:
  void SetUp() override {
    if (!testsupport::memory_limits_work()) GTEST_SKIP() << testsupport::memory_limits_unusable;
    ASSERT_NO_FATAL_FAILURE(FakeOcrRun::SetUp());
  }

  // A photo of the file, with the number 12; stored as it is, as a file this large would not import.
  std::string photo_of(const fs::path& file) {
    const std::string id = "00000000-0000-4000-8000-000000000001";
    testsupport::insert_asset(*lib, event, id);
    testsupport::insert_file(*lib, id, file.string());
    insert_number(*lib, event, id, "12", "confirmed");
    return id;
  }

  // The reading of the photos in a child process that may map only `spare` bytes more; answers
  // its errors, or -1 when the run failed.
  int errors_with_memory_to_spare(std::size_t spare, const std::vector<std::string>& ids, const cloud::ReadOptions& o) {
    const int code = testsupport::exit_code_with_memory_to_spare(spare, [&] {
      auto opened = library::Library::open(dir / "library.sqlite");
      if (!opened) return 100;
      auto report = cloud::read_photos(
          *opened, event, ids, std::nullopt, [](std::uint64_t, std::uint64_t) {}, o);
      return report ? int(report->errors) : 101;
    });
    return code >= 100 ? -1 : code;
  }
};

}  // namespace

// Memory short while decoding a photo is the computer's failure, not the photo's: the photo keeps
// its numbers, and the run goes on.
TEST_F(ShortOfMemoryRead, ADecoderShortOfMemoryLeavesThePhotoAsItWas) {
  // Its pixels (it declares 12000 x 9000) do not fit in what the run is given.
  fs::create_directories(dir / "photos");
  auto declared_large = fixtures::png_bomb_bytes(12000, 9000);
  ASSERT_TRUE(declared_large && fixtures::write_bytes(dir / "photos" / "large.png", *declared_large));
  const std::vector<std::string> ids{photo_of(dir / "photos" / "large.png"), import_png("n46-c.png")};

  ASSERT_EQ(errors_with_memory_to_spare(100u << 20, ids, options(1)), 1) << "the run failed";
  EXPECT_EQ(latest(ids[0]), Latest{});
  EXPECT_EQ(numbers_of(ids[0]), std::vector<std::string>{"12 confirmed ocr"});
  EXPECT_EQ(latest(ids[1]), (std::pair<std::string, std::string>{"CONFIRMED", "tesseract"}));
  EXPECT_EQ(program_read(), (std::vector<std::string>{(dir / "photos" / "n46-c.png").string()}));
}

// The model reader decoding a photo on a computer short of memory leaves the photo as the OCR
// reader does: it keeps its numbers, and the run goes on.
TEST_F(ShortOfMemoryRead, TheModelReaderShortOfMemoryLeavesThePhotoAsItWas) {
  // Its pixels (8000 x 6000 RGB, 144 MB) do not fit in what the reading is given; its file is small.
  fixtures::PngSpec large;
  large.upright = image::Image{8000, 6000, 3, std::vector<std::uint8_t>(std::size_t(8000) * 6000 * 3, 90)};
  fs::create_directories(dir / "photos");
  ASSERT_TRUE(fixtures::write_png(dir / "photos" / "large.png", large));
  large.upright = {};
  const std::string id = import(dir / "photos" / "large.png");
  insert_number(*lib, event, id, "12", "confirmed");
  // The decoding fails before anything is asked of the model server: none listens there.
  testsupport::ScopedEnv attached("VIRETA_VISION_URL", "http://127.0.0.1:9");

  ASSERT_EQ(errors_with_memory_to_spare(64u << 20, {id}, cloud::ReadOptions{}), 1) << "the run failed";
  EXPECT_EQ(latest(id), Latest{});
  EXPECT_EQ(numbers_of(id), std::vector<std::string>{"12 confirmed ocr"});
}
