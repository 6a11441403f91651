#pragma once
// A model hub on 127.0.0.1 serving a table of files, each with a scripted way to answer (whole,
// ranged, redirected, refused, short, cut, stalled, wrong bytes, too long), and a record of every
// request it received. Hub repositories answer at "/{repo}/resolve/main/{file}"; any other path
// can be served as well.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class StubModelHub {
 public:
  enum class Answer {
    whole,         // the file as it is
    not_found,     // 404 with a body
    server_error,  // 500 with a body
    short_body,    // a clean end one byte before the file's end (length given honestly)
    cut,           // the length of the whole file, half of it, then the connection closes
    stall,         // the length of the whole file, half of it, then nothing until released
    wrong_digest,  // the file's length with its last byte changed
    too_long,      // the file followed by 1 MiB more
    slow,          // the file's first half, then the rest a second and a half later
  };

  struct File {
    std::string content;
    Answer answer = Answer::whole;
    // A "Range: bytes=N-" request gets 206 and the bytes from N; otherwise always 200 and all.
    bool honour_range = true;
    // Redirects (302) before the file answers, each to the next hop on this hub.
    int redirects = 0;
  };

  struct Request {
    std::string path;   // the target as sent, redirect hops included
    std::string range;  // the "Range" header, empty when absent
  };

  StubModelHub();
  ~StubModelHub();
  StubModelHub(const StubModelHub&) = delete;
  StubModelHub& operator=(const StubModelHub&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::uint16_t port() const { return port_; }

  static std::string repo_path(std::string_view repo, std::string_view file);
  // Serves a file of a hub repository at "/{repo}/resolve/main/{file}".
  void put(std::string_view repo, std::string_view file, File f);
  // Serves a file at any path ("/models/x.gguf").
  void put_path(std::string path, File f);
  // Ends every stalled answer (as a cut); also done when the hub is dropped.
  void release();

  std::vector<Request> requests() const;
  // Requests that reached a file itself (redirect hops left out), in arrival order.
  std::vector<Request> file_requests() const;

 private:
  void accept_loop();
  void serve_connection(int fd);
  void answer(int fd, const std::string& target, const std::string& range);
  void stall_until_released();

  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;
  std::map<std::string, File> files_;
  std::vector<Request> requests_;
};

}  // namespace testsupport
