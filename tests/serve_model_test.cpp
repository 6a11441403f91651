// The local number reader's routes over real HTTP: its download and speed check as jobs.

#include <gtest/gtest.h>

#include <fstream>

#include "library.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/scoped_env.h"
#include "support/stub_model_hub.h"
#include "support/stub_model_server.h"
#include "support/tempdir.h"
#include "vision.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::body_json;
using testsupport::error_of;
using testsupport::ScopedEnv;
using testsupport::StubModelServer;
using testsupport::TempDir;

// Reads the whole file as raw bytes into a string. A file that cannot be opened gives an empty
// string, because the stream iterators meet end at once.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One dev server over a fresh temporary folder, plus a client that holds its port and token. Tests
// that set environment variables for the server do so before calling start().
struct Served {
  TempDir dir;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;

  // ASSERT_TRUE inside this void helper returns from start() only, not from the calling test.
  void start() {
    auto started = testsupport::DevServer::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->port(), server->token());
  }
};

// An empty body is not JSON, so both job routes answer 400 with the generic refusal before any job
// starts.
TEST(ModelRoutes, EmptyBodiesAreRefused) {
  Served s;
  s.start();
  for (const char* path : {"/api/model/download", "/api/model/check"}) {
    auto answer = s.api->post(path, std::string());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << path;
    EXPECT_EQ(error_of(answer), "Richiesta non valida.") << path;
  }
}

// The published files' digests are known, so the download is asked of the base (here an address
// nothing answers) instead of being refused before its request.
TEST(ModelRoutes, ThePublishedFilesAreAskedOfTheBase) {
  Served s;
  s.start();
  // An empty object asks for the published files. The 200 answer means only that a "model" job
  // began; its outcome comes from wait_for_job.
  auto started = s.api->post("/api/model/download", json::object());
  ASSERT_TRUE(started && started->status == 200);
  EXPECT_EQ(body_json(started)["kind"], "model");
  auto job = s.api->wait_for_job();
  const std::string error = job["error"];
  EXPECT_TRUE(error.starts_with("Download non riuscito (")) << error;
  EXPECT_EQ(error.find("expected digest unknown"), std::string::npos) << error;
  // After the failed download the model is still not ready.
  EXPECT_EQ(body_json(s.api->get("/api/model"))["ready"], false);
}

TEST(ModelRoutes, DownloadFromAHubWithTheTableOfTheServer) {
  Served s;
  testsupport::StubModelHub hub;
  std::string model(300000, 'm'), projector(2000, 'p');
  // Writes the bytes to a scratch file and takes its SHA-256 through the library, so the table's
  // digests match what the hub serves. The dereference assumes hashing succeeds.
  auto digest = [&s](const std::string& name, const std::string& bytes) {
    std::ofstream(s.dir / name, std::ios::binary) << bytes;
    return *library::file_sha256(s.dir / name);
  };
  // The sizes add to 300000 + 2000 = 302000. That is the figure the state gives as bytes before
  // the download, and the job gives as done and total after it.
  json table{{"files",
              {{{"name", "Qwen3VL-2B-Instruct-Q4_K_M.gguf"}, {"size", model.size()}, {"sha256", digest("m", model)}},
               {{"name", "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"},
                {"size", projector.size()},
                {"sha256", digest("p", projector)}}}}};
  std::ofstream(s.dir / "vision.json") << table.dump();
  // The hub serves each file under /m/<name>, and the base URL below is hub.base() + "/m", so the
  // server's requests reach these paths.
  hub.put_path("/m/Qwen3VL-2B-Instruct-Q4_K_M.gguf", {model});
  hub.put_path("/m/mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", {projector});
  ScopedEnv vision("VIRETA_DEVSERVER_VISION", (s.dir / "vision.json").c_str());
  ScopedEnv base("VIRETA_MODEL_BASE_URL", (hub.base() + "/m").c_str());
  s.start();
  EXPECT_EQ(body_json(s.api->get("/api/model"))["bytes"], model.size() + projector.size());
  ASSERT_TRUE(s.api->post("/api/model/download", json::object()));
  auto job = s.api->wait_for_job();
  EXPECT_EQ(job["report"], json({{"ready", true}}));
  EXPECT_EQ(job["done"], model.size() + projector.size());
  EXPECT_EQ(job["total"], model.size() + projector.size());
  EXPECT_EQ(body_json(s.api->get("/api/model"))["ready"], true);
  // The data folder is s.dir itself here, so downloaded files land in s.dir/models.
  EXPECT_EQ(slurp(s.dir / "models" / "Qwen3VL-2B-Instruct-Q4_K_M.gguf"), model);
}

TEST(ModelRoutes, CheckReportsTheSavedRecordAndRefusesASecondJob) {
  // The stub's device listing sleeps 1500 ms, which keeps the check job busy long enough for both
  // later requests to be refused.
  StubModelServer stub(json{{"listing_sleep_ms", 1500}});
  Served s;
  s.start();
  auto started = s.api->post("/api/model/check", json::object());
  ASSERT_TRUE(started && started->status == 200);
  EXPECT_EQ(body_json(started)["kind"], "check");
  // A second job of either kind is refused with the same sentence, which names the running check.
  for (const char* path : {"/api/model/download", "/api/model/check"}) {
    auto refused = s.api->post(path, json::object());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(error_of(refused), "La prova di velocità è in corso. Aspetta che finisca.");
  }
  auto job = s.api->wait_for_job();
  ASSERT_TRUE(job["report"].is_object()) << job.dump();
  EXPECT_EQ(job["report"]["devices"], json({"Stub Graphics 9000"}));
  // A check moves no bytes, so its total stays 0, unlike a download's.
  EXPECT_EQ(job["total"], 0);
  auto state = body_json(s.api->get("/api/model"));
  // The finished report is what GET /api/model returns afterwards as the saved check.
  EXPECT_EQ(state["check"], job["report"]);
  EXPECT_EQ(state["engine"], true);
}

}  // namespace
