/*
 * Builds the streamed lines the stub model server sends, and points the program at the stub for an
 * object's lifetime. Its script and log live in the object's own folder, and the script is
 * rewritten and the log reread on demand. It also makes small ready model files.
 */
#include "support/stub_model_server.h"

#include <cmath>
#include <fstream>

namespace testsupport {
namespace {

using nlohmann::json;

std::string data_line(const json& event) { return "data: " + event.dump(); }

}  // namespace

// Each probability goes out as its natural log, so 0.5 becomes about -0.693. The content is all
// token texts joined.
std::string stub_event(const std::vector<StubToken>& tokens) {
  std::string content;
  json pieces = json::array();
  for (const auto& [text, probability] : tokens) {
    content += text;
    pieces.push_back({{"token", text}, {"logprob", std::log(probability)}, {"top_logprobs", json::array()}});
  }
  return data_line(
      {{"choices", {{{"delta", {{"content", content}}}, {"index", 0}, {"logprobs", {{"content", pieces}}}}}}});
}

std::string stub_text_event(const std::string& content) {
  return data_line({{"choices", {{{"delta", {{"content", content}}}, {"index", 0}}}}});
}

json stub_answer(const std::vector<StubToken>& tokens) {
  json lines = json::array();
  for (const auto& token : tokens) lines.push_back(stub_event({token}));
  return {{"lines", lines}};
}

// dir_ is declared before the ScopedEnv members, so it exists when their values are built from its
// path.
StubModelServer::StubModelServer(const json& script)
    : program_("VIRETA_LLAMA_SERVER", program().c_str()),
      script_("VIRETA_STUB_SCRIPT", (dir_ / "script.json").c_str()),
      log_("VIRETA_STUB_LOG", (dir_ / "log.jsonl").c_str()) {
  set_script(script);
}

std::filesystem::path StubModelServer::program() { return VIRETA_STUB_MODEL_SERVER; }

void StubModelServer::set_script(const json& script) {
  // Truncates, so each script replaces the last whole.
  std::ofstream(dir_ / "script.json", std::ios::trunc) << script.dump();
}

std::vector<json> StubModelServer::log() const {
  std::vector<json> entries;
  std::ifstream in(dir_ / "log.jsonl");
  // Reread on every call. A missing log gives no entries, and a line that is not JSON makes parse
  // throw.
  for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  return entries;
}

std::vector<json> StubModelServer::requests() const {
  std::vector<json> found;
  for (auto& entry : log()) {
    if (entry.contains("path")) found.push_back(std::move(entry));
  }
  return found;
}

vision::Config small_models() {
  vision::Config config;
  config.files = {{"Qwen3VL-2B-Instruct-Q4_K_M.gguf", 5, std::string(64, 'a')},
                  {"mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", 3, std::string(64, 'b')}};
  config.limits.health_deadline = std::chrono::seconds(20);
  config.limits.health_pause = std::chrono::milliseconds(50);
  return config;
}

void make_ready(const std::filesystem::path& models, const vision::Config& config) {
  std::filesystem::create_directories(models);
  for (const auto& file : config.files) {
    // Each file gets its size in 'x' bytes and a ".ok" marker holding the configured digest, not
    // one computed from the content. Every file needs a digest.
    std::ofstream(models / file.name) << std::string(file.size, 'x');
    std::ofstream(models / (file.name + ".ok")) << *file.sha256;
  }
}

}  // namespace testsupport
