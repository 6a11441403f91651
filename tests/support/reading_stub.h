#pragma once
// The online reading service as the program talks to it, on 127.0.0.1: POST "/api/v1/analysis"
// with a JSON body holding one photo. It checks every request the way the real service reads it,
// records what it received, and answers as scripted per photo, keyed by the pixel size of the JPEG
// sent (a batch arrives in any order): a status and body, a body cut after the headers, a
// connection closed unanswered, a latency, or a stall until the client gives up.
//
// Scripts are also JSON, for the stub program that page tests and benchmarks start:
//   {"answers": {"800x600": [answer, ...], ...}, "others": answer}
//   answer: {"status": 200, "body": JSON value or text sent as it is, "way": "whole" | "cut" |
//            "close" | "stall", "latency_ms": N}
// A size's answers are given in turn, the last one repeating.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A JPEG's quantisation tables up to its first scan, each in file (zig-zag) order.
std::vector<std::array<std::uint16_t, 64>> jpeg_quant_tables(std::span<const std::uint8_t> jpeg);

class ReadingStub {
 public:
  enum class Way { Whole, Cut, Close, Stall };
  struct Answer {
    int status = 200;
    std::string body = R"({"candidates":[],"manual_review":false,"model":"stub-1"})";
    Way way = Way::Whole;
    std::chrono::milliseconds latency{0};
  };
  // One request as the stub received it.
  struct Received {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t jpeg_bytes = 0;
    // The JPEG's quantisation tables in file (zig-zag) order.
    std::vector<std::array<std::uint16_t, 64>> quant_tables;
    // The "discipline" sent; none when the key was left out.
    std::optional<std::string> discipline;
    // Names (lower case) of headers beyond Host, Accept, Content-Type and Content-Length.
    std::vector<std::string> extra_headers;
    // Whatever broke the service's expectations; such a request is answered 400.
    std::vector<std::string> problems;
  };
  using Size = std::pair<std::uint32_t, std::uint32_t>;

  // The account it accepts; `port` 0 lets the system choose.
  ReadingStub(std::string key, std::string device, std::uint16_t port = 0);
  ~ReadingStub();
  ReadingStub(const ReadingStub&) = delete;
  ReadingStub& operator=(const ReadingStub&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::uint16_t port() const { return port_; }

  // The answers for photos sent at that pixel size, given in turn; the last one repeats.
  void answer(Size size, std::vector<Answer> answers);
  // The answer for every size without answers of its own.
  void answer_others(Answer answer);
  // Replaces every scripted answer by those of a JSON script (above); false when it is malformed.
  bool script(const nlohmann::json& script);

  std::vector<Received> received() const;
  // The most requests that were being answered at one time.
  int most_in_flight() const;
  // {"most_in_flight": n, "requests": [{"width","height","bytes","discipline","extra_headers","problems"}]}
  nlohmann::json received_json() const;

 private:
  void accept_loop();
  void serve(int fd);
  void answer_analysis(int fd, const std::string& head_text, const std::string& body);
  Answer next_answer(Size size);
  // Waits for the time, or less when the stub stops or the client hangs up.
  void hold(int fd, std::optional<std::chrono::milliseconds> time);

  std::string key_;
  std::string device_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::map<Size, std::vector<Answer>> answers_;
  std::map<Size, std::size_t> given_;
  Answer others_;
  std::vector<Received> received_;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

}  // namespace testsupport
