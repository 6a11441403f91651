#pragma once
// The LAN gallery: a small HTTP server of its own for one event's photos, on the computer's
// private address for phones or on 127.0.0.1 for a second screen, below a secret base path.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace library {
class Library;
}

namespace gallery {

// ---- answers (gallery/routes.cpp)

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The decoded value of the first parameter with exactly that name; the empty text when absent.
std::string query_value(std::string_view query, std::string_view name);
// 200 with the compact JSON text, "application/json; charset=utf-8" and "no-store".
Response json(const nlohmann::json& value);
// One header of this module's fixed texts.
std::pair<std::string, std::string> header(std::string_view name, std::string_view value);
// 404 "non trovato", the one answer for anything missing or failing.
Response not_found();
// Answers one GET below the base path; `rest` is the target after the base path (path and query).
Result<Response> route(library::Library& library, std::string_view event_id,
                       const std::optional<std::string>& watermark, std::string_view base, std::string_view rest);

// The phones page, with "__BASE__" where the base path goes.
extern const std::string_view page_html;

// ---- images (gallery/images.cpp)

// The JPEG file to send for a photo at 480 or 1600 pixels: its view, watermarked and cached in the
// folder "gallery" of the thumbnail folder when there is a watermark text.
Result<std::filesystem::path> gallery_image(library::Library& library, std::string_view asset_id, std::uint32_t size,
                                            const std::optional<std::string>& watermark);
// The 32-bit FNV-1a hash of the text's bytes.
std::uint32_t fnv1a(std::string_view text);
// The text size of the watermark on an image of that size.
float watermark_px(std::uint32_t width, std::uint32_t height);

// ---- the QR code (gallery/qr.cpp)

// The text as a level-M QR code drawn as one-line SVG.
Result<std::string> qr_svg(std::string_view text);

// ---- the phones address (gallery/address.cpp)

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
  bool up = false;  // up and running
  bool ipv4 = false;
  std::uint32_t address = 0;  // host byte order, for IPv4
};

// The interface addresses in the order the system gives them; the file error when they cannot be listed.
Result<std::vector<InterfaceAddress>> interface_addresses();
// The phones address among the interfaces in dotted decimal: live IPv4 only, never loopback or
// link-local, the first private one, else the first left.
Result<std::string> choose_lan_address(std::span<const InterfaceAddress> interfaces);
// choose_lan_address over this computer's interfaces.
Result<std::string> lan_address();

// Where a phones gallery listens; lan_address outside tests.
using AddressChooser = std::function<Result<std::string>()>;

// ---- the server (gallery/server.cpp)

struct Limits {
  // The whole request head must arrive within this of the accept.
  std::chrono::milliseconds head = std::chrono::seconds(10);
  // The whole response must be written within this of its first byte.
  std::chrono::milliseconds response = std::chrono::seconds(30);
  // Connection threads alive at once; one more connection is closed without a reply.
  std::uint32_t connections = 32;
  // After a failed accept, so that a lack of descriptors does not spin.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
};

// Bytes of head kept without its blank line before the connection is closed.
inline constexpr std::size_t head_limit = 8192;
// Bodies of this size or more go chunked.
inline constexpr std::size_t chunked_from = 32768;
inline constexpr std::size_t chunk_size = 8192;

struct Shared;

// One running gallery; dropping it stops the gallery (requests being answered still complete).
class GalleryShare {
 public:
  GalleryShare(std::string url, std::string event_id, sockaddr_in addr, std::shared_ptr<Shared> shared);
  ~GalleryShare();
  GalleryShare(GalleryShare&&) = default;
  GalleryShare& operator=(GalleryShare&&) = default;
  GalleryShare(const GalleryShare&) = delete;
  GalleryShare& operator=(const GalleryShare&) = delete;

  // "http://{address}:{port}/g/{token}/"
  const std::string& url() const { return url_; }
  const std::string& event_id() const { return event_id_; }
  const sockaddr_in& addr() const { return addr_; }

 private:
  void stop();

  std::string url_;
  std::string event_id_;
  sockaddr_in addr_{};
  std::shared_ptr<Shared> shared_;
};

// Starts the gallery of the event on the phones address (lan) or on 127.0.0.1. The watermark is
// trimmed; a blank one counts as none. On an error nothing is left running.
Result<GalleryShare> start(const std::filesystem::path& library_path, std::string_view event_id, bool lan,
                           std::optional<std::string> watermark, const AddressChooser& phones_address = lan_address,
                           Limits limits = {});

// Writes everything to the socket before the deadline; false when the peer failed or took too long.
bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// The whole answer as it goes on the wire, with the date given ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string wire_response(const Response& response, std::string_view date);

}  // namespace gallery
