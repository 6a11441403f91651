#pragma once
// The local number reader: a vision-language model behind a model-server child process. Its
// model files and their download, the server's start and stop, the reading of one photo, and the
// computer speed check saved beside the models.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "image.h"
#include "recognize.h"

namespace vision {

// ---- Model files and parameters (vision.cpp) --------------------------------

// One file of the local vision model: its name, its size in bytes and its SHA-256 digest (64
// lower-case hexadecimal digits); none when the digest was not known when the program was built,
// which keeps the file from being downloaded at all.
struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> sha256{};
};

// The published model and its projector, in download order.
extern const std::vector<ModelFile> model_files;
// Both files together.
inline constexpr std::uint64_t model_bytes = 1552463168;
// The folder of the published files at one fixed revision, so the digests of model_files stay
// right when the repository moves on; VIRETA_MODEL_BASE_URL overrides it.
inline constexpr std::string_view default_download_base =
    "https://huggingface.co/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/52d6c8ffea26cc873ac5ad116f8631268d7eb503";

// The waits of the reader, shortened by tests.
struct Limits {
  // From the model server's start until it must answer its health check.
  std::chrono::milliseconds health_deadline = std::chrono::seconds(180);
  // One health probe.
  std::chrono::milliseconds health_probe = std::chrono::seconds(2);
  // Between two health probes.
  std::chrono::milliseconds health_pause = std::chrono::milliseconds(300);
  // One reading request, the whole streamed answer included.
  std::chrono::milliseconds reading = std::chrono::seconds(300);
  // Connecting to the download server.
  std::chrono::milliseconds download_connect = std::chrono::seconds(20);
  // Each wait for more data of a download.
  std::chrono::milliseconds download_wait = std::chrono::seconds(60);
  // The model server's device listing, run to its end.
  std::chrono::milliseconds device_listing = std::chrono::seconds(30);
};

// Everything of the reader that is a parameter: the model table, the download's default base
// address and the waits.
struct Config {
  std::vector<ModelFile> files = model_files;
  std::string download_base = std::string(default_download_base);
  Limits limits{};

  // The sizes of all model files together.
  std::uint64_t total_bytes() const;
};

// The folder "models" beside the library file; "./models" when the path names no folder.
std::filesystem::path model_dir(const std::filesystem::path& library_path);

// Every model file present with its expected size and its ".ok" completion marker.
bool model_ready(const std::filesystem::path& models, const Config& config = {});

// The model-server program: VIRETA_LLAMA_SERVER when set (and nothing else then), else beside the
// running program, else on PATH; none when it is nowhere.
std::optional<std::filesystem::path> server_binary();

// The record the last speed check saved as computer_check.json in the models folder; none when it
// is missing, unreadable or not JSON.
std::optional<nlohmann::json> saved_computer_check(const std::filesystem::path& library_path);

// ---- Download (vision/download.cpp) -----------------------------------------

// (done bytes, total bytes).
using ByteProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Downloads the model files into the folder, resuming partial ".part" files, checking each file's
// size and digest before it is put in place and marked complete.
Status download_model(const std::filesystem::path& models, const ByteProgress& progress, const Config& config = {});

// ---- Readings (vision/reading.cpp) -----------------------------------------

// One piece of the model's streamed answer and its probability.
struct Token {
  std::string text;
  float confidence = 0.0f;
};

// The numbers one model pass read, in the order it wrote them; a number may repeat.
struct Reading {
  struct Entry {
    std::string number;
    float confidence = 0.0f;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;

  // One entry per number, first seen order, with the largest confidence it had.
  Reading distinct() const;
  std::vector<std::string> names() const;
  // More than 8 entries, a number 3 times or more, or three consecutive integers: a start list, a
  // lap board or a crowded grid rather than the competitors' plates.
  bool looks_like_a_crowd() const;

  friend bool operator==(const Reading&, const Reading&) = default;
};

// The numbers the event rules accept among the tokens' runs of letters and digits; a number's
// confidence is the smallest probability of the tokens that carried its digits.
Reading reading_from_tokens(std::span<const Token> tokens, const recognize::EventRules& rules);
// The names that are whole unsigned 32-bit decimal integers ("+" and leading zeros allowed).
std::vector<std::uint32_t> integers_of(std::span<const std::string> names);
// The question for the event's discipline.
std::string_view prompt_for(recognize::Discipline discipline);
// The chat-completions request body, keys in alphabetical order.
std::string request_body(std::string_view model, std::string_view prompt, std::span<const std::uint8_t> jpeg);

// ---- Photos (vision/photo.cpp) ---------------------------------------------

// A photo ready for the model: upright, fitted into 1024 by 1024, and as JPEG.
struct Prepared {
  image::Image image;
  std::vector<std::uint8_t> jpeg;
};

inline constexpr std::string_view engine_text = "qwen3-vl-2b-q4";

Result<Prepared> prepare(const std::filesystem::path& path);
// Quality 85, 8-bit RGB. Its failure is this program's own (Internal).
Result<std::vector<std::uint8_t>> jpeg(const image::Image& img);
recognize::Decision decision(std::span<const std::string> confirmed, std::span<const std::string> review);
recognize::Decision agreement(const Reading& first, const Reading& second);
library::AutoLink link(std::string_view number);

// ---- The model server (vision/server.cpp) ----------------------------------

// A model-server process started here; killed and reaped when dropped.
class Child {
 public:
  explicit Child(int pid) : pid_(pid) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The exit's description ("exit status: 1") once the process has ended; none while it runs.
  std::optional<std::string> ended();

 private:
  int pid_;
  bool reaped_ = false;
};

// One running or attached model server, used by one thread at a time.
class VisionServer {
 public:
  VisionServer(std::string base_url, std::string model, std::optional<std::string> api_key,
               std::unique_ptr<Child> child, Limits limits);
  ~VisionServer();
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;

  // A server named by VIRETA_VISION_URL (and VIRETA_VISION_MODEL), without any health check.
  static std::unique_ptr<VisionServer> from_env(const Limits& limits = {});
  // Starts the program on the models folder and waits until it is healthy.
  static Result<std::unique_ptr<VisionServer>> start(const std::filesystem::path& program,
                                                     const std::filesystem::path& models, const Config& config = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  const Child* child() const { return child_.get(); }

  // One streamed question about the JPEG. Its failures are ModelServer errors.
  Result<Reading> read_once(std::span<const std::uint8_t> jpeg, const recognize::EventRules& rules) const;
  // The photo read once, and again smaller when the first reading is not sure.
  Result<recognize::Decision> read(const std::filesystem::path& path, const recognize::EventRules& rules);
  // Starts preparing the next photo on a thread of its own; at most two wait.
  void read_ahead(const std::filesystem::path& path);

 private:
  struct Ahead;
  std::shared_ptr<Ahead> take_ahead(const std::filesystem::path& path);

  std::string base_url_;
  std::string model_;
  std::optional<std::string> api_key_;
  std::unique_ptr<Child> child_;
  Limits limits_;
  std::mutex queue_mutex_;
  std::list<std::shared_ptr<Ahead>> queue_;
};

// The attached server, else one started on the library's models with the first program that
// starts; none, silently, when the models are not ready or no program exists, and none with the
// line "lettore visivo non avviato: {}" on standard error when every start failed.
std::unique_ptr<VisionServer> start_for_library(const std::filesystem::path& library_path, const Config& config = {});

// The words written on standard error when the model reader cannot be used.
void report_not_started(const error::Error& why);

// ---- Speed check (vision/check.cpp) ----------------------------------------

// The graphics devices in the model server's device listing.
std::vector<std::string> devices_in(std::string_view listing);
// A timed reading's seconds as the record gives them (one decimal, halves away from zero), and
// whether that is slow (over 6 seconds before rounding).
struct Speed {
  double seconds_per_photo;
  bool slow;
};
Speed speed_of(double seconds);
// A 6000 by 4000 RGB photo of a light plate carrying the text in dark letters.
image::Image test_plate(std::string_view text);
// Lists the devices, times one reading of a test photo when the models are ready, and saves the
// record as computer_check.json in the models folder.
Result<nlohmann::json> computer_check(const std::filesystem::path& library_path, const Config& config = {});

}  // namespace vision
