// JSON and image answers.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files.h"
#include "serve.h"

namespace serve {
namespace {

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII upper case onto lower case, so one range check covers both: 'Q' (0x51)
  // becomes 'q' (0x71). Only letters land in 'a'..'z' this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, spaces, tabs and bytes above ASCII; never a line break or a control.
bool is_field_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Uses the POSIX calls so the errno of a failed open or read becomes the error's code. io_sentence
// turns that code into the missing-file or permission sentence.
Result<std::string> read_whole_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error::Error::io_errno(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int read_errno = errno;
      ::close(fd);
      return fail(error::Error::io_errno(read_errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  // Compact output with no indentation. The replace handler turns invalid UTF-8 in a string into
  // the replacement character instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_response(std::uint16_t status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response ok_json(const nlohmann::json& value) { return json_response(200, json_text(value)); }

Response ok_response() { return ok_json({{"ok", true}}); }

Response error_response(const error::Error& e) {
  return json_response(400, json_text(nlohmann::json{{"error", user_message(e)}}));
}

// Refuses an empty name, a name with any non-token byte, or a value with a line break or control
// byte. This keeps one header from being split into two.
Result<Header> header(std::string_view name, std::string_view value) {
  bool valid = !name.empty();
  for (unsigned char c : name) valid = valid && is_token_char(c);
  for (unsigned char c : value) valid = valid && is_field_value_char(c);
  if (!valid) return fail(error::Error::message("intestazione non valida"));
  return Header{std::string(name), std::string(value)};
}

// Both paths are resolved through symlinks before the containment check. A link inside root that
// points elsewhere is answered as asset not found, while a missing file fails earlier with an Io
// error.
Result<Response> image_response(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::error_code ec;
  auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return fail(error::Error::io(ec));
  auto canonical_file = std::filesystem::canonical(file, ec);
  if (ec) return fail(error::Error::io(ec));
  if (!files::lies_inside_lexically(canonical_root, canonical_file)) return fail(error::Error::asset_not_found());
  auto bytes = read_whole_file(canonical_file);
  if (!bytes) return fail(bytes.error());
  return Response{200, {{"Content-Type", "image/jpeg"}}, std::move(*bytes)};
}

}  // namespace serve
