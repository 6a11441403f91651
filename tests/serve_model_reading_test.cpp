// The number-reading job with the model reader over real HTTP, against the stub model server: the
// reader named in the report, and a model server that fails in the middle of the job.

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "fixtures_plates.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/scoped_env.h"
#include "support/stub_model_server.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::body_json;
using testsupport::ScopedEnv;
using testsupport::stub_answer;
using testsupport::StubModelServer;

constexpr std::chrono::seconds reading_limit{600};

class ModelReading : public testing::Test {
 protected:
  // A server whose models folder holds small complete model files, with the stub as its program.
  void start(const json& script) {
    stub.emplace(script);
    json table{{"files",
                {{{"name", "Qwen3VL-2B-Instruct-Q4_K_M.gguf"}, {"size", 5}, {"sha256", std::string(64, 'a')}},
                 {{"name", "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"}, {"size", 3}, {"sha256", std::string(64, 'b')}}}},
               {"limits", {{"reading_ms", 3000}, {"health_pause_ms", 50}}}};
    std::ofstream(dir / "vision.json") << table.dump();
    fs::create_directories(dir / "data" / "models");
    for (const auto& file : table["files"]) {
      std::ofstream(dir / "data" / "models" / file["name"].get<std::string>())
          << std::string(file["size"].get<int>(), 'x');
      std::ofstream(dir / "data" / "models" / (file["name"].get<std::string>() + ".ok"))
          << file["sha256"].get<std::string>();
    }
    ScopedEnv vision("VIRETA_DEVSERVER_VISION", (dir / "vision.json").c_str());
    ScopedEnv attached("VIRETA_VISION_URL", nullptr);
    auto started = testsupport::DevServer::start(dir / "data");
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    api.emplace(server->port(), server->token());
    event = body_json(api->post("/api/events", json{{"name", "Gara"}}))["id"];
    import_photos();
  }

  void import_photos() {
    const auto at = dir / "photos";
    fs::create_directories(at);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      auto spec = fixtures::readable_plate_photo();
      spec.seed = seed;
      auto jpeg = fixtures::plate_photo_jpeg(spec);
      ASSERT_TRUE(jpeg);
      ASSERT_TRUE(fixtures::write_bytes(at / ("plate-" + std::to_string(seed) + ".jpg"), *jpeg));
    }
    std::ofstream(at / "broken.jpg", std::ios::binary) << "not a picture at all";
    ASSERT_TRUE(api->post("/api/import", json{{"event_id", event}, {"path", at.string()}}));
    ASSERT_EQ(api->wait_for_job(reading_limit)["error"], nullptr);
  }

  json read_all() {
    EXPECT_TRUE(api->post("/api/analyze", json{{"event_id", event}}));
    auto status = api->wait_for_job(reading_limit);
    EXPECT_EQ(status["error"], nullptr) << status;
    return status["report"];
  }

  testsupport::TempDir dir;
  std::optional<StubModelServer> stub;
  std::unique_ptr<testsupport::DevServer> server;
  std::optional<testsupport::ApiClient> api;
  std::string event;
};

TEST_F(ModelReading, EveryPhotoIsReadByTheModel) {
  ASSERT_NO_FATAL_FAILURE(start(json{{"answers", {stub_answer({{"46", 0.999}})}}}));
  auto report = read_all();
  EXPECT_EQ(report["reader"], "vision");
  EXPECT_EQ(report["counts"]["CONFIRMED"], 3);
  EXPECT_EQ(report["errors"], 1);
  EXPECT_EQ(stub->requests().size(), 3u);
}

class ModelServerFails : public ModelReading, public testing::WithParamInterface<json> {};

TEST_P(ModelServerFails, TheRestIsReadByTheOcrReader) {
  ASSERT_NO_FATAL_FAILURE(start(json{{"answers", {stub_answer({{"46", 0.999}}), GetParam()}}}));
  auto report = read_all();
  EXPECT_EQ(report["reader"], "basic");
  // Only the file that is no picture is unreadable: no photo is lost to the server's failure.
  EXPECT_EQ(report["errors"], 1);
  EXPECT_EQ(report["counts"]["CONFIRMED"].get<int>() + report["counts"].value("REVIEW_REQUIRED", 0) +
                report["counts"].value("UNKNOWN", 0),
            3);
}

INSTANTIATE_TEST_SUITE_P(SecondRequest, ModelServerFails,
                         testing::Values(json{{"status", 500}}, json{{"lines", {"data: {broken"}}},
                                         json{{"lines", json::array()}, {"then", "stall"}},
                                         json{{"lines", json::array()}, {"then", "exit"}}));

}  // namespace
