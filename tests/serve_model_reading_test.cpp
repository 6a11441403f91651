// The number-reading job with the model reader over real HTTP, against the stub model server: the
// reader named in the report, a model server that fails in the middle of the job, and the server
// killed while the model reads.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <thread>

#include "fixtures.h"
#include "fixtures_plates.h"
#include "support/answers.h"
#include "support/devserver.h"
#include "support/processes.h"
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
  void start(const json& script, int reading_ms = 3000) {
    stub.emplace(script);
    json table{{"files",
                {{{"name", "Qwen3VL-2B-Instruct-Q4_K_M.gguf"}, {"size", 5}, {"sha256", std::string(64, 'a')}},
                 {{"name", "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"}, {"size", 3}, {"sha256", std::string(64, 'b')}}}},
               {"limits", {{"reading_ms", reading_ms}, {"health_pause_ms", 50}}}};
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

  // The event's photos in reading order (the listing's), each as the listing gives it.
  json photos() {
    auto answer = body_json(api->get("/api/assets?event=" + event));
    EXPECT_TRUE(answer.contains("assets")) << answer;
    return answer.value("assets", json::array());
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

// The model server fails at the k-th photo it is asked for (counting from 1).
struct Failure {
  std::string name;
  json answer;
  std::size_t k;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name << " at photo " << failure.k; }

class ModelServerFails : public ModelReading, public testing::WithParamInterface<Failure> {};

TEST_P(ModelServerFails, ThatPhotoAndTheRestAreReadByTheOcrReader) {
  const auto& failure = GetParam();
  // The model reads "73" where the OCR reader reads the plate's "46", so each photo tells its reader.
  json answers = json::array();
  for (std::size_t i = 1; i < failure.k; ++i) answers.push_back(stub_answer({{"73", 0.999}}));
  answers.push_back(failure.answer);
  ASSERT_NO_FATAL_FAILURE(start(json{{"answers", answers}}));
  auto report = read_all();
  EXPECT_EQ(report["reader"], "basic");
  // Only the file that is no picture is unreadable: no photo is lost to the server's failure.
  EXPECT_EQ(report["errors"], 1);
  EXPECT_EQ(stub->requests().size(), failure.k);

  std::size_t plate = 0;
  for (const auto& photo : photos()) {
    const std::string name = photo["filename"];
    if (name == "broken.jpg") {
      EXPECT_EQ(photo["status"], "ERROR") << photo;
      continue;
    }
    ++plate;
    if (plate < failure.k) {
      // Read before the failure: the model's reading stays.
      EXPECT_EQ(photo["engine"], "vision") << photo;
      EXPECT_EQ(photo["status"], "CONFIRMED") << photo;
      EXPECT_EQ(photo["numbers"], json::array({"73"})) << photo;
    } else {
      EXPECT_EQ(photo["engine"], "tesseract") << photo;
      EXPECT_NE(photo["status"], "ERROR") << photo;
      auto read = photo["numbers"];
      read.insert(read.end(), photo["review_numbers"].begin(), photo["review_numbers"].end());
      EXPECT_EQ(read, json::array({"46"})) << photo;
    }
  }
  EXPECT_EQ(plate, 3u);
}

const json server_error{{"status", 500}, {"body", R"({"error":"out of memory"})"}};
const json bad_json{{"lines", {"data: {broken"}}};
const json stall{{"lines", json::array()}, {"then", "stall"}};
const json dies{{"lines", json::array()}, {"then", "exit"}};

INSTANTIATE_TEST_SUITE_P(AtPhotoK, ModelServerFails,
                         testing::Values(Failure{"500", server_error, 2}, Failure{"bad JSON", bad_json, 2},
                                         Failure{"stall", stall, 2}, Failure{"exit", dies, 2}, Failure{"exit", dies, 1},
                                         Failure{"500", server_error, 3}));

// The model server started for the reading, found in the stub's log: the run that was not a
// device listing.
int model_server_pid(const StubModelServer& stub) {
  for (const auto& entry : stub.log()) {
    if (entry.contains("pid") && entry["argv"] != json::array({"--list-devices"})) return entry["pid"];
  }
  return 0;
}

TEST_F(ModelReading, KillingTheServerMidReadingLeavesNoModelServer) {
  ASSERT_NO_FATAL_FAILURE(start(json{{"answers", {stall}}}, 600'000));
  ASSERT_TRUE(api->post("/api/analyze", json{{"event_id", event}}));
  const auto limit = std::chrono::steady_clock::now() + reading_limit;
  while (stub->requests().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stub->requests().size(), 1u);
  const int pid = model_server_pid(*stub);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  server.reset();
  EXPECT_TRUE(testsupport::process_gone(pid)) << pid;
}

}  // namespace
