// Online reading through the real server program: credentials from the environment read once at
// start and kept from every program it starts, the reading job's online part and the online
// re-check job against the reading-service stub, both without usable credentials, and the account
// key never leaving the request body.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db.h"
#include "fixtures.h"
#include "library.h"
#include "support/answers.h"
#include "support/fake_program.h"
#include "support/library_rows.h"
#include "support/reading_stub.h"
#include "support/scoped_env.h"
#include "support/served_library.h"
#include "support/stub_model_server.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;
using testsupport::ReadingStub;
using testsupport::ScopedEnv;

// Every wait for a job's end in this file, and the deadline of the polling loop in the kill test,
// is allowed up to 600 seconds.
constexpr std::chrono::seconds job_limit{600};
// A distinctive account key: the stub is built with it, and the leak checks search files, logs and
// answers for this exact text.
const std::string key = "KEY-zq81-do-not-leak";
// The job error expected when the credentials are missing or unusable; it names the three
// environment variables but none of their values.
const std::string unread =
    "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. VIRETA_CLOUD_URL, "
    "VIRETA_CLOUD_KEY, VIRETA_CLOUD_DEVICE";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server program this test started: its child named vireta-devserver.
pid_t devserver_pid() {
  // A child's /proc/<pid>/stat begins with its pid, its command name in parentheses, its state
  // letter and its parent pid; entries without a readable stat fail the read and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    // The kernel cuts a command name to 15 characters, so vireta-devserver shows as
    // "(vireta-devserve)"; only a direct child of this test process matches.
    if (stat >> pid >> name >> state >> parent && parent == ::getpid() && name == "(vireta-devserve)")
      return static_cast<pid_t>(std::stol(pid));
  }
  // 0 means no matching child was found; the caller asserts a positive pid before sending any
  // signal.
  return 0;
}

// Fills the library before the server starts, then drives jobs over HTTP. It collects every answer
// text for the key search and reads each photo's cloud task row.
class OnlineJobs : public testsupport::ServedLibraryTest {
 protected:
  // Photos 601 ... 600+count pixels wide, imported into the event "ev" before the server starts.
  void prepare(std::size_t count) {
    // Runs before start_server, so the event and photos already exist when the server opens the
    // library.
    auto lib = library();
    testsupport::insert_event(lib, "ev");
    std::vector<std::string> paths;
    for (std::size_t n = 1; n <= count; ++n) {
      auto file = dir / "photos" / ("p" + std::to_string(n) + ".jpg");
      fs::create_directories(file.parent_path());
      fixtures::JpegSpec spec;
      // Each photo has its own width, and the stub's answers are keyed by size: photo 3 is
      // 603×300.
      spec.width = width(n);
      spec.height = 300;
      ASSERT_TRUE(fixtures::write_jpeg(file, spec));
      paths.push_back(file.string());
    }
    ASSERT_TRUE(lib.import_paths_with_progress("ev", paths, [](std::size_t, std::size_t) {}));
    for (std::size_t n = 1; n <= count; ++n) {
      // ids keeps file order, so ids[n - 1] is photo n throughout the tests.
      auto id = lib.asset_id_for_path("ev", paths[n - 1]);
      ASSERT_TRUE(id && *id);
      ids.push_back(**id);
    }
  }
  static std::uint32_t width(std::size_t n) { return 600 + static_cast<std::uint32_t>(n); }

  // Starts the job and answers its final status; every answer body is kept for the leak check.
  json run(const std::string& route) {
    auto started = api->post(route, json{{"event_id", "ev"}});
    EXPECT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
    // Both the start answer and the final status dump are added to answers, which is later
    // searched for the key.
    if (started) answers += started->body;
    auto status = api->wait_for_job(job_limit);
    answers += status.dump();
    return status;
  }

  // One string per photo, "state updated_at", or "-" when no cloud task row exists. Comparing two
  // calls therefore detects a change of state or of update time.
  std::vector<std::string> tasks() {
    auto lib = library();
    std::vector<std::string> states;
    for (const auto& id : ids) {
      auto state =
          db::first_text(lib.conn(), "SELECT state || ' ' || updated_at FROM cloud_tasks WHERE asset_id = ?1", id);
      // The outer check is the query succeeding, the inner one a row being found.
      states.push_back(state && *state ? **state : "-");
    }
    return states;
  }

  // The stub expects this key and the device "dev-1", and it records the problems it finds with
  // each request it receives.
  ReadingStub stub{key, "dev-1"};
  std::vector<std::string> ids;
  std::string answers;
};

TEST_F(OnlineJobs, ReadingAndRecheckOnlineWithEveryFailureAndTheKeyStaysInside) {
  ASSERT_NO_FATAL_FAILURE(prepare(6));
  // Reading: 1 and 4 answered, 2 refused alone (read here), 3 another error while 1 got an answer
  // (read here); second batch: 5 cut off, which stops the online part; 6 answered.
  stub.answer({width(1), 300}, {{.body = R"({"manual_review":false,"candidates":[{"number":"11"}]})"}});
  // Then the re-checks of 2, 3 and 5 (queued in the order their local readings ended, so every
  // one of them answers alike): all refused for the account; then 2 answered, 3 and 5 over the limit.
  const ReadingStub::Answer account_refused{.status = 401};
  const ReadingStub::Answer over_limit{.status = 402, .body = R"({"error":"Credito finito."})"};
  // One list per photo, scripted for its successive requests: first the reading, then the two
  // re-checks.
  stub.answer({width(2), 300},
              {{.status = 422, .body = R"({"error":"Foto mossa."})"}, account_refused, {.body = R"({"model":"m"})"}});
  stub.answer({width(3), 300}, {{.status = 500}, account_refused, over_limit});
  stub.answer({width(5), 300},
              {{.body = "{\"candidates\":[]}", .way = ReadingStub::Way::Cut}, account_refused, over_limit});
  ScopedEnv url("VIRETA_CLOUD_URL", stub.base().c_str());
  ScopedEnv account("VIRETA_CLOUD_KEY", key.c_str());
  ScopedEnv device("VIRETA_CLOUD_DEVICE", "dev-1");
  // Capture starts before the server starts, so everything the server writes to standard error can
  // be searched for the key.
  testing::internal::CaptureStderr();
  start_server();

  auto reading = run("/api/analyze");
  ASSERT_EQ(reading["error"], nullptr) << reading;
  const auto& report = reading["report"];
  // Photos 1, 4 and 6 were read online; 2, 3 and 5 were read by the local program.
  EXPECT_EQ(report["online"], 3) << report;
  EXPECT_EQ(report["offline"], 3) << report;
  EXPECT_EQ(report["reader"], "mixed") << report;
  // The cut-off answer for photo 5 is reported as the reason the online part stopped.
  EXPECT_EQ(report["stopped"]["kind"], "offline") << report;
  EXPECT_TRUE(report["stopped"]["message"].get<std::string>().starts_with("Risposta interrotta: ")) << report;
  EXPECT_EQ(body_json(api->get("/api/assets?event=ev"))["assets"].size(), 6u);

  // The re-check of the photos left uncertain: the account refused, then the limit.
  auto refused = run("/api/cloud");
  EXPECT_EQ(refused["kind"], "cloud");
  // The first re-check ends on the 401 with this sentence; the second re-check ends with the 402
  // body's own error text.
  EXPECT_EQ(refused["error"], "Il servizio online ha rifiutato la richiesta.") << refused;
  auto limited = run("/api/cloud");
  EXPECT_EQ(limited["error"], "Credito finito.") << limited;
  // The asset and event listings are added too, so the key is also checked in what the API shows.
  answers += api->get("/api/assets?event=ev")->body + api->get("/api/events")->body;
  // The server is stopped before the captured output and the library files are read.
  server.reset();
  const std::string err = testing::internal::GetCapturedStderr();

  for (const auto& received : stub.received()) EXPECT_EQ(received.problems, std::vector<std::string>{});
  for (const auto& [where, text] :
       std::vector<std::pair<std::string, std::string>>{{"library", file_text(dir / "library.sqlite")},
                                                        {"wal", file_text(dir / "library.sqlite-wal")},
                                                        {"ui.log", file_text(dir / "ui.log")},
                                                        {"stderr", err},
                                                        {"answers", answers}}) {
    // The key must appear in none of these places: the database, its WAL, the UI log, standard
    // error, or the API answers.
    EXPECT_EQ(text.find(key), std::string::npos) << "the key is in " << where;
  }
}

// The programs the server starts inherit none of the three variables: the model server (which
// fails at its start here, so the photo goes on to the OCR program) and the OCR program record
// their environment, while the photos are still read online with the credentials.
TEST_F(OnlineJobs, NoProgramTheServerStartsSeesTheCredentials) {
  ASSERT_NO_FATAL_FAILURE(prepare(2));
  stub.answer({width(1), 300}, {{.body = R"({"manual_review":false,"candidates":[{"number":"11"}]})"}});
  stub.answer({width(2), 300}, {{.status = 422, .body = R"({"error":"Foto mossa."})"}});
  const auto models = testsupport::small_models();
  // vision.json lists the ready model files with their sizes and hashes, plus health-check timing,
  // and VIRETA_DEVSERVER_VISION points the server at it.
  testsupport::make_ready(dir / "models", models);
  json table{{"files", json::array()}, {"limits", {{"health_deadline_ms", 20000}, {"health_pause_ms", 50}}}};
  for (const auto& file : models.files)
    table["files"].push_back({{"name", file.name}, {"size", file.size}, {"sha256", *file.sha256}});
  std::ofstream(dir / "vision.json") << table.dump();
  ScopedEnv vision("VIRETA_DEVSERVER_VISION", (dir / "vision.json").c_str());
  ScopedEnv attached("VIRETA_VISION_URL", nullptr);
  // Configured to exit with code 1 as soon as it starts; its log keeps the environment of each
  // start.
  testsupport::StubModelServer model_server(json{{"exit_at_start", {{"after_ms", 0}, {"code", 1}}}});
  const auto ocr_environment = dir / "ocr-environment";
  // The fake OCR program appends its environment to a file, then runs the real program with the
  // same arguments.
  testsupport::FakeProgram ocr("tesseract",
                               "env >> '" + ocr_environment.string() + "'\nexec /usr/bin/tesseract \"$@\"\n");
  ScopedEnv url("VIRETA_CLOUD_URL", stub.base().c_str());
  ScopedEnv account("VIRETA_CLOUD_KEY", key.c_str());
  ScopedEnv device("VIRETA_CLOUD_DEVICE", "dev-1");
  start_server();

  auto reading = run("/api/analyze");
  ASSERT_EQ(reading["error"], nullptr) << reading;
  // Photo 1 is answered online with "11"; photo 2 gets a 422 and is read locally.
  EXPECT_EQ(reading["report"]["online"], 1) << reading;
  EXPECT_EQ(reading["report"]["offline"], 1) << reading;
  auto numbers = library().confirmed_numbers(ids[0]);
  ASSERT_TRUE(numbers);
  EXPECT_EQ(*numbers, std::vector<std::string>{"11"});

  json started = json::array();
  for (const auto& entry : model_server.log())
    if (entry.contains("environment")) started.push_back(entry["environment"]);
  // Without at least one recorded start of the model server, the check below would prove nothing
  // about it.
  ASSERT_FALSE(started.empty());
  const std::string seen_by_ocr = file_text(ocr_environment);
  const std::string seen_by_model = started.dump();
  for (const auto& seen : {seen_by_ocr, seen_by_model}) {
    // PATH being present shows the environment was actually recorded.
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    // Neither the variables' common prefix, the key, nor the stub's address may be visible to a
    // started program.
    for (const auto& secret : {std::string("VIRETA_CLOUD_"), key, stub.base()})
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
}

TEST_F(OnlineJobs, RecheckStoresAnswersAndCountsRefusals) {
  ASSERT_NO_FATAL_FAILURE(prepare(3));
  {
    auto lib = library();
    // Every photo is queued for the online re-check before the server starts.
    for (const auto& id : ids) ASSERT_TRUE(lib.queue_cloud(id));
  }
  stub.answer({width(1), 300}, {{.body = R"({"manual_review":false,"candidates":[{"number":"7"}]})"}});
  stub.answer({width(2), 300}, {{.status = 422}});
  ScopedEnv url("VIRETA_CLOUD_URL", stub.base().c_str());
  ScopedEnv account("VIRETA_CLOUD_KEY", key.c_str());
  ScopedEnv device("VIRETA_CLOUD_DEVICE", "dev-1");
  start_server();

  // Starts without a known event are refused before any job runs.
  EXPECT_EQ(error_of(api->post("/api/cloud", json{{"event_id", "nope"}})), "Evento non trovato.");
  EXPECT_EQ(error_of(api->post("/api/cloud", json::object())), "Scegli o crea un evento.");
  auto status = run("/api/cloud");
  ASSERT_EQ(status["error"], nullptr) << status;
  // Two tasks are done and one has failed; only the first two tasks' states are checked by
  // position.
  EXPECT_EQ(status["report"], (json{{"done", 2}, {"failed", 1}}));
  auto states = tasks();
  EXPECT_TRUE(states[0].starts_with("done ")) << states[0];
  EXPECT_TRUE(states[1].starts_with("failed ")) << states[1];
}

TEST_F(OnlineJobs, KilledWhileTheServiceHoldsABatchEachPhotoHasItsWholeReadingOrNone) {
  ASSERT_NO_FATAL_FAILURE(prepare(6));
  {
    auto lib = library();
    for (const auto& id : ids) ASSERT_TRUE(lib.queue_cloud(id));
  }
  for (std::size_t n = 1; n <= 6; ++n) {
    // Each answer carries two numbers, n and n+10; photo 3, for example, is answered with "3" and
    // "13".
    ReadingStub::Answer answer{.body = R"({"manual_review":false,"candidates":[{"number":")" + std::to_string(n) +
                                       R"("},{"number":")" + std::to_string(n + 10) + R"("}]})"};
    // Photos 5 and 6 get answers that stall, so the server is still holding a batch when it is
    // killed.
    if (n > 4) answer.way = ReadingStub::Way::Stall;
    stub.answer({width(n), 300}, {answer});
  }
  ScopedEnv url("VIRETA_CLOUD_URL", stub.base().c_str());
  ScopedEnv account("VIRETA_CLOUD_KEY", key.c_str());
  ScopedEnv device("VIRETA_CLOUD_DEVICE", "dev-1");
  start_server();
  auto started = api->post("/api/cloud", json{{"event_id", "ev"}});
  ASSERT_TRUE(started && started->status == 200);
  const auto limit = std::chrono::steady_clock::now() + job_limit;
  while (stub.received().size() < 6 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // All six requests must have reached the stub before the kill.
  ASSERT_EQ(stub.received().size(), 6u);
  const pid_t pid = devserver_pid();
  ASSERT_GT(pid, 0);
  // The server process itself is killed with SIGKILL, so it gets no chance to finish its writes;
  // server.reset then cleans up.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  server.reset();

  auto lib = library();
  for (std::size_t n = 1; n <= 6; ++n) {
    const auto& id = ids[n - 1];
    auto numbers = lib.confirmed_numbers(id);
    ASSERT_TRUE(numbers);
    auto latest = lib.latest_recognition(id);
    ASSERT_TRUE(latest);
    if (n <= 4) {
      std::vector<std::string> both{std::to_string(n), std::to_string(n + 10)};
      // The expectation uses string order: for n=4, {"4","14"} becomes {"14","4"}.
      std::ranges::sort(both);
      EXPECT_EQ(*numbers, both) << n;
      // Photos answered before the kill hold both numbers and a latest reading of CONFIRMED from
      // the cloud.
      EXPECT_EQ(*latest, (std::pair<std::string, std::string>{"CONFIRMED", "cloud"})) << n;
    } else {
      // The stalled photos have neither numbers nor a reading, and both stay pending in their
      // original order.
      EXPECT_TRUE(numbers->empty()) << n;
      EXPECT_EQ(*latest, std::nullopt) << n;
    }
  }
  auto waiting = lib.pending_cloud("ev");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, (std::vector<std::string>{ids[4], ids[5]}));
}

TEST_F(OnlineJobs, WithoutUsableCredentialsNothingIsSentAndNoTaskChanges) {
  ASSERT_NO_FATAL_FAILURE(prepare(1));
  {
    auto lib = library();
    ASSERT_TRUE(lib.queue_cloud(ids[0]));
  }
  const auto before = tasks();
  struct Case {
    const char* url;
    const char* key;
    const char* device;
    const char* line;  // on standard error
  };
  // Kept in a named string so the pointer returned by c_str stays valid for the case list.
  const std::string stub_url = stub.base();
  // Three cases: no variables at all; no device; and a URL other than the stub's. Each one must
  // fail the job with unread and leave every task unchanged.
  for (const auto& c :
       {Case{nullptr, nullptr, nullptr, nullptr}, Case{stub_url.c_str(), key.c_str(), nullptr, "VIRETA_CLOUD_DEVICE"},
        Case{"http://reader.example", key.c_str(), "dev-1", "VIRETA_CLOUD_URL"}}) {
    ScopedEnv url("VIRETA_CLOUD_URL", c.url);
    ScopedEnv account("VIRETA_CLOUD_KEY", c.key);
    ScopedEnv device("VIRETA_CLOUD_DEVICE", c.device);
    testing::internal::CaptureStderr();
    start_server();
    auto status = run("/api/cloud");
    EXPECT_EQ(status["error"], unread) << status;
    EXPECT_EQ(tasks(), before);
    server.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    // The case with no variables checks no particular line; every case checks that the key never
    // appears.
    if (c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    EXPECT_EQ(err.find(key), std::string::npos) << err;
  }
  // Across all three cases, the stub never received a request.
  EXPECT_TRUE(stub.received().empty());
}

}  // namespace
