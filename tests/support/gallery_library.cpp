/*
 * Builds gallery tests on a real event library and gives them a hand-made HTTP client.
 * GalleryLibraryTest imports generated JPEGs one at a time through the library's own import, types
 * numbers onto them and starts a gallery share on the library file. RawClient opens a loopback TCP
 * connection, sends raw bytes and reads until the server closes or a deadline passes. http_get
 * joins the two for one request, and parse_answer splits the collected bytes into status, head and
 * body, undoing chunked transfer encoding.
 */
#include "support/gallery_library.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

#include "fixtures.h"

namespace testsupport {

namespace fs = std::filesystem;

std::string GalleryLibraryTest::add_photo(const std::string& name, std::uint32_t width, std::uint32_t height,
                                          bool noisy) {
  auto folder = dir / "card";
  fs::create_directories(folder);
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  // Photos of equal content are one photo to the import; each gets its own moment.
  static int taken = 0;
  // The counter is shared by every test in the program and only grows, so the third photo of the
  // run gets minute 10 and second 13 in its capture time.
  ++taken;
  spec.exif.datetime_original =
      "2024:05:18 14:" + std::to_string(10 + taken / 60) + ":" + std::to_string(10 + taken % 40);
  if (noisy) {
    image::Image picture{width, height, 3, {}};
    // Three bytes per pixel; the size_t cast keeps width times height from being computed in 32
    // bits.
    picture.pixels.resize(std::size_t(width) * height * 3);
    // Seeding with the counter gives each noisy photo pixels of its own.
    std::mt19937 random(static_cast<unsigned>(taken));
    for (auto& byte : picture.pixels) byte = static_cast<std::uint8_t>(random());
    spec.upright = std::move(picture);
  }
  auto file = folder / name;
  auto written = fixtures::write_jpeg(file, spec);
  EXPECT_TRUE(written);
  auto imported = lib->import_paths_with_progress(event, std::vector<std::string>{file.string()}, {});
  EXPECT_TRUE(imported) << imported.error().display();
  // The id is looked up by the canonical form of the file's path, not the path handed to the
  // import.
  auto id = lib->asset_id_for_path(event, fs::canonical(file).string());
  EXPECT_TRUE(id && *id) << name;
  // Both the lookup and its inner result must hold a value; otherwise the test is already marked
  // failed and an empty id comes back.
  return id && *id ? **id : std::string();
}

void GalleryLibraryTest::type_numbers(const std::string& asset_id, std::vector<std::string> numbers) {
  auto typed = lib->set_manual_numbers(event, asset_id, numbers);
  EXPECT_TRUE(typed) << typed.error().display();
}

gallery::GalleryShare GalleryLibraryTest::start_screen(std::optional<std::string> watermark, gallery::Limits limits) {
  auto share = gallery::start(library_path(), event, false, std::move(watermark), gallery::lan_address, limits);
  if (!share) {
    ADD_FAILURE() << share.error().display();
    // ADD_FAILURE does not stop the test, and nothing can go on without a share, so the whole test
    // program ends here.
    std::abort();
  }
  return std::move(*share);
}

RawClient::RawClient(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer is sized before connect, since TCP settles its window scale at the handshake; zero
  // or less keeps the system default.
  if (fd_ >= 0 && receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a short send
    // loops on the rest.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawClient::read_to_close(std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A poll timeout or error does not end the loop by itself; the next pass recomputes the time
    // left and returns once it is spent, with closed_ still false.
    if (ready <= 0) continue;
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint16_t port_of_url(const std::string& url) {
  auto colon = url.find(':', 7);
  unsigned port = 0;
  std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
  return static_cast<std::uint16_t>(port);
}

std::string path_of_url(const std::string& url) { return url.substr(url.find('/', 7)); }

std::optional<HttpAnswer> parse_answer(const std::string& bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpAnswer answer;
  answer.head = bytes.substr(0, end + 4);
  answer.status = std::stoi(bytes.substr(9, 3));
  std::string_view rest = std::string_view(bytes).substr(end + 4);
  // Only this exact spelling of the header, between two line ends, marks a chunked body.
  answer.chunked = answer.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  if (!answer.chunked) {
    answer.body = std::string(rest);
    return answer;
  }
  for (;;) {
    auto line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + line_end, size, 16);
    // Each chunk is its hex size line, CRLF, the data and a closing CRLF, all of which must
    // already be in the bytes.
    if (ec != std::errc() || rest.size() < line_end + 2 + size + 2) return std::nullopt;
    rest.remove_prefix(line_end + 2);
    // After the zero chunk only a bare CRLF may remain; 5 CRLF hello CRLF 0 CRLF CRLF gives body
    // hello and chunk_sizes {5}.
    if (size == 0) return rest == "\r\n" ? std::optional(answer) : std::nullopt;
    answer.chunk_sizes.push_back(size);
    answer.body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& target) {
  RawClient client(port);
  // The server is read until it closes, since each request gets its own connection.
  if (!client.connected() || !client.send("GET " + target + " HTTP/1.1\r\nHost: phone\r\n\r\n")) return std::nullopt;
  return parse_answer(client.read_to_close());
}

}  // namespace testsupport
