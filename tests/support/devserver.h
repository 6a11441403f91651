#pragma once
// The real API server for integration tests: the vireta-devserver program on a data folder, or
// the server started in this process when a test must prepare its state first. Either way the
// test talks HTTP to it on 127.0.0.1 with the token of the page it served.

#include <httplib.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "serve/server.h"

namespace testsupport {

// Requests as the page makes them: the Host the client sets, the token on every request.
class ApiClient {
 public:
  ApiClient(std::uint16_t port, std::string token);

  httplib::Result get(const std::string& target);
  // Without the token header.
  httplib::Result get_without_token(const std::string& target);
  // A JSON body ("application/json").
  httplib::Result post(const std::string& target, const std::string& body);
  httplib::Result post(const std::string& target, const nlohmann::json& body) { return post(target, body.dump()); }
  // Polls GET "/api/job" until `running` is false; the last status, or null after the limit.
  nlohmann::json wait_for_job(std::chrono::seconds limit = std::chrono::seconds(120));

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  httplib::Client client_;
  std::uint16_t port_;
  std::string token_;
  httplib::Headers token_header_;
};

// The token written into the page served at "/", or an explanation of why there is none.
std::expected<std::string, std::string> page_token(std::uint16_t port);

// The user who runs the program, with root's access to files and none of its other privileges.
struct RunAs {
  uid_t user;
  // How many processes and threads the user may have at once, when limited.
  std::optional<rlim_t> tasks{};
};

// The vireta-devserver program, stopped and reaped when dropped.
class DevServer {
 public:
  // Starts the program on the folder and waits for its address line. A phones gallery listens on
  // phones_address ("none": no network is found); tests never put one on another address.
  // A rider lockout given shortens the rider screen's PIN refusals from their minute; a user given
  // runs the program.
  static std::expected<std::unique_ptr<DevServer>, std::string> start(
      const std::filesystem::path& data_dir, const std::string& phones_address = "127.0.0.1",
      std::optional<std::chrono::seconds> rider_lockout = std::nullopt, std::optional<RunAs> as = std::nullopt);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "http://127.0.0.1:{port}/", as the program printed it.
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  ApiClient client() const { return ApiClient(port_, token_); }
  // The program's process, for tests that end it abruptly.
  pid_t pid() const { return pid_; }

 private:
  DevServer(pid_t pid, std::string address, std::uint16_t port, std::string token)
      : pid_(pid), address_(std::move(address)), port_(port), token_(std::move(token)) {}

  pid_t pid_;
  std::string address_;
  std::uint16_t port_;
  std::string token_;
};

// A server bound in this process, for tests that set up its state (a running job, a lock)
// before it takes requests. It runs until the test program ends, as the real one does.
struct InProcessServer {
  std::uint16_t port;
  std::string token;
  ApiClient client() const { return ApiClient(port, token); }
};
std::expected<InProcessServer, std::string> run_in_process(serve::ServerState state);

}  // namespace testsupport
