#pragma once
// A suite's base for the LAN gallery: the event library with real imported photos, a typed number
// on some of them, and a raw TCP client to talk to a gallery on 127.0.0.1 byte by byte.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gallery/share.h"
#include "support/event_library.h"

namespace testsupport {

class GalleryLibraryTest : public EventLibraryTest {
 protected:
  // Imports a JPEG of that size (random pixels when noisy, else the fixture pattern) into the event
  // and answers its id; a failure fails the test.
  std::string add_photo(const std::string& name, std::uint32_t width, std::uint32_t height, bool noisy = false);
  // Types the numbers on the photo, as the photographer does.
  void type_numbers(const std::string& asset_id, std::vector<std::string> numbers);
  // A gallery of the event on 127.0.0.1, started with the given limits.
  gallery::GalleryShare start_screen(std::optional<std::string> watermark = std::nullopt, gallery::Limits limits = {});

  std::filesystem::path library_path() const { return dir / "library.sqlite"; }
};

// One TCP connection to 127.0.0.1.
class RawClient {
 public:
  // A receive buffer of that many bytes when not 0, set before connecting.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all the bytes; false when the peer is gone.
  bool send(std::string_view bytes);
  // Everything until the peer closes, or until the limit; `closed` tells which.
  std::string read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the peer closed by then (nothing more to read).
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The port and the path of a gallery's url ("http://127.0.0.1:{port}{path}").
std::uint16_t port_of_url(const std::string& url);
std::string path_of_url(const std::string& url);

// A whole answer split into its head and its body, chunks joined when it was sent chunked.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  bool chunked = false;
  std::vector<std::size_t> chunk_sizes;
};
std::optional<HttpAnswer> parse_answer(const std::string& bytes);

// GET of the target on the port, one request per connection, as the phones page sends it.
std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& target);

}  // namespace testsupport
