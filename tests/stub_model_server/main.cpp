// A stand-in for the model-server program, speaking its protocol on 127.0.0.1: the device listing,
// "/health" and streamed chat completions with log-probabilities. What it does is scripted by the
// JSON file VIRETA_STUB_SCRIPT names; what it gets (its arguments and environment first) is
// appended, one JSON object a line, to the file VIRETA_STUB_LOG names.
//
// Script keys (all optional):
//   "listing": text printed on standard output for --list-devices, "listing_err" on standard
//   error, "listing_sleep_ms" a pause before it ends;
//   "exit_at_start": {"after_ms": N, "code": C} ends the server before it is healthy;
//   "unhealthy_ms": "/health" answers 503 for that long after the start, then 200;
//   "never_healthy": true keeps it at 503;
//   "answers": one object per chat request, the last one repeating:
//     "status" (200), "body" (the answer of a status other than 200),
//     "lines" (text lines sent as they stand, each ended by "\n"; one that begins with "hex:" is
//     sent as the bytes its hexadecimal digits give, to send what is not UTF-8),
//     "done" (true: ends with "data: [DONE]"),
//     "split" (true: each line is sent in two writes cut inside it, a pause between),
//     "pause_ms" (between lines), "then": "stall" (keeps the connection open, sending no event) or
//     "exit" (the server ends at once).

#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json script_of() {
  const char* path = std::getenv("VIRETA_STUB_SCRIPT");
  if (path == nullptr) return json::object();
  std::ifstream in(path);
  auto script = json::parse(in, nullptr, false);
  return script.is_object() ? script : json::object();
}

std::mutex log_mutex;

void note(const json& entry) {
  const char* path = std::getenv("VIRETA_STUB_LOG");
  if (path == nullptr) return;
  std::lock_guard lock(log_mutex);
  std::ofstream out(path, std::ios::app);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

std::string argument_after(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

std::string line_bytes(const std::string& line) {
  if (!line.starts_with("hex:")) return line;
  std::string bytes;
  for (std::size_t i = 4; i + 1 < line.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
  return bytes;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int list_devices(const json& script) {
  std::cout << script.value("listing",
                            std::string("Available devices:\n  Stub: Stub Graphics 9000 (8192 MiB, 8000 MiB free)\n"));
  std::cerr << script.value("listing_err", std::string());
  std::cout.flush();
  std::cerr.flush();
  sleep_ms(script.value("listing_sleep_ms", 0L));
  return 0;
}

// What the stub notes of one chat request: the key it carried and the body, with the image
// replaced by its size.
json request_note(const httplib::Request& req) {
  json entry{{"path", req.path}, {"authorization", req.get_header_value("Authorization")}};
  auto body = json::parse(req.body, nullptr, false);
  entry["body_text"] = req.body.size() > 4096 ? json(nullptr) : json(req.body);
  if (body.is_discarded()) return entry;
  auto url = body.value(json::json_pointer("/messages/0/content/1/image_url/url"), std::string());
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  if (url.starts_with(prefix)) {
    std::string encoded = url.substr(prefix.size());
    std::vector<std::uint8_t> bytes(encoded.size());
    int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                 static_cast<int>(encoded.size()));
    if (length >= 0) {
      std::size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0;
      bytes.resize(std::size_t(length) - padding);
      entry["jpeg_bytes"] = bytes.size();
      if (auto size = image::jpeg_size(bytes)) entry["jpeg_size"] = {size->width, size->height};
    }
    body["messages"][0]["content"][1]["image_url"]["url"] = "(image)";
  }
  entry["body"] = body;
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  json script = script_of();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  note({{"argv", args}, {"pid", ::getpid()}, {"environment", environment}});
  if (args.size() == 1 && args[0] == "--list-devices") return list_devices(script);

  auto started = Clock::now();
  if (script.contains("exit_at_start")) {
    auto how = script["exit_at_start"];
    std::thread([how] {
      sleep_ms(how.value("after_ms", 0L));
      _exit(how.value("code", 1));
    }).detach();
  }
  std::string port = argument_after(args, "--port");
  std::string key = argument_after(args, "--api-key");
  if (port.empty()) {
    std::cerr << "stub_model_server: no --port\n";
    return 2;
  }

  httplib::Server server;
  std::atomic<std::size_t> requests{0};
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    auto unhealthy = std::chrono::milliseconds(script.value("unhealthy_ms", 0L));
    bool healthy = !script.value("never_healthy", false) && Clock::now() - started >= unhealthy;
    res.status = healthy ? 200 : 503;
    res.set_content(healthy ? R"({"status":"ok"})" : R"({"error":"loading"})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    auto entry = request_note(req);
    if (!key.empty() && req.get_header_value("Authorization") != "Bearer " + key) {
      entry["refused"] = true;
      note(entry);
      res.status = 401;
      res.set_content(R"({"error":"invalid api key"})", "application/json");
      return;
    }
    const auto& answers = script.value("answers", json::array());
    std::size_t index = requests++;
    json answer = answers.empty() ? json::object() : answers[std::min(index, answers.size() - 1)];
    entry["answer"] = index;
    note(entry);
    int status = answer.value("status", 200);
    if (status != 200) {
      res.status = status;
      res.set_content(answer.value("body", std::string("{}")), "application/json");
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [answer, index](std::size_t, httplib::DataSink& sink) {
      auto send = [&](const std::string& bytes) {
        if (sink.write(bytes.data(), bytes.size())) return true;
        note({{"disconnected", index}});
        return false;
      };
      long pause = answer.value("pause_ms", 0L);
      for (const auto& line : answer.value("lines", json::array())) {
        std::string text = line_bytes(line.get<std::string>()) + "\n";
        if (answer.value("split", false)) {
          auto half = text.size() / 2;
          if (!send(text.substr(0, half))) return false;
          sleep_ms(50);
          if (!send(text.substr(half))) return false;
        } else if (!send(text)) {
          return false;
        }
        sleep_ms(pause);
      }
      auto then = answer.value("then", std::string());
      if (then == "exit") _exit(3);
      if (then == "stall") {
        // Comment lines carry no event: the reader waits on, and a reader that gives up is seen.
        while (send(": waiting\n")) sleep_ms(200);
        return false;
      }
      if (answer.value("done", true) && !send("data: [DONE]\n\n")) return false;
      sink.done();
      return true;
    });
  });
  if (!server.listen("127.0.0.1", std::stoi(port))) {
    std::cerr << "stub_model_server: cannot listen on " << port << "\n";
    return 2;
  }
  return 0;
}
