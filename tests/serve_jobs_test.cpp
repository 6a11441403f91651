/*
 * Exercises serve::Jobs, which runs one background job at a time on a library connection of its
 * own and reports it through a JSON snapshot: kind, folder, done and total, report or error, and
 * whether it is running. A start while a job runs is refused with a sentence naming the running
 * kind, and a finished job's outcome stays until the next start clears it. Tests hold a job open
 * with promises, read the snapshot mid-run, then poll it until running turns false.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "library.h"
#include "serve.h"
#include "support/processes.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;
using serve::JobKind;

// Every system refusal in these tests ends the job with this prefix followed by the system's own
// message.
const std::string computer_stopped = "Il computer non ha potuto continuare il lavoro: ";

class JobRunner : public testing::Test {
 protected:
  std::filesystem::path library_path() const { return dir / "library.sqlite"; }

  // Polls the status until the job has recorded its outcome; a pause of zero looks again at once.
  json finished(const serve::Jobs& jobs, std::chrono::microseconds pause = std::chrono::milliseconds(5)) {
    // Twenty seconds is the limit; on timeout the test fails but still gets the last snapshot to
    // compare.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = jobs.snapshot();
      // running turning false is the sign that the report or error has been recorded.
      if (!status["running"].get<bool>()) return status;
      std::this_thread::sleep_for(pause);
    }
    ADD_FAILURE() << "the job did not finish";
    return jobs.snapshot();
  }

  // A job that waits until released, so a test can look at it while it runs.
  struct Gate {
    std::promise<void> started;
    std::promise<void> release;
    // released is built from release, which is declared just above and so constructed first;
    // swapping the two members would call get_future on an unbuilt promise.
    std::shared_future<void> released = release.get_future().share();
  };

  // The job sets started as its body begins and then waits for release; it captures the Gate by
  // reference, so every test here waits for the job to finish before its Gate goes out of scope.
  serve::Job waiting_job(Gate& gate) {
    return [&gate](library::Library&, const serve::JobProgress&) -> Result<json> {
      gate.started.set_value();
      gate.released.wait();
      return json{{"ok", true}};
    };
  }

  testsupport::TempDir dir;
};

TEST_F(JobRunner, IdleBeforeAnyJob) {
  serve::Jobs jobs(library_path());
  // Keys come out sorted, and an idle runner reports zeros, empty strings and nulls.
  EXPECT_EQ(jobs.snapshot().dump(),
            R"({"done":0,"error":null,"folder":"","kind":"","report":null,"running":false,"total":0})");
}

TEST_F(JobRunner, ReportsProgressAndKeepsItWithTheReport) {
  serve::Jobs jobs(library_path());
  std::promise<void> reported;
  std::promise<void> release;
  auto released = release.get_future();
  // The folder text given to start comes back as "folder", and the body gets a library opened on
  // the runner's path.
  ASSERT_TRUE(jobs.start(JobKind::Import, "/foto/gara", [&](library::Library& lib, const serve::JobProgress& progress) {
    EXPECT_EQ(lib.db_path(), library_path());
    progress(3, 10);
    reported.set_value();
    released.wait();
    progress(7, 10);
    return Result<json>(json{{"imported", 7}});
  }));
  reported.get_future().wait();
  // The first progress call is visible while the job is still running.
  EXPECT_EQ(jobs.snapshot().dump(),
            R"({"done":3,"error":null,"folder":"/foto/gara","kind":"import","report":null,"running":true,"total":10})");
  release.set_value();
  // The last progress, 7 of 10, stays beside the report after the job ends.
  EXPECT_EQ(finished(jobs).dump(),
            R"({"done":7,"error":null,"folder":"/foto/gara","kind":"import","report":{"imported":7},)"
            R"("running":false,"total":10})");
}

TEST_F(JobRunner, SecondStartIsRefusedWithTheRunningKindsSentence) {
  const std::pair<JobKind, const char*> kinds[] = {
      {JobKind::Import, "Un import è già in corso. Aspetta che finisca."},
      {JobKind::Analyze, "Una lettura dei numeri è già in corso. Aspetta che finisca."},
      {JobKind::Quality, "Un controllo della qualità è già in corso. Aspetta che finisca."},
      {JobKind::Faces, "La ricerca delle persone è in corso. Aspetta che finisca."},
      {JobKind::Model, "Il download del lettore dei numeri è in corso. Aspetta che finisca."},
      {JobKind::Check, "La prova di velocità è in corso. Aspetta che finisca."},
      {JobKind::Cloud, "Una verifica online è già in corso. Aspetta che finisca."},
      {JobKind::Export, "Un'esportazione è già in corso. Aspetta che finisca."},
      {JobKind::Xmp, "La scrittura delle parole chiave è già in corso. Aspetta che finisca."},
  };
  serve::Jobs jobs(library_path());
  for (auto [kind, sentence] : kinds) {
    Gate gate;
    ASSERT_TRUE(jobs.start(kind, "", waiting_job(gate)));
    gate.started.get_future().wait();
    auto before = jobs.snapshot();

    bool ran = false;
    auto refused = jobs.start(JobKind::Import, "/altro", [&ran](library::Library&, const serve::JobProgress&) {
      ran = true;
      return Result<json>(json::object());
    });
    // The refusal names the running kind, not the one asked for, leaves the snapshot as it was and
    // never runs the second body.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error::Error::message(sentence));
    EXPECT_EQ(jobs.snapshot(), before);
    EXPECT_EQ(before["kind"], serve::job_kind_text(kind));

    gate.release.set_value();
    finished(jobs);
    EXPECT_FALSE(ran);
  }
}

TEST_F(JobRunner, ThrowingJobEndsInterrupted) {
  serve::Jobs jobs(library_path());
  ASSERT_TRUE(jobs.start(JobKind::Faces, "", [](library::Library&, const serve::JobProgress& progress) -> Result<json> {
    progress(1, 4);
    // An exception from the body ends the job with the interrupted sentence and keeps the progress
    // made before it, here 1 of 4.
    throw std::runtime_error("broken invariant");
  }));
  EXPECT_EQ(finished(jobs).dump(),
            R"({"done":1,"error":"Il lavoro si è interrotto.","folder":"","kind":"faces","report":null,)"
            R"("running":false,"total":4})");
}

// The computer refusing a job what it needs (a thread, memory) ends it with the system's words.
TEST_F(JobRunner, AJobTheComputerStopsEndsWithTheSystemsWords) {
  // A thread that cannot be had and memory that cannot be allocated each end the job with the
  // prefix, the system's sentence for that failure and no report.
  const struct {
    std::function<void()> refuse;
    std::string error;
  } cases[] = {
      {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       computer_stopped + "Resource temporarily unavailable"},
      {[] { throw std::bad_alloc(); }, computer_stopped + "Cannot allocate memory"},
  };
  serve::Jobs jobs(library_path());
  for (const auto& c : cases) {
    ASSERT_TRUE(jobs.start(JobKind::Analyze, "", [&c](library::Library&, const serve::JobProgress&) -> Result<json> {
      c.refuse();
      return json::object();
    }));
    auto status = finished(jobs);
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["report"], nullptr);
  }
}

// A job whose own thread the system refuses ends at once, with the system's words, and leaves the
// runner free.
TEST_F(JobRunner, AJobWhoseThreadIsRefusedEndsWithTheSystemsWords) {
  // The block runs through exit_code_with_tasks(1, …), where the job's thread is refused; without
  // the means to act as another user the test is skipped.
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  const std::string refused = computer_stopped + "Resource temporarily unavailable";
  const int code = testsupport::exit_code_with_tasks(1, [&] {
    serve::Jobs jobs(library_path());
    auto started = jobs.start(JobKind::Import, "", [](library::Library&, const serve::JobProgress&) -> Result<json> {
      return json::object();
    });
    // Here start itself fails with the system sentence, and the snapshot already shows the job
    // ended with it and not running.
    if (started || serve::user_message(started.error()) != refused) return 1;
    const auto status = jobs.snapshot();
    return status["running"] == false && status["error"] == refused ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: the start did not fail with the system's words; 2: the status did not end with them";
}

TEST_F(JobRunner, FailedJobCarriesTheUserSentence) {
  serve::Jobs jobs(library_path());
  ASSERT_TRUE(jobs.start(JobKind::Export, "/dest", [](library::Library&, const serve::JobProgress&) -> Result<json> {
    // A failing result ends the job with that error's user sentence and no report.
    return fail(error::Error::event_not_found());
  }));
  auto status = finished(jobs);
  EXPECT_EQ(status["error"], "Evento non trovato.");
  EXPECT_EQ(status["report"], nullptr);
}

TEST_F(JobRunner, LibraryThatCannotOpenNeverRunsTheBody) {
  auto unreachable = dir / "not-a-folder" / "library.sqlite";
  // A plain file where the library's folder should be makes the open fail.
  std::ofstream(dir / "not-a-folder") << "a file where the folder should be";
  auto expected = library::Library::open(unreachable);
  ASSERT_FALSE(expected);

  serve::Jobs jobs(unreachable);
  bool ran = false;
  // start still succeeds because the job opens the library itself; the open's failure becomes the
  // job's error and the body never runs.
  ASSERT_TRUE(jobs.start(JobKind::Xmp, "", [&ran](library::Library&, const serve::JobProgress&) {
    ran = true;
    return Result<json>(json::object());
  }));
  auto status = finished(jobs);
  EXPECT_FALSE(ran);
  EXPECT_EQ(status["error"], serve::user_message(expected.error()));
}

TEST_F(JobRunner, NewStartClearsTheLastOutcome) {
  serve::Jobs jobs(library_path());
  ASSERT_TRUE(jobs.start(JobKind::Quality, "", [](library::Library&, const serve::JobProgress& progress) {
    progress(5, 5);
    return Result<json>(fail(error::Error::message("Qualcosa non va.")));
  }));
  EXPECT_EQ(finished(jobs)["error"], "Qualcosa non va.");

  Gate gate;
  ASSERT_TRUE(jobs.start(JobKind::Import, "3 elementi trascinati", waiting_job(gate)));
  gate.started.get_future().wait();
  // The new start clears the error and report and resets done and total to zero, although the last
  // job reached 5 of 5.
  EXPECT_EQ(jobs.snapshot().dump(),
            R"({"done":0,"error":null,"folder":"3 elementi trascinati","kind":"import","report":null,)"
            R"("running":true,"total":0})");
  gate.release.set_value();
  EXPECT_EQ(finished(jobs)["report"], (json{{"ok", true}}));
}

// A job started the moment the one before it is seen to end is not closed by that one's thread,
// which may still be on its way out.
TEST_F(JobRunner, JobStartedAsTheLastOneEndsStaysItsOwn) {
  serve::Jobs jobs(library_path());
  // Two hundred rounds give a rare ordering many chances to appear.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(jobs.start(JobKind::Quality, "",
                           [](library::Library&, const serve::JobProgress&) { return Result<json>(json::object()); }));
    // A pause of zero notices the end as early as possible, while the old job's thread may still
    // be finishing.
    finished(jobs, {});
    Gate gate;
    ASSERT_TRUE(jobs.start(JobKind::Import, "", waiting_job(gate)));
    gate.started.get_future().wait();
    // The short sleep gives that old thread time to run its last steps; if it closed the runner,
    // running would read false here.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The snapshot is taken before release so the new job is certainly still running.
    const auto status = jobs.snapshot();
    gate.release.set_value();
    ASSERT_TRUE(status["running"].get<bool>()) << "round " << i << ": " << status.dump();
    ASSERT_EQ(finished(jobs)["report"], (json{{"ok", true}})) << "round " << i;
  }
}

TEST_F(JobRunner, JobConnectionIsItsOwn) {
  // The job writes through its own connection while the caller keeps one open on the same file.
  auto mine = library::Library::open(library_path());
  ASSERT_TRUE(mine);
  serve::Jobs jobs(library_path());
  ASSERT_TRUE(jobs.start(JobKind::Import, "", [](library::Library& lib, const serve::JobProgress&) -> Result<json> {
    auto id = lib.create_event("Gara", std::nullopt, std::nullopt, false);
    if (!id) return fail(id.error());
    return json{{"id", *id}};
  }));
  auto status = finished(jobs);
  ASSERT_EQ(status["error"], nullptr) << status.dump();
  auto name = mine->event_name(status["report"]["id"].get<std::string>());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Gara");
}

}  // namespace
