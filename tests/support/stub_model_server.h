#pragma once
// The stub model server (tests/stub_model_server) as the tests drive it: its script, its log, and
// the streamed answer lines it sends.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "vision.h"

namespace testsupport {

// One streamed token: its text and its probability (sent as the log-probability).
using StubToken = std::pair<std::string, double>;

// A "data: " line carrying the tokens, their joined text as the content piece.
std::string stub_event(const std::vector<StubToken>& tokens);
// A "data: " line carrying only a content piece, without log-probabilities.
std::string stub_text_event(const std::string& content);
// An answer that streams one event per token and ends with "[DONE]".
nlohmann::json stub_answer(const std::vector<StubToken>& tokens);

// Names the stub as the model-server program (VIRETA_LLAMA_SERVER) with a script and a log in a
// folder of its own, for the scope of the object.
class StubModelServer {
 public:
  explicit StubModelServer(const nlohmann::json& script = nlohmann::json::object());

  static std::filesystem::path program();
  void set_script(const nlohmann::json& script);
  // The log's entries in order: {"argv", "pid", "environment"}, the chat requests,
  // {"disconnected": request index}.
  std::vector<nlohmann::json> log() const;
  // Only the chat requests.
  std::vector<nlohmann::json> requests() const;
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv program_;
  ScopedEnv script_;
  ScopedEnv log_;
};

// Small model files, so a test folder can hold complete ones.
vision::Config small_models();
// The config's model files, complete and with their markers, in the folder.
void make_ready(const std::filesystem::path& models, const vision::Config& config);

}  // namespace testsupport
