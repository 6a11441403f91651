// The model server as a child process and the reading client, against the stub model server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "fixtures.h"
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
using testsupport::stub_event;
using testsupport::StubModelServer;
using testsupport::TempDir;

// Default rules; the request check in ReadOnce expects the moto prompt from them.
recognize::EventRules moto_rules() { return {}; }

// kill with signal 0 only tests the pid, and ESRCH means no such process. A zombie still counts as
// present, so this is true only once the child has been both ended and waited for.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The argument list the stub should receive: both model files from the models folder, the loopback
// host, the port taken from base_url, a 4096 context, one slot and the key. GPU runs get 99
// layers; CPU runs get 0 layers plus --no-mmproj-offload at the end.
std::vector<std::string> expected_command(const fs::path& models, const std::string& port, const std::string& key,
                                          bool cpu) {
  std::vector<std::string> args{"--model",        (models / "Qwen3VL-2B-Instruct-Q4_K_M.gguf").string(),
                                "--mmproj",       (models / "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf").string(),
                                "--host",         "127.0.0.1",
                                "--port",         port,
                                "--ctx-size",     "4096",
                                "--parallel",     "1",
                                "--no-webui",     "--jinja",
                                "--api-key",      key,
                                "--n-gpu-layers", cpu ? "0" : "99"};
  if (cpu) args.push_back("--no-mmproj-offload");
  return args;
}

// from_env gives no server while VIRETA_VISION_URL has no value. With a value, it attaches to that
// URL with trailing slashes removed, no key and no child, and takes the model name from
// VIRETA_VISION_MODEL, empty when that is unset.
TEST(VisionServer, FromEnvironment) {
  {
    ScopedEnv url("VIRETA_VISION_URL", nullptr);
    EXPECT_EQ(vision::VisionServer::from_env(), nullptr);
  }
  ScopedEnv url("VIRETA_VISION_URL", "http://127.0.0.1:9/v///");
  ScopedEnv model("VIRETA_VISION_MODEL", nullptr);
  auto attached = vision::VisionServer::from_env();
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->base_url(), "http://127.0.0.1:9/v");
  EXPECT_EQ(attached->model(), "");
  EXPECT_FALSE(attached->api_key());
  EXPECT_EQ(attached->child(), nullptr);
  // from_env reads the environment on each call, so a model variable set later shows up in a new
  // server.
  ScopedEnv named("VIRETA_VISION_MODEL", "qwen");
  EXPECT_EQ(vision::VisionServer::from_env()->model(), "qwen");
}

// server_binary gives nothing when VIRETA_LLAMA_SERVER names a missing file; once a stub exists,
// it resolves to the stub's program.
TEST(VisionServer, ProgramNamedByTheEnvironmentOrNone) {
  TempDir dir;
  {
    ScopedEnv missing("VIRETA_LLAMA_SERVER", (dir / "missing").c_str());
    EXPECT_FALSE(vision::server_binary());
  }
  StubModelServer stub;
  EXPECT_EQ(vision::server_binary(), StubModelServer::program());
}

// Without VIRETA_LLAMA_CPU the GPU arguments are expected. An empty value counts as set, just like
// 1, and selects the CPU arguments.
TEST(VisionServer, StartsWithItsCommandLineAndIsReapedWhenDropped) {
  struct Case {
    const char* cpu;
    bool on_cpu;
  };
  for (auto [cpu, on_cpu] : {Case{nullptr, false}, Case{"", true}, Case{"1", true}}) {
    StubModelServer stub;
    ScopedEnv cpu_env("VIRETA_LLAMA_CPU", cpu);
    TempDir dir;
    auto config = small_models();
    auto started = vision::VisionServer::start(StubModelServer::program(), dir / "models", config);
    ASSERT_TRUE(started) << started.error().display();
    // started holds a unique_ptr; server refers to the object it owns and stays valid until the
    // reset below.
    auto& server = **started;
    ASSERT_TRUE(server.api_key());
    // A started server gets a 32-character key, which it passes to the stub and sends on requests.
    EXPECT_EQ(server.api_key()->size(), 32u);
    EXPECT_EQ(server.model(), "");
    ASSERT_TRUE(server.base_url().starts_with("http://127.0.0.1:"));
    // The port is whatever follows the loopback prefix, and it is matched against the stub's argv.
    auto port = server.base_url().substr(std::string_view("http://127.0.0.1:").size());
    // The first entry of the stub's log holds the argv it was started with.
    auto argv = stub.log().at(0)["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv, expected_command(dir / "models", port, *server.api_key(), on_cpu));
    // The pid is read before the reset, because the server and its child handle go away with it.
    int pid = server.child()->pid();
    started->reset();
    // Dropping the server must end and reap the child; process_gone stays false for an unreaped
    // zombie.
    EXPECT_TRUE(process_gone(pid));
  }
}

// The stub reports unhealthy for 1500 ms. start keeps waiting through that instead of failing, so
// it returns no earlier than 1500 ms after it began.
TEST(VisionServer, WaitsWhileUnhealthy) {
  StubModelServer stub(json{{"unhealthy_ms", 1500}});
  TempDir dir;
  auto begun = std::chrono::steady_clock::now();
  auto started = vision::VisionServer::start(StubModelServer::program(), dir.path(), small_models());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
}

// A program exiting with code 1 after 300 ms is reported with its exit status long before the 60 s
// deadline. One that never turns healthy fails at 1.5 s with the time-out message. A file that
// can't be run gives the system's error text after the start message.
TEST(VisionServer, StartFailures) {
  TempDir dir;
  auto config = small_models();
  struct Case {
    json script;
    std::chrono::milliseconds deadline;
    std::string message;
  };
  // An exit is seen before the deadline, however slowly the program starts.
  const Case cases[] = {
      {{{"exit_at_start", {{"after_ms", 300}, {"code", 1}}}, {"never_healthy", true}},
       std::chrono::seconds(60),
       "Il lettore dei numeri si è fermato all'avvio (exit status: 1)."},
      {{{"never_healthy", true}}, std::chrono::milliseconds(1500), "Il lettore dei numeri non ha risposto in tempo."},
  };
  for (const auto& c : cases) {
    StubModelServer stub(c.script);
    // config is shared across cases, so each case sets its own deadline before start.
    config.limits.health_deadline = c.deadline;
    auto started = vision::VisionServer::start(StubModelServer::program(), dir.path(), config);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.message);
  }
  // A program that cannot be run at all.
  std::ofstream(dir / "not-a-program") << "text";
  // A text file without execute permission is refused by the system with Permission denied.
  auto refused = vision::VisionServer::start(dir / "not-a-program", dir.path(), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Il lettore dei numeri non è partito: Permission denied");
  auto missing = vision::VisionServer::start(dir / "missing", dir.path(), config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Il lettore dei numeri non è partito: No such file or directory");
}

// start_for_library prefers an attached server, then starts one. Without ready models it returns
// none, prints nothing and never runs the stub. With models it starts a child. When the child
// stops at start, it returns none and prints one line to stderr carrying the start error.
TEST(VisionServer, ForALibrary) {
  TempDir dir;
  auto library = dir / "library.sqlite";
  auto config = small_models();
  ScopedEnv url("VIRETA_VISION_URL", nullptr);
  StubModelServer stub;
  // Models not ready: none, without a word.
  testing::internal::CaptureStderr();
  EXPECT_EQ(vision::start_for_library(library, config), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(stub.log().empty());

  // make_ready puts the configured models in dir/models, beside the library file, after which
  // start_for_library can start the child.
  make_ready(dir / "models", config);
  auto started = vision::start_for_library(library, config);
  ASSERT_NE(started, nullptr);
  EXPECT_NE(started->child(), nullptr);
  // Dropping the started server ends its child before the script changes.
  started.reset();

  // The stub exits at once with code 4, and that status appears in the printed line.
  stub.set_script({{"exit_at_start", {{"after_ms", 0}, {"code", 4}}}, {"never_healthy", true}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(vision::start_for_library(library, config), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lettore visivo non avviato: Il lettore dei numeri si è fermato all'avvio (exit status: 4).\n");

  // An attached server comes first, even without models.
  ScopedEnv attached("VIRETA_VISION_URL", "http://127.0.0.1:9");
  // With the models removed, the attached URL still yields a server, and that server has no child.
  fs::remove_all(dir / "models");
  auto named = vision::start_for_library(library, config);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->child(), nullptr);
}

// A started stub server for reading tests.
struct Reader {
  // Members are built in order, stub first, and destroyed in reverse, so the server and its child
  // go before the temporary folder and the stub.
  StubModelServer stub;
  TempDir dir;
  std::unique_ptr<vision::VisionServer> server;

  // reading sets the reading time limit, which failure tests shorten so a stall ends quickly. A
  // failed start is recorded through EXPECT_TRUE and leaves server null, so each test checks it
  // with ASSERT_TRUE before use.
  explicit Reader(const json& script, std::chrono::milliseconds reading = std::chrono::seconds(30)) : stub(script) {
    auto config = small_models();
    config.limits.reading = reading;
    auto started = vision::VisionServer::start(StubModelServer::program(), dir.path(), config);
    EXPECT_TRUE(started) << started.error().display();
    if (started) server = std::move(*started);
  }
};

// Four bytes passed as the photo; the body comparison below shows read_once sends them unchanged
// inside request_body.
const std::vector<std::uint8_t> tiny_jpeg{0xff, 0xd8, 0xff, 0xd9};

// One streamed answer of five tokens gives 12 and 45, with their lowest probabilities 0.90 and
// 0.97. The stub must see exactly one request, on the chat completions path, with the Bearer key
// and a body identical to request_body for the moto prompt.
TEST(ReadOnce, TokensBecomeNumbersAndTheRequestCarriesKeyAndBody) {
  Reader reader(json{{"answers", {stub_answer({{"1", 0.99}, {"2", 0.90}, {",", 1.0}, {" 4", 0.999}, {"5", 0.97}})}}});
  ASSERT_TRUE(reader.server);
  auto reading = reader.server->read_once(tiny_jpeg, moto_rules());
  ASSERT_TRUE(reading) << reading.error().display();
  ASSERT_EQ(reading->names(), (std::vector<std::string>{"12", "45"}));
  EXPECT_FLOAT_EQ(reading->entries[0].confidence, 0.90f);
  EXPECT_FLOAT_EQ(reading->entries[1].confidence, 0.97f);
  auto requests = reader.stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["authorization"], "Bearer " + *reader.server->api_key());
  EXPECT_EQ(requests[0]["body_text"],
            vision::request_body("", vision::prompt_for(recognize::Discipline::Moto), tiny_jpeg));
}

// Stream shapes the reader must accept: NONE; events with text but no log-probabilities, which
// give confidence 0; several tokens in one event; a two-byte character split between writes;
// comment, event, blank and empty data lines; a missing [DONE]; and a trailing carriage return.
TEST(ReadOnce, AnswerShapes) {
  struct Case {
    const char* name;
    json answer;
    std::vector<std::string> numbers;
  };
  const std::string crowd_tail = stub_event({{"15", 0.9}});
  const Case cases[] = {
      {"none", stub_answer({{"NONE", 0.9}}), {}},
      {"no log-probabilities",
       {{"lines", {testsupport::stub_text_event("46, "), testsupport::stub_text_event("93")}}},
       {"46", "93"}},
      {"several tokens an event",
       {{"lines", {stub_event({{"4", 0.9}, {"6", 0.9}, {",", 1}, {" 7", 0.9}})}}},
       {"46", "7"}},
      {"a character cut between writes",
       {{"lines", {stub_event({{"46", 0.9}, {" \u00e8 ", 0.9}, {"7", 0.9}})}}, {"split", true}},
       {"46", "7"}},
      {"other lines",
       {{"lines", {": ping", "event: message", "", "data:", stub_event({{"8", 0.9}}), "data: [DONE]"}}},
       {"8"}},
      {"no [DONE]", {{"lines", {stub_event({{"21", 0.9}})}}, {"done", false}}, {"21"}},
      {"carriage returns", {{"lines", {stub_event({{"33", 0.9}}) + "\r"}}}, {"33"}},
  };
  // Each case gets a fresh stub and server holding just its answer.
  for (const auto& c : cases) {
    Reader reader(json{{"answers", {c.answer}}});
    ASSERT_TRUE(reader.server);
    auto reading = reader.server->read_once(tiny_jpeg, moto_rules());
    ASSERT_TRUE(reading) << c.name << ": " << reading.error().display();
    EXPECT_EQ(reading->names(), c.numbers) << c.name;
    if (std::string_view(c.name) == "no log-probabilities") {
      EXPECT_EQ(reading->entries[0].confidence, 0.0f);
    }
  }
}

// Every failure is a ModelServer error. An HTTP 500 or a refused key gives the no-answer text.
// Broken JSON, bytes that are not UTF-8, a stall past the reading limit and a server exiting
// mid-answer give the unreadable-answer text.
TEST(ReadOnce, FailuresAreModelServerErrors) {
  struct Case {
    const char* name;
    json answer;
    std::string starts;
  };
  const Case cases[] = {
      {"status 500", {{"status", 500}, {"body", R"({"error":"boom"})"}}, "Il lettore dei numeri non ha risposto: "},
      {"broken JSON", {{"lines", {"data: {\"choices\": ["}}}, "Risposta illeggibile dal lettore: "},
      {"not UTF-8", {{"lines", {"hex:646174613a20fffe"}}}, "Risposta illeggibile dal lettore: "},
      {"stall", {{"lines", {stub_event({{"4", 0.9}})}}, {"then", "stall"}}, "Risposta illeggibile dal lettore: "},
      {"server ends mid-answer",
       {{"lines", {stub_event({{"4", 0.9}})}}, {"then", "exit"}},
       "Risposta illeggibile dal lettore: "},
  };
  for (const auto& c : cases) {
    // The 1.5 s reading limit makes the stall case fail quickly.
    Reader reader(json{{"answers", {c.answer}}}, std::chrono::milliseconds(1500));
    ASSERT_TRUE(reader.server);
    auto reading = reader.server->read_once(tiny_jpeg, moto_rules());
    ASSERT_FALSE(reading) << c.name;
    EXPECT_EQ(reading.error().kind(), error::Kind::ModelServer) << c.name;
    EXPECT_TRUE(reading.error().text().starts_with(c.starts)) << c.name << ": " << reading.error().text();
  }
  // A server that refuses the key.
  Reader reader(json{});
  ASSERT_TRUE(reader.server);
  // Built directly against the running stub with a fixed key in place of the one the stub was
  // started with, no model name and no child. The stub answers 401, and the error text carries
  // that code.
  vision::VisionServer keyless(reader.server->base_url(), "", "0123456789abcdef0123456789abcdef", nullptr, {});
  auto refused = keyless.read_once(tiny_jpeg, moto_rules());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Il lettore dei numeri non ha risposto: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("401"), std::string::npos);
}

// The stub sends 12, 13, 14 (the last split over two tokens), then 15 and 16, one event every 200
// ms, and then stalls. Once the comma after 4 closes 14, the reading is a run of three and so a
// crowd. read_once returns 12, 13, 14 without error, where waiting for the stall would have ended
// in the unreadable-answer error.
TEST(ReadOnce, ACrowdStopsTheStreamEarly) {
  json lines = json::array();
  for (const auto& [text, p] : std::vector<testsupport::StubToken>{{"12", 0.9},
                                                                   {",", 1},
                                                                   {" 13", 0.9},
                                                                   {",", 1},
                                                                   {" 1", 0.9},
                                                                   {"4", 0.9},
                                                                   {",", 1},
                                                                   {" 15", 0.9},
                                                                   {",", 1},
                                                                   {" 16", 0.9}})
    lines.push_back(stub_event({{text, p}}));
  Reader reader(json{{"answers", {{{"lines", lines}, {"pause_ms", 200}, {"then", "stall"}}}}});
  ASSERT_TRUE(reader.server);
  auto reading = reader.server->read_once(tiny_jpeg, moto_rules());
  ASSERT_TRUE(reading) << reading.error().display();
  EXPECT_EQ(reading->names(), (std::vector<std::string>{"12", "13", "14"}));
  // The stub finds the connection gone when it next writes.
  for (int i = 0; i < 50; ++i) {
    auto log = reader.stub.log();
    if (std::any_of(log.begin(), log.end(), [](const json& e) { return e.contains("disconnected"); })) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the stub never saw the reader leave";
}

// Writes a fixture JPEG of the given size; an EXIF orientation is added only when it differs from
// 1.
Status write_photo(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint16_t orientation = 1) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  if (orientation != 1) spec.exif.orientation = orientation;
  return fixtures::write_jpeg(path, spec);
}

// Lists the JPEG size the stub recorded for each request, in order, showing how large each
// reading's image was.
std::vector<std::vector<std::uint32_t>> sizes_seen(const StubModelServer& stub) {
  std::vector<std::vector<std::uint32_t>> sizes;
  for (const auto& request : stub.requests()) sizes.push_back(request["jpeg_size"].get<std::vector<std::uint32_t>>());
  return sizes;
}

// The first reading fits the photo to 1024 on its long side, enlarging small ones: 6000 by 4000
// becomes 1024 by 683, and 640 by 480 becomes 1024 by 768. A lowest confidence of 0.996 confirms
// at once; 0.994 does not, and a second reading fitted to 640 (640 by 427) decides by agreement.
// Orientation 6 turns 600 by 400 upright. NONE ends as UNKNOWN after one request.
TEST(ReadPhoto, SureFirstReadingsAreConfirmedOthersReadAgainSmaller) {
  TempDir photos;
  ASSERT_TRUE(write_photo(photos / "big.jpg", 6000, 4000));
  ASSERT_TRUE(write_photo(photos / "small.jpg", 640, 480));
  ASSERT_TRUE(write_photo(photos / "turned.jpg", 600, 400, 6));
  // Decoded at half scale it is 1025 x 683, whose fit is 1024 x 682; its full size fits to 1024 x 683.
  ASSERT_TRUE(write_photo(photos / "odd.jpg", 2049, 1366));
  struct Case {
    const char* photo;
    std::vector<json> answers;
    std::string status;
    std::vector<std::vector<std::uint32_t>> sizes;
  };
  const Case cases[] = {
      {"big.jpg", {stub_answer({{"46", 0.999}})}, "CONFIRMED", {{1024, 683}}},
      {"big.jpg", {stub_answer({{"46", 0.996}, {",", 1}, {"7", 0.999}})}, "CONFIRMED", {{1024, 683}}},
      {"big.jpg", {stub_answer({{"46", 0.994}}), stub_answer({{"46", 0.5}})}, "CONFIRMED", {{1024, 683}, {640, 427}}},
      {"small.jpg",
       {stub_answer({{"12", 0.9}}), stub_answer({{"12", 0.9}, {",", 1}, {"21", 0.9}})},
       "REVIEW_REQUIRED",
       {{1024, 768}, {640, 480}}},
      {"turned.jpg", {stub_answer({{"5", 0.9}}), stub_answer({})}, "REVIEW_REQUIRED", {{683, 1024}, {427, 640}}},
      {"big.jpg", {stub_answer({{"NONE", 0.9}})}, "UNKNOWN", {{1024, 683}}},
      {"odd.jpg", {stub_answer({{"46", 0.999}})}, "CONFIRMED", {{1024, 683}}},
  };
  for (const auto& c : cases) {
    Reader reader(json{{"answers", c.answers}});
    ASSERT_TRUE(reader.server);
    auto made = reader.server->read(photos / c.photo, moto_rules());
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->status, c.status) << c.photo;
    EXPECT_EQ(made->engine, "qwen3-vl-2b-q4");
    EXPECT_EQ(sizes_seen(reader.stub), c.sizes) << c.photo;
  }
}

// Three consecutive numbers on the first reading make a crowd: the status is UNKNOWN with scene
// pack and no links, and no second reading is requested.
TEST(ReadPhoto, ACrowdIsAPackWithoutNumbers) {
  TempDir photos;
  ASSERT_TRUE(write_photo(photos / "pack.jpg", 800, 600));
  Reader reader(json{{"answers", {stub_answer({{"12", 0.9}, {",", 1}, {"13", 0.9}, {",", 1}, {"14", 0.9}})}}});
  ASSERT_TRUE(reader.server);
  auto made = reader.server->read(photos / "pack.jpg", moto_rules());
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->status, "UNKNOWN");
  EXPECT_EQ(made->scene, "pack");
  EXPECT_TRUE(made->confirmed.empty() && made->review.empty());
  EXPECT_EQ(reader.stub.requests().size(), 1u);
}

// read_ahead prepares photos before they are read and keeps only the two newest. c pushes a out,
// so reading a prepares it again from its file, and deleting that file first turns the read into
// an Image error.
TEST(ReadPhoto, ReadAheadKeepsTheTwoNewestPreparations) {
  TempDir photos;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) ASSERT_TRUE(write_photo(photos / name, 900, 600));
  Reader reader(json{{"answers", {stub_answer({{"46", 0.999}})}}});
  ASSERT_TRUE(reader.server);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) reader.server->read_ahead(photos / name);
  ASSERT_TRUE(reader.server->read(photos / "b.jpg", moto_rules()));
  ASSERT_TRUE(reader.server->read(photos / "c.jpg", moto_rules()));
  // "a" was pushed out: reading it prepares it again, from the file.
  fs::remove(photos / "a.jpg");
  auto a = reader.server->read(photos / "a.jpg", moto_rules());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), error::Kind::Image);
}

// Text that is not an image, a PNG bomb fixture and a missing file each fail as Image errors even
// after read_ahead, and none of them reaches the model server.
TEST(ReadPhoto, UnreadablePhotosAreImageErrors) {
  TempDir photos;
  std::ofstream(photos / "garbage.jpg") << "not a picture at all";
  ASSERT_TRUE(fixtures::write_bytes(photos / "bomb.png", *fixtures::png_bomb_bytes()));
  Reader reader(json{{"answers", {stub_answer({{"46", 0.999}})}}});
  ASSERT_TRUE(reader.server);
  for (const char* name : {"garbage.jpg", "bomb.png", "missing.jpg"}) {
    reader.server->read_ahead(photos / name);
    auto made = reader.server->read(photos / name, moto_rules());
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().kind(), error::Kind::Image) << name;
  }
  EXPECT_TRUE(reader.stub.requests().empty());
}

}  // namespace
