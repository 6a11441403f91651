#pragma once
// The local API server: its start, the answer and request-field helpers every route uses,
// the Italian sentence of each error, and the one background job of the program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace library {
class Library;
}

namespace serve {

// ---- answers and request fields (serve/responses.cpp, serve/fields.cpp, serve/messages.cpp)

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
};

// The compact JSON text of a value; text that is not UTF-8 is replaced, never thrown.
std::string json_text(const nlohmann::json& value);
// The status, the body and exactly one "Content-Type": "application/json".
Response json_response(std::uint16_t status, std::string body);
Response ok_json(const nlohmann::json& value);
// 400 with {"error": user_message(e)}.
Response error_response(const error::Error& e);
// One response header; "intestazione non valida" when the name or value cannot travel in HTTP.
Result<Header> header(std::string_view name, std::string_view value);
// Any JSON value; "Richiesta non valida." when the body is not JSON.
Result<nlohmann::json> parse_json(std::string_view body);
// The member as trimmed text; missing, not a string or blank is refused with the field's sentence.
Result<std::string> text_field(const nlohmann::json& body, std::string_view name);
// The decoded value of the first parameter with exactly that name.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The JPEG file's bytes, only when the file lies inside the root folder.
Result<Response> image_response(const std::filesystem::path& root, const std::filesystem::path& file);
// The Italian sentence the page shows for an error.
std::string user_message(const error::Error& e);

// ---- background jobs (serve/jobs.cpp)

enum class JobKind { Import, Analyze, Quality, Faces, Model, Check, Cloud, Export, Xmp };

// "import", "analyze", ...: the text the page's job follower knows.
std::string_view job_kind_text(JobKind kind);

struct JobState {
  bool running = false;
  std::string kind;
  std::string folder;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<nlohmann::json> report;
  std::optional<std::string> error;
};

// (done, total); called on the job thread only.
using JobProgress = std::function<void(std::uint64_t, std::uint64_t)>;
// A job's body: given the job's own library connection, answers its report.
using Job = std::move_only_function<Result<nlohmann::json>(library::Library&, const JobProgress&)>;

struct JobStatus;

// Runs at most one job at a time, on a detached thread with its own library connection.
class Jobs {
 public:
  explicit Jobs(std::filesystem::path library_path);

  // Refused with the running job's sentence while a job runs; the status is then untouched.
  Status start(JobKind kind, std::string folder, Job job);
  // The status as {"done","error","folder","kind","report","running","total"}.
  nlohmann::json snapshot() const;

 private:
  std::filesystem::path library_path_;
  std::shared_ptr<JobStatus> status_;
};

// ---- start-up (serve/server.cpp)

// Opens the library, listens on 127.0.0.1 on a port the system picks, starts the server
// thread and answers the page address "http://127.0.0.1:{port}/". The server runs until the
// process ends.
Result<std::string> serve_background(const std::filesystem::path& library_path);

}  // namespace serve
