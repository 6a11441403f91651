/*
 * Runs a fake reading service on a loopback port: a thread polls the listener and starts one
 * thread per connection, each reading one request, answering it and closing. POST /stub/script and
 * GET /stub/received set and show the stub's state over HTTP; any other request is handled as an
 * analysis call, checked field by field, recorded in received_ and, when nothing was wrong,
 * answered from the list scripted for the photo's width and height or from the default answer.
 * Shared state sits under mutex_, and stopping_, the condition variable and the wake pipe let the
 * destructor end every thread.
 */
#include "support/reading_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <stdexcept>

#include "image.h"
#include "text.h"

namespace testsupport {
namespace {

using nlohmann::json;

constexpr std::string_view analysis_path = "/api/v1/analysis";

// Stops quietly on an error or a closed peer; MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Any code not listed, such as 503, gets the phrase Status.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Every answer closes the connection and states its length; head(200, 11) is meant to be followed
// by exactly 11 body bytes.
std::string head(int status, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

void send_answer(int fd, int status, std::string_view body) {
  send_all(fd, head(status, body.size()) + std::string(body));
}

struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
};

// Splits the request line at its first two spaces into method and target, then reads each later
// line as a header, lower-casing the name and trimming the value: "Content-Type: application/json"
// becomes (content-type, application/json); lines without a colon are skipped.
Head parse_head(std::string_view text) {
  Head parsed;
  auto line_end = text.find("\r\n");
  auto request_line = text.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  parsed.method = std::string(request_line.substr(0, first_space));
  parsed.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  // min keeps a head with no CRLF from removing past its end.
  text.remove_prefix(std::min(text.size(), line_end + 2));
  while (!text.empty()) {
    auto end = text.find("\r\n");
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.headers.emplace_back(text::lower_ascii(line.substr(0, colon)),
                                std::string(text::trim(line.substr(colon + 1))));
  }
  return parsed;
}

// Answers the first header of that lower-case name.
std::optional<std::string> header_of(const Head& head, std::string_view name) {
  for (const auto& [n, v] : head.headers)
    if (n == name) return v;
  return std::nullopt;
}

// Strict standard Base64 with padding, on one line.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Padding makes every valid text a whole number of four-character groups.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // An '=' counts only in the last group and only in its third or fourth place; any character
      // after an '=' is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++padding;
      } else if (padding > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four six-bit values make 24 bits; a group ending in two '=' yields one byte, one ending in a
    // single '=' yields two.
    std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace

// Walks the marker segments from just after the two start bytes, each length counting its own two
// length bytes, and stops at the start of scan or at a length running past the data. A DQT segment
// may hold several tables, each led by a byte whose high nibble picks one- or two-byte entries:
// length 67 holds one table of 64 one-byte entries after the two length bytes and one lead byte. A
// table cut off by its segment's end ends the walk with the tables read so far.
std::vector<std::array<std::uint16_t, 64>> jpeg_quant_tables(std::span<const std::uint8_t> jpeg) {
  std::vector<std::array<std::uint16_t, 64>> tables;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = (std::size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
    if (marker == 0xDA || length < 2 || at + 2 + length > jpeg.size()) break;
    if (marker == 0xDB) {
      std::size_t p = at + 4;
      const std::size_t end = at + 2 + length;
      while (p < end) {
        const bool wide = (jpeg[p] >> 4) != 0;
        ++p;
        std::array<std::uint16_t, 64> table{};
        for (auto& entry : table) {
          if (p + (wide ? 2 : 1) > end) return tables;
          entry = wide ? static_cast<std::uint16_t>((jpeg[p] << 8) | jpeg[p + 1]) : jpeg[p];
          p += wide ? 2 : 1;
        }
        tables.push_back(table);
      }
    }
    at += 2 + length;
  }
  return tables;
}

namespace {

// Missing fields default to status 200, the whole way and no latency; a body given as a string is
// sent as is, any other JSON as its compact text, and an unknown way rejects the item.
std::optional<ReadingStub::Answer> answer_from(const json& given) {
  if (!given.is_object()) return std::nullopt;
  ReadingStub::Answer answer;
  answer.status = given.value("status", 200);
  if (auto body = given.find("body"); body != given.end())
    answer.body = body->is_string() ? body->get<std::string>() : body->dump();
  const std::string way = given.value("way", "whole");
  if (way == "cut")
    answer.way = ReadingStub::Way::Cut;
  else if (way == "close")
    answer.way = ReadingStub::Way::Close;
  else if (way == "stall")
    answer.way = ReadingStub::Way::Stall;
  else if (way != "whole")
    return std::nullopt;
  answer.latency = std::chrono::milliseconds(given.value("latency_ms", 0));
  return answer;
}

// Reads a key like 640x300 into width 640 and height 300; anything after the height rejects it.
std::optional<ReadingStub::Size> size_from(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  auto [w_end, w_ec] = std::from_chars(text.data(), text.data() + x, w);
  auto [h_end, h_ec] = std::from_chars(text.data() + x + 1, text.data() + text.size(), h);
  if (w_ec != std::errc() || h_ec != std::errc() || h_end != text.data() + text.size()) return std::nullopt;
  return ReadingStub::Size{w, h};
}

}  // namespace

ReadingStub::ReadingStub(std::string key, std::string device, std::uint16_t port)
    : key_(std::move(key)), device_(std::move(device)) {
  // Port 0 lets the system pick a free port, read back by getsockname below; a failed bind or
  // listen throws.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error(std::string("reading stub: ") + std::strerror(errno));
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The pipe exists before the acceptor starts, since accept_loop polls its read end.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("reading stub: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

ReadingStub::~ReadingStub() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock so every hold loop sees it; the notify wakes those waiting,
    // and the byte on the pipe wakes accept_loop's poll.
    stopping_ = true;
  }
  stopped_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined before connections_ is taken, so no thread can be added after the swap.
  acceptor_.join();
  // Connections end on their own once stopping: holds are cut short and reads are bounded.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Descriptors close only once every thread that used them has ended.
  for (auto& connection : connections) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ReadingStub::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReadingStub::answer(Size size, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // A new list restarts from its first answer, since the turn count for that size is dropped.
  answers_[size] = std::move(answers);
  given_.erase(size);
}

void ReadingStub::answer_others(Answer answer) {
  std::lock_guard lock(mutex_);
  others_ = std::move(answer);
}

// Everything is parsed into locals first, so a script with any bad part leaves the stub as it was;
// an answers entry may be one answer or a list, and a script without others resets the default to
// a plain Answer.
bool ReadingStub::script(const json& script) {
  if (!script.is_object()) return false;
  std::map<Size, std::vector<Answer>> answers;
  if (auto given = script.find("answers"); given != script.end()) {
    if (!given->is_object()) return false;
    for (const auto& [name, list] : given->items()) {
      auto size = size_from(name);
      if (!size) return false;
      for (const auto& item : list.is_array() ? list : json::array({list})) {
        auto answer = answer_from(item);
        if (!answer) return false;
        answers[*size].push_back(*answer);
      }
    }
  }
  Answer others;
  if (auto given = script.find("others"); given != script.end()) {
    auto answer = answer_from(*given);
    if (!answer) return false;
    others = *answer;
  }
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
  given_.clear();
  others_ = std::move(others);
  return true;
}

std::vector<ReadingStub::Received> ReadingStub::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int ReadingStub::most_in_flight() const {
  std::lock_guard lock(mutex_);
  return most_in_flight_;
}

json ReadingStub::received_json() const {
  std::lock_guard lock(mutex_);
  auto requests = json::array();
  for (const auto& r : received_) {
    requests.push_back({{"width", r.width},
                        {"height", r.height},
                        {"bytes", r.jpeg_bytes},
                        {"discipline", r.discipline ? json(*r.discipline) : json(nullptr)},
                        {"extra_headers", r.extra_headers},
                        {"problems", r.problems}});
  }
  return {{"most_in_flight", most_in_flight_}, {"requests", requests}};
}

void ReadingStub::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A poll error, such as an interrupt, just polls again; with no timeout only a connection or
    // the wake pipe ends the wait.
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the wake pipe ends the loop, even with connections waiting.
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each connection gets its own thread, kept for the destructor to join; the thread closes the
    // descriptor when serve returns.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void ReadingStub::serve(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char chunk[65536];
  auto read_more = [&] {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data, an error or a closed peer ends the request without an answer.
    if (::poll(&p, 1, 10'000) <= 0) return false;
    auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // A head still unfinished past 64 KiB drops the connection.
    if (data.size() > 65536 || !read_more()) return;
  }
  const auto parsed = parse_head(std::string_view(data).substr(0, head_end));
  std::size_t length = 0;
  // Without a Content-Length the body is taken as empty.
  if (auto given = header_of(parsed, "content-length"))
    std::from_chars(given->data(), given->data() + given->size(), length);
  while (data.size() < head_end + 4 + length) {
    if (!read_more()) return;
  }
  std::string body = data.substr(head_end + 4, length);
  std::string head_text = data.substr(0, head_end);
  // The two control paths answer at once and are not counted among analysis calls in flight.
  if (parsed.method == "POST" && parsed.target == "/stub/script") {
    auto script_json = json::parse(body, nullptr, false);
    if (script(script_json))
      send_answer(fd, 200, R"({"ok":true})");
    else
      send_answer(fd, 400, R"({"error":"script non valido"})");
    return;
  }
  if (parsed.method == "GET" && parsed.target == "/stub/received") {
    send_answer(fd, 200, received_json().dump());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // most_in_flight_ keeps the peak number of analysis calls served at once; the count falls only
    // after the answer, held latency included, is done.
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
  }
  answer_analysis(fd, head_text, body);
  std::lock_guard lock(mutex_);
  --in_flight_;
}

void ReadingStub::answer_analysis(int fd, const std::string& head_text, const std::string& body) {
  const auto parsed = parse_head(head_text);
  Received received;
  auto problem = [&received](std::string text) { received.problems.push_back(std::move(text)); };
  // Each check adds a problem rather than stopping, so one request can report several, and every
  // request is recorded whatever it carries.
  if (parsed.method != "POST" || parsed.target != analysis_path)
    problem("request " + parsed.method + " " + parsed.target);
  if (header_of(parsed, "content-type") != "application/json") problem("content type");
  for (const auto& [name, value] : parsed.headers) {
    // Any header beyond these four is listed by its lower-case name.
    if (name != "host" && name != "accept" && name != "content-type" && name != "content-length")
      received.extra_headers.push_back(name);
  }
  auto sent = json::parse(body, nullptr, false);
  if (!sent.is_object()) {
    problem("body not a JSON object");
    sent = json::object();
  } else if (sent.dump() != body) {
    problem("body not compact with sorted keys");
  }
  for (const auto& [name, value] : sent.items()) {
    if (name != "device_id" && name != "discipline" && name != "image_base64" && name != "key")
      problem("unknown key " + name);
  }
  if (sent.value("key", std::string()) != key_) problem("key");
  if (sent.value("device_id", std::string()) != device_) problem("device_id");
  if (auto discipline = sent.find("discipline"); discipline != sent.end()) {
    received.discipline = discipline->is_string() ? discipline->get<std::string>() : discipline->dump();
    // A discipline of moto counts as a problem; other values are only recorded.
    if (received.discipline == "moto") problem("discipline moto sent");
  }
  auto jpeg = decode_base64(sent.value("image_base64", std::string()));
  // The decoded bytes must begin with the JPEG start marker FF D8 before the header is read for
  // the size.
  if (!jpeg || jpeg->size() < 3 || (*jpeg)[0] != 0xFF || (*jpeg)[1] != 0xD8) {
    problem("image_base64 not a JPEG in Base64");
  } else if (auto size = image::jpeg_size(*jpeg); !size) {
    problem("JPEG header");
  } else {
    received.width = size->width;
    received.height = size->height;
    received.jpeg_bytes = jpeg->size();
    received.quant_tables = jpeg_quant_tables(*jpeg);
  }
  // Problems are read out before received is moved into received_.
  const bool refused = !received.problems.empty();
  std::string problems = json(received.problems).dump();
  const Size size{received.width, received.height};
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(received));
  }
  if (refused) {
    // A refused request gets 400 with its problems and takes no turn from the scripted list.
    send_answer(fd, 400, json{{"error", "stub: " + problems}}.dump());
    return;
  }
  const Answer answer = next_answer(size);
  // The latency is waited before anything is sent, whichever way follows.
  hold(fd, answer.latency);
  switch (answer.way) {
    case Way::Whole: send_answer(fd, answer.status, answer.body); break;
    case Way::Cut:
      // Cut announces 64 bytes more than the body and sends only its first half, so the client
      // sees the connection end mid-body.
      send_all(fd, head(answer.status, answer.body.size() + 64) + answer.body.substr(0, answer.body.size() / 2));
      break;
    // Close sends nothing; the connection closes when serve returns.
    case Way::Close: break;
    // Stall holds until the stub stops or the client closes.
    case Way::Stall: hold(fd, std::nullopt); break;
  }
}

ReadingStub::Answer ReadingStub::next_answer(Size size) {
  std::lock_guard lock(mutex_);
  auto scripted = answers_.find(size);
  // A size with no list, or an empty one, gets the default answer.
  if (scripted == answers_.end() || scripted->second.empty()) return others_;
  auto& turn = given_[size];
  // The turn clamps at the last answer, so a list [A, B] gives A, B, B, B and on.
  const auto& answer = scripted->second[std::min(turn, scripted->second.size() - 1)];
  ++turn;
  return answer;
}

void ReadingStub::hold(int fd, std::optional<std::chrono::milliseconds> time) {
  const auto until = time ? std::chrono::steady_clock::now() + *time : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(mutex_);
  // The mutex is released while waiting, and the 20 ms steps bound how late a stop or a client's
  // close is noticed.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    stopped_.wait_for(lock, std::chrono::milliseconds(20));
    // A client that gave up has closed its end: nothing is left to answer.
    pollfd p{fd, POLLIN, 0};
    char byte;
    // A readable socket whose peek reads 0 bytes is at end of file; data still pending keeps the
    // hold going.
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
  }
}

}  // namespace testsupport
