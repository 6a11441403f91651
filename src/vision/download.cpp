// The model download: each file streamed into its ".part" file, resumed with a Range request
// across failures and runs, checked by size and digest, then put in place and marked complete.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "library.h"
#include "text.h"
#include "vision.h"
#include "files.h"
#include "vision/common.h"
#include "vision/http.h"

namespace vision {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t piece_bytes = 1048576;

const std::string not_intact = "Il file scaricato non è integro ed è stato scartato. Riprova il download.";

error::Error request_failed(std::string_view why) {
  return error::Error::message("Download non riuscito (" + std::string(why) +
                               "). Controlla la connessione e riprova: riprende da dove si era fermato.");
}

error::Error interrupted(std::string_view why) {
  return error::Error::message("Download interrotto (" + std::string(why) +
                               "). Riprova: riprende da dove si era fermato.");
}

std::string download_base(const Config& config) {
  const char* chosen = std::getenv("VIRETA_MODEL_BASE_URL");
  if (chosen != nullptr && text::is_valid_utf8(chosen)) return chosen;
  return config.download_base;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

long whole_seconds(std::chrono::milliseconds wait) {
  return std::max<long>(1, static_cast<long>((wait.count() + 999) / 1000));
}

// One file's body on its way into the .part file.
struct Body {
  CURL* curl;
  const fs::path& part;
  std::uint64_t size;  // the file's expected size
  std::uint64_t have;  // bytes of the file on disk and in the buffer
  std::uint64_t before;
  std::uint64_t total;
  const ByteProgress& progress;
  std::ofstream out{};
  bool opened = false;
  std::string buffer{};
  std::optional<error::Error> failure{};
  bool too_long = false;

  // The server answered: a resumed download continues only on 206, else it starts afresh.
  bool open() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (have > 0 && status != 206) have = 0;
    out.open(part, std::ios::binary | (have > 0 ? std::ios::app : std::ios::trunc));
    opened = true;
    if (!out) failure = error::Error::io_errno(errno ? errno : EIO);
    return !failure;
  }

  bool flush() {
    if (buffer.empty()) return true;
    if (!out.write(buffer.data(), static_cast<std::streamsize>(buffer.size())) || !out.flush()) {
      failure = error::Error::io_errno(errno ? errno : EIO);
      return false;
    }
    buffer.clear();
    progress(before + have, total);
    return true;
  }

  bool take(const char* data, std::size_t length) {
    if (!opened && !open()) return false;
    // Whatever would pass the file's size is no part of it: stop before filling the disk.
    if (have + length > size) {
      too_long = true;
      return false;
    }
    buffer.append(data, length);
    have += length;
    return buffer.size() < piece_bytes || flush();
  }
};

std::size_t take_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  std::size_t length = size * count;
  return body.take(data, length) ? length : CURL_WRITEFUNC_ERROR;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Brings the .part file as far as the server gives it; answers the bytes it now holds.
Result<std::uint64_t> fetch(const std::string& url, const fs::path& part, std::uint64_t size, std::uint64_t have,
                            std::uint64_t before, std::uint64_t total, const ByteProgress& progress,
                            const Config& config) {
  auto curl = detail::new_curl(url, false);
  if (!curl) return fail(request_failed(curl.error().display()));
  CURL* c = curl->get();
  char message[CURL_ERROR_SIZE] = {};
  Body body{c, part, size, have, before, total, progress};
  // curl writes the "bytes=" itself.
  std::string range = std::to_string(have) + "-";
  if (have > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.limits.download_connect.count()));
  // No overall limit: a wait of this long without a byte ends the download.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, whole_seconds(config.limits.download_wait));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode done = curl_easy_perform(c);
  std::string why = message[0] != '\0' ? message : curl_easy_strerror(done);
  if (body.failure) return fail(*body.failure);
  if (body.too_long) {
    body.out.close();
    remove_quietly(part);
    return fail(error::Error::message(not_intact));
  }
  if (done != CURLE_OK && !body.opened) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || status >= 400) return fail(request_failed(why));
  }
  if (!body.opened && !body.open()) return fail(*body.failure);
  if (!body.flush()) return fail(*body.failure);
  if (done != CURLE_OK) return fail(interrupted(why));
  return body.have;
}

Status download_file(const fs::path& models, const ModelFile& file, const std::string& base, std::uint64_t& before,
                     std::uint64_t total, const ByteProgress& progress, const Config& config) {
  auto path = models / file.name;
  auto part = detail::with_suffix(path, ".part");
  auto marker = detail::with_suffix(path, ".ok");
  if (files::is_regular_file_now(marker) && size_or_zero(path) == file.size) {
    before += file.size;
    progress(before, total);
    return {};
  }
  // Without a known digest nothing downloaded could be checked: nothing is asked for.
  if (!file.sha256) return fail(request_failed("expected digest unknown"));

  auto have = size_or_zero(part);
  if (have > file.size) {
    std::error_code ec;
    fs::remove(part, ec);
    if (ec) return fail(error::Error::io(ec));
    have = 0;
  }
  if (have < file.size) {
    auto fetched = fetch(base + "/" + file.name, part, file.size, have, before, total, progress, config);
    if (!fetched) return fail(fetched.error());
    have = *fetched;
  }
  if (have != file.size) {
    remove_quietly(part);
    return fail(error::Error::message(not_intact));
  }
  auto digest = library::file_sha256(part);
  if (!digest) return fail(digest.error());
  if (*digest != *file.sha256) {
    remove_quietly(part);
    return fail(error::Error::message(not_intact));
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return fail(error::Error::io(ec));
  if (!detail::write_file_atomically(marker, *file.sha256)) return fail(error::Error::io_errno(errno ? errno : EIO));
  before += file.size;
  progress(before, total);
  return {};
}

}  // namespace

Status download_model(const fs::path& models, const ByteProgress& progress, const Config& config) {
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return fail(error::Error::io(ec));
  auto base = download_base(config);
  auto total = config.total_bytes();
  std::uint64_t before = 0;
  for (const auto& file : config.files) {
    if (auto done = download_file(models, file, base, before, total, progress, config); !done) return done;
  }
  return {};
}

}  // namespace vision
