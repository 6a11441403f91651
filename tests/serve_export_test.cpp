// The export and sidecar routes over real HTTP: their refusals, how the request chooses the
// kind and the numbers, and the jobs' reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/library_rows.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;

std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), root).string());
  }
  std::ranges::sort(found);
  return found;
}

class ExportRoutes : public testing::Test {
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
      for (const auto* name : {"IMG_1.cr2", "IMG_1.jpg", "IMG_2.jpg"}) std::ofstream(shoot / name) << name;
      testsupport::insert_asset(*lib, event, "a1");
      testsupport::insert_file(*lib, "a1", (shoot / "IMG_1.cr2").string());
      testsupport::insert_file(*lib, "a1", (shoot / "IMG_1.jpg").string());
      testsupport::insert_number(*lib, event, "a1", "46", "confirmed");
      testsupport::insert_asset(*lib, event, "a2");
      testsupport::insert_file(*lib, "a2", (shoot / "IMG_2.jpg").string());
    }
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->client());
  }

  // Runs the job to its end; its final status.
  json run(const std::string& path, const json& body) {
    auto answer = api->post(path, body);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return api->wait_for_job();
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
  std::string event;
};

TEST_F(ExportRoutes, RefusalsNameTheMissingPiece) {
  const std::string out = (dir / "out").string();
  EXPECT_EQ(error_of(api->post("/api/export", json::object())), "Scegli o crea un evento.");
  EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", event}})), "Manca il campo destination.");
  EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", event}, {"destination", "  "}})),
            "Manca il campo destination.");
  EXPECT_EQ(error_of(api->post("/api/export", json{{"event_id", "nope"}, {"destination", out}})),
            "Evento non trovato.");
  EXPECT_EQ(error_of(api->post("/api/xmp", json::object())), "Scegli o crea un evento.");
  EXPECT_EQ(error_of(api->post("/api/xmp", json{{"event_id", "nope"}})), "Evento non trovato.");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ExportRoutes, TheRequestChoosesKindAndNumbers) {
  struct Case {
    json request;
    std::vector<std::string> files;
    json errors = json::array();
  };
  const Case cases[] = {
      {{{"kind", "raw"}, {"with_looks", true}}, {"Rider_46/IMG_1.cr2"}, {"IMG_2.jpg: nessun file RAW"}},
      {{{"with_looks", true}}, {"Rider_46/IMG_1.jpg", "Unknown/IMG_2.jpg"}},
      {{{"kind", "other"}, {"with_looks", "true"}, {"numbers", {" ", ""}}},
       {"Rider_46/IMG_1.cr2", "Rider_46/IMG_1.jpg", "Unknown/IMG_2.jpg"}},
      {{{"kind", "jpeg"}, {"numbers", {" 46 ", 7}}}, {"Rider_46/IMG_1.jpg"}},
  };
  int run_number = 0;
  for (const auto& c : cases) {
    const auto out = dir / ("out" + std::to_string(run_number++));
    auto body = c.request;
    body["event_id"] = event;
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

TEST_F(ExportRoutes, SidecarJobReportsItsCounts) {
  auto status = run("/api/xmp", json{{"event_id", event}});
  EXPECT_EQ(status["kind"], "xmp");
  EXPECT_EQ(status["folder"], "");
  EXPECT_EQ(status["report"], (json{{"errors", json::array()}, {"skipped", 0}, {"written", 1}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "shoot/IMG_1.xmp"));
}

}  // namespace
