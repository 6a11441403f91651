// The computer speed check against the stub model server.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/scoped_env.h"
#include "support/stub_model_server.h"
#include "support/tempdir.h"
#include "vision.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::make_ready;
using testsupport::ScopedEnv;
using testsupport::small_models;
using testsupport::stub_answer;
using testsupport::StubModelServer;
using testsupport::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// These are the two test photos the speed check writes into the models folder; the tests expect
// both to be gone whether the check succeeds or fails.
bool test_photos_gone(const fs::path& models) {
  return !fs::exists(models / "prova-velocita-1.jpg") && !fs::exists(models / "prova-velocita-2.jpg");
}

// Each test gets a fresh folder. The models folder and the check record sit next to the library
// file.
struct Check {
  TempDir dir;
  vision::Config config = small_models();
  ScopedEnv url{"VIRETA_VISION_URL", nullptr};
  fs::path library() const { return dir / "library.sqlite"; }
  fs::path models() const { return dir / "models"; }
  fs::path record() const { return models() / "computer_check.json"; }
};

TEST(ComputerCheck, SpeedRounding) {
  struct Case {
    double seconds, shown;
    bool slow;
  };
  // The shown speed is rounded to one decimal, halves up: 0.25 gives 0.3 and 12.35 gives 12.4.
  // slow is judged on the unrounded time, so 6.04 is slow while 6.0 is not, although both show as
  // 6.0.
  for (auto [seconds, shown, slow] : {Case{6.04, 6.0, true}, Case{6.0, 6.0, false}, Case{0.25, 0.3, false},
                                      Case{0.24, 0.2, false}, Case{12.35, 12.4, true}}) {
    auto speed = vision::speed_of(seconds);
    EXPECT_DOUBLE_EQ(speed.seconds_per_photo, shown) << seconds;
    EXPECT_EQ(speed.slow, slow) << seconds;
  }
}

TEST(ComputerCheck, WithoutModelsItStillListsDevicesAndCores) {
  Check c;
  // Only the name before the parenthesised memory is kept, and the line without parentheses is not
  // listed as a device.
  StubModelServer stub(
      json{{"listing", "ggml: loaded\nAvailable devices:\n  Metal: Apple M2 (16384 MiB)\n  BLAS: Accelerate\n"}});
  auto record = vision::computer_check(c.library(), c.config);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ((*record)["devices"], json({"Apple M2"}));
  EXPECT_GE((*record)["cores"].get<int>(), 1);
  EXPECT_TRUE((*record)["seconds_per_photo"].is_null());
  EXPECT_TRUE((*record)["slow"].is_null());
  EXPECT_FALSE(record->contains("read"));
  // The time of measurement is written in UTC, with an explicit +00:00.
  EXPECT_TRUE(std::regex_match((*record)["measured_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  // The record file holds exactly the returned JSON, and reading it back gives it unchanged.
  EXPECT_EQ(slurp(c.record()), record->dump());
  EXPECT_EQ(vision::saved_computer_check(c.library()), *record);
  // Only the listing ran: no server was started.
  auto log = stub.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], json({"--list-devices"}));
}

TEST(ComputerCheck, DevicesFromBothOutputsOrNone) {
  Check c;
  {
    // Device lines are also taken from the error output when standard output is empty.
    StubModelServer stub(json{{"listing", ""}, {"listing_err", "Available devices:\n  CUDA0: RTX 4070 (12 GiB)\n"}});
    EXPECT_EQ((*vision::computer_check(c.library(), c.config))["devices"], json({"RTX 4070"}));
  }
  // With the server program missing, the check still succeeds, with an empty device list.
  ScopedEnv missing("VIRETA_LLAMA_SERVER", (c.dir / "missing").c_str());
  auto record = vision::computer_check(c.library(), c.config);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["devices"], json::array());
}

TEST(ComputerCheck, TimesOneReadingOfTheSecondTestPhoto) {
  Check c;
  make_ready(c.models(), c.config);
  // The stub answers the two test photos in order, and only the second reading, "46", is recorded.
  StubModelServer stub(json{{"answers", {stub_answer({{"73", 0.999}}), stub_answer({{"46", 0.999}})}}});
  auto record = vision::computer_check(c.library(), c.config);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ((*record)["read"], json({"46"}));
  EXPECT_TRUE((*record)["seconds_per_photo"].is_number());
  EXPECT_EQ((*record)["slow"], false);
  EXPECT_TRUE(test_photos_gone(c.models()));
  // Both test photos went to the server at 1024 by 683.
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request["jpeg_size"], json({1024, 683}));
  EXPECT_EQ(vision::saved_computer_check(c.library()), *record);
}

TEST(ComputerCheck, AReadingOfNothingGivesAnEmptyList) {
  Check c;
  make_ready(c.models(), c.config);
  // An answer of "NONE" is recorded as an empty list.
  StubModelServer stub(json{{"answers", {stub_answer({{"NONE", 0.9}})}}});
  auto record = vision::computer_check(c.library(), c.config);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ((*record)["read"], json::array());
}

TEST(ComputerCheck, AFailedCheckKeepsTheOldRecordAndNoTestPhoto) {
  Check c;
  make_ready(c.models(), c.config);
  std::ofstream(c.record()) << R"({"old":true})";
  {
    // The second photo gets a 500, so the check fails with the "did not answer" message.
    StubModelServer stub(json{{"answers", {stub_answer({{"73", 0.999}}), {{"status", 500}}}}});
    auto record = vision::computer_check(c.library(), c.config);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().text().starts_with("Il lettore dei numeri non ha risposto: "));
    EXPECT_TRUE(test_photos_gone(c.models()));
  }
  {
    // A server that exits at once and never reports healthy gives the "not started" message and a
    // line on stderr.
    StubModelServer stub(json{{"exit_at_start", {{"after_ms", 0}, {"code", 1}}}, {"never_healthy", true}});
    testing::internal::CaptureStderr();
    auto record = vision::computer_check(c.library(), c.config);
    auto said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().display(), "Il lettore dei numeri non è partito.");
    EXPECT_TRUE(said.starts_with("lettore visivo non avviato: ")) << said;
  }
  // Neither failure replaced the record that was there before.
  EXPECT_EQ(slurp(c.record()), R"({"old":true})");
  EXPECT_TRUE(test_photos_gone(c.models()));
}

TEST(ComputerCheck, BrokenRecordReadsAsNone) {
  Check c;
  fs::create_directories(c.models());
  std::ofstream(c.record()) << "{broken";
  // An unparsable record reads as no saved check, not as an error.
  EXPECT_FALSE(vision::saved_computer_check(c.library()));
}

}  // namespace
