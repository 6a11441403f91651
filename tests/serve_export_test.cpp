// The export and sidecar routes over real HTTP: their refusals, how the request chooses the
// kind and the numbers, and the jobs' reports.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/folder_files.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/served_library.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::files_under;
using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

// Exercises the export and sidecar routes over HTTP against a library seeded with one event: photo
// a1 has a raw and a JPEG file and confirmed number 46, a2 has one JPEG and no number.
// ExportRoutes posts a job, waits for its final status, and compares the report with the files
// written under the destination. Interrupted starts a development server itself, kills it with
// SIGKILL once a job has made progress, checks that what remains on disk is whole, then restarts
// and runs the job again. In each fixture the library rows are written before the server starts.
class ExportRoutes : public testsupport::ServedLibraryTest {
 protected:
  void SetUp() override {
    {
      auto lib = library::Library::open(dir / "library.sqlite");
      ASSERT_TRUE(lib) << lib.error().display();
      auto made = lib->create_event("Gara", std::nullopt, std::nullopt, false);
      ASSERT_TRUE(made);
      event = *made;
      const auto shoot = dir / "shoot";
      fs::create_directories(shoot);
      // Each file holds its own name, so the files differ in content.
      for (const auto* name : {"IMG_1.cr2", "IMG_1.jpg", "IMG_2.jpg"}) std::ofstream(shoot / name) << name;
      testsupport::insert_asset(*lib, event, "a1");
      testsupport::insert_file(*lib, "a1", (shoot / "IMG_1.cr2").string());
      testsupport::insert_file(*lib, "a1", (shoot / "IMG_1.jpg").string());
      // Only a1 has a number; a2 lands under Unknown in every export.
      testsupport::insert_number(*lib, event, "a1", "46", "confirmed");
      testsupport::insert_asset(*lib, event, "a2");
      testsupport::insert_file(*lib, "a2", (shoot / "IMG_2.jpg").string());
    }
    start_server();
  }

  // Runs the job to its end; its final status.
  json run(const std::string& path, const json& body) {
    auto answer = api->post(path, body);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    // The job's final status, with its kind, folder, error and report.
    return api->wait_for_job();
  }

  std::string event;
};

TEST_F(ExportRoutes, RefusalsNameTheMissingPiece) {
  const std::string out = (dir / "out").string();
  // An empty body fails on the event before the destination is checked.
  EXPECT_EQ(error_of(api->post("/api/export", json::object())), "Scegli o crea un evento.");
  EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", event}})), "Manca il campo destination.");
  EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", event}, {"destination", "  "}})),
            "Manca il campo destination.");
  EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", "nope"}, {"destination", out}})),
            "Evento non trovato.");
  EXPECT_EQ(error_of(api->post("/api/xmp", json::object())), "Scegli o crea un evento.");
  EXPECT_EQ(error_of(api->post("/api/xmp", json{{"event_id", "nope"}})), "Evento non trovato.");
  // No refusal created the destination folder.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ExportRoutes, TheRequestChoosesKindAndNumbers) {
  struct Case {
    json request;
    std::vector<std::string> files;
    json errors = json::array();
  };
  // raw copies only raw files and reports a2 as having none; no kind gives JPEGs; an unknown kind
  // copies every file; numbers are trimmed, non-texts dropped, and a list of blanks means every
  // number.
  const Case cases[] = {
      {{{"kind", "raw"}, {"with_looks", true}}, {"Rider_46/IMG_1.cr2"}, {"IMG_2.jpg: nessun file RAW"}},
      {{{"with_looks", true}}, {"Rider_46/IMG_1.jpg", "Unknown/IMG_2.jpg"}},
      {{{"kind", "other"}, {"with_looks", "true"}, {"numbers", {" ", ""}}},
       {"Rider_46/IMG_1.cr2", "Rider_46/IMG_1.jpg", "Unknown/IMG_2.jpg"}},
      {{{"kind", "jpeg"}, {"numbers", {" 46 ", 7}}}, {"Rider_46/IMG_1.jpg"}},
  };
  int run_number = 0;
  for (const auto& c : cases) {
    // A fresh folder per case keeps already at 0 and files_under limited to that case.
    const auto out = dir / ("out" + std::to_string(run_number++));
    auto body = c.request;
    body["event_id"] = event;
    // The padded destination is trimmed: the status folder matches out exactly.
    body["destination"] = "  " + out.string() + " ";
    auto status = run("/api/export", body);
    EXPECT_EQ(status["kind"], "export");
    EXPECT_EQ(status["folder"], out.string());
    EXPECT_EQ(status["error"], nullptr) << status;
    EXPECT_EQ(files_under(out), c.files) << c.request;
    EXPECT_EQ(status["report"],
              (json{{"already", 0}, {"copied", c.files.size()}, {"destination", out.string()}, {"errors", c.errors}}));
  }
}

// "~" names the home folder; any other destination that is not an absolute path is refused
// before a job starts, so nothing lands under the server's own working folder.
TEST_F(ExportRoutes, DestinationsAreAbsoluteOrUnderTheHomeFolder) {
  testsupport::TempDir home;
  // The server is restarted so it starts under the replaced HOME.
  testsupport::ScopedEnv home_variable("HOME", home.path().c_str());
  api.reset();
  server.reset();
  start_server();

  // A destination with an embedded NUL byte, refused like the relative paths.
  const std::string with_nul = (dir / "a").string() + std::string(1, '\0') + "b";
  for (const std::string& typed : {std::string("Consegna"), std::string("./x"), std::string("../x"),
                                   std::string("~user/x"), std::string("~x"), with_nul}) {
    EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", event}, {"destination", typed}})),
              "Scegli la cartella dove esportare.")
        << typed;
  }
  // An empty job kind shows that no refusal started a job.
  EXPECT_EQ(body_json(api->get("/api/job"))["kind"], "");
  for (const auto& stray : {fs::current_path() / "Consegna", fs::current_path() / "x", fs::current_path() / "~user",
                            fs::current_path() / "~x", dir / "a"})
    EXPECT_FALSE(fs::exists(stray)) << stray;
  // No refusal created anything under the home folder.
  EXPECT_TRUE(fs::is_empty(home.path()));

  for (const auto& [typed, folder] : {std::pair<std::string, fs::path>{"~/Consegna", home / "Consegna"},
                                      std::pair<std::string, fs::path>{" ~ ", home.path()}}) {
    auto status = run("/api/export", json{{"event_id", event}, {"destination", typed}, {"kind", "jpeg"}});
    EXPECT_EQ(status["error"], nullptr) << status;
    EXPECT_EQ(status["folder"], folder.string());
    EXPECT_EQ(status["report"]["destination"], folder.string()) << typed;
    // With kind jpeg both photos' JPEGs are copied.
    EXPECT_EQ(status["report"]["copied"], 2) << typed;
    EXPECT_TRUE(fs::is_regular_file(folder / "Rider_46/IMG_1.jpg")) << typed;
  }
}

// The prefix reads back without its control characters and names the folders so.
TEST_F(ExportRoutes, ControlCharactersLeaveTheFolderPrefix) {
  // The length of 4 keeps the trailing NUL in the prefix, along with the control byte inside it.
  ASSERT_EQ(api->post("/api/settings", json{{"settings", {{"folder_prefix", std::string("x\x01y\0", 4)}}}})->status,
            200);
  EXPECT_EQ(body_json(api->get("/api/settings"))["settings"]["folder_prefix"], "xy");
  const auto out = dir / "out";
  auto status = run("/api/export", json{{"event_id", event}, {"destination", out.string()}, {"kind", "jpeg"}});
  // Export folders are named prefix plus number, so a1 goes under xy46; a2 still goes under
  // Unknown.
  EXPECT_EQ(files_under(out), (std::vector<std::string>{"Unknown/IMG_2.jpg", "xy46/IMG_1.jpg"})) << status;
}

TEST_F(ExportRoutes, SidecarJobReportsItsCounts) {
  auto status = run("/api/xmp", json{{"event_id", event}});
  EXPECT_EQ(status["kind"], "xmp");
  EXPECT_EQ(status["folder"], "");
  // One sidecar is written, beside a1's files under the raw file's stem; no destination is
  // involved, so folder is empty.
  EXPECT_EQ(status["report"], (json{{"errors", json::array()}, {"skipped", 0}, {"written", 1}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "shoot/IMG_1.xmp"));
}

// The server killed with SIGKILL in the middle of a job: what it leaves in the photographer's
// folders is whole, and the next run picks up the rest.
class Interrupted : public testing::Test {
 protected:
  void start() {
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // emplace replaces any client left from a previous server.
    api.emplace(server->client());
  }

  // Starts the job and kills the server once at least one of its writes is done.
  void kill_during(const std::string& path, const json& body) {
    auto answer = api->post(path, body);
    ASSERT_TRUE(answer && answer->status == 200);
    for (;;) {
      auto status = body_json(api->get("/api/job"));
      if (!status["running"].get<bool>() || status["done"].get<std::uint64_t>() >= 1) break;
    }
    ::kill(server->pid(), SIGKILL);
    server.reset();
  }

  // The files under the folder that are not hidden temporary files; temporary ones are counted.
  std::vector<fs::path> final_files(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const auto name = entry.path().filename().string();
      // Files with the hidden temporary name pattern are leftovers of writes in progress and are
      // skipped.
      if (name.starts_with(".vireta-") && name.ends_with(".tmp")) continue;
      found.push_back(entry.path());
    }
    // Sorted so the list is stable across runs.
    std::ranges::sort(found);
    return found;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
};

TEST_F(Interrupted, AKilledExportLeavesWholeFilesAndTheNextRunCopiesTheRest) {
  constexpr int kPhotos = 6;
  std::string event;
  {
    auto lib = library::Library::open(dir / "library.sqlite");
    ASSERT_TRUE(lib);
    event = *lib->create_event("Gara", std::nullopt, std::nullopt, false);
    fs::create_directories(dir / "shoot");
    for (int i = 0; i < kPhotos; ++i) {
      const auto file = dir / "shoot" / ("IMG_" + std::to_string(i) + ".cr2");
      // Each 24 MiB file is filled with a byte of its own, so a partial copy or a copy of the
      // wrong source shows in the comparison.
      std::string bytes(24 << 20, char('a' + i));
      std::ofstream(file, std::ios::binary) << bytes;
      const std::string id = "p" + std::to_string(i);
      testsupport::insert_asset(*lib, event, id);
      testsupport::insert_file(*lib, id, file.string());
      testsupport::insert_number(*lib, event, id, "46", "confirmed");
    }
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto out = dir / "out";
  kill_during("/api/export", json{{"event_id", event}, {"destination", out.string()}});
  // The destination may not exist if the kill came before anything was placed there.
  const auto written = fs::exists(out) ? final_files(out) : std::vector<fs::path>{};
  for (const auto& file : written) {
    // Every finished file matches its source in size and in every byte.
    EXPECT_EQ(fs::file_size(file), fs::file_size(dir / "shoot" / file.filename())) << file;
    std::ifstream a(file, std::ios::binary), b(dir / "shoot" / file.filename(), std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b))) << file;
  }

  ASSERT_NO_FATAL_FAILURE(start());
  auto answer = api->post("/api/export", json{{"event_id", event}, {"destination", out.string()}});
  ASSERT_TRUE(answer && answer->status == 200);
  auto status = api->wait_for_job();
  // The second run counts the whole files left behind as already and copies the rest, giving six
  // in all.
  EXPECT_EQ(status["report"]["already"], written.size()) << status;
  EXPECT_EQ(status["report"]["copied"], kPhotos - written.size()) << status;
  EXPECT_EQ(final_files(out).size(), std::size_t(kPhotos));
}

TEST_F(Interrupted, AKilledSidecarRunLeavesOnlyCheckedSidecars) {
  constexpr int kPhotos = 400;
  std::string event;
  {
    auto lib = library::Library::open(dir / "library.sqlite");
    ASSERT_TRUE(lib);
    event = *lib->create_event("Gara", std::nullopt, std::nullopt, false);
    fs::create_directories(dir / "shoot");
    // One transaction around the 400 rows of inserts.
    ASSERT_TRUE(lib->conn().exec("BEGIN"));
    for (int i = 0; i < kPhotos; ++i) {
      const auto file = dir / "shoot" / ("IMG_" + std::to_string(i) + ".jpg");
      std::ofstream(file) << i;
      const std::string id = "p" + std::to_string(i);
      testsupport::insert_asset(*lib, event, id);
      testsupport::insert_file(*lib, id, file.string());
      // Each photo gets a confirmed number of its own.
      testsupport::insert_number(*lib, event, id, std::to_string(i), "confirmed");
    }
    ASSERT_TRUE(lib->conn().exec("COMMIT"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  kill_during("/api/xmp", json{{"event_id", event}});
  std::string sidecars;
  for (const auto& file : final_files(dir / "shoot")) {
    if (file.extension() != ".xmp") continue;
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Every sidecar left behind is complete up to its creator-tool attribute.
    EXPECT_NE(text.find("xmp:CreatorTool=\"Vireta\""), std::string::npos) << file;
    sidecars += " '" + file.string() + "'";
  }
  if (!sidecars.empty()) {
    // All remaining sidecars together must pass the external XML checker; with none left, the
    // check is skipped.
    EXPECT_EQ(std::system(("xmllint --noout" + sidecars).c_str()), 0);
  }

  ASSERT_NO_FATAL_FAILURE(start());
  auto answer = api->post("/api/xmp", json{{"event_id", event}});
  ASSERT_TRUE(answer && answer->status == 200);
  auto status = api->wait_for_job();
  // The second run writes all 400 sidecars, including those already present, and reports no
  // errors.
  EXPECT_EQ(status["report"]["written"], kPhotos) << status;
  EXPECT_EQ(status["report"]["errors"], json::array());
}

}  // namespace
