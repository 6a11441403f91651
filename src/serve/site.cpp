// What reaches outside the process: the product web site (update check, reachability probe,
// support form), the browser and the file manager. The site's answers are never trusted beyond
// being JSON; child programs get an argument vector, never a shell line.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop.h"
#include "http.h"
#include "serve/server.h"
#include "text.h"

namespace serve {
namespace {

using nlohmann::json;

// These paths are appended straight to the site base with no separator added, so the base is
// expected without a trailing slash.
constexpr std::string_view latest_path = "/api/v1/latest";
constexpr std::string_view download_path = "/scarica";
constexpr std::string_view support_path = "/api/v1/support";
// At most this many bytes, counted back from the end of the UI log, go into a support message.
constexpr std::size_t support_log_bytes = 32'000;

// ---- HTTP requests to the site

struct SiteAnswer {
  // Stays 0 until CURLINFO_RESPONSE_CODE is read after a transfer that succeeded.
  long status = 0;
  std::string body;
};

// A GET, or a POST of a JSON text; a transport failure (time-out included) is an error, any
// answered status is an answer.
Result<SiteAnswer> request(const std::string& url, const std::string* json_body, std::chrono::milliseconds timeout) {
  auto curl = http::new_easy();
  if (!curl) return fail(error::Error::message("client HTTP non disponibile"));
  SiteAnswer answer;
  // The header list must outlive curl_easy_perform, because libcurl reads it during the transfer
  // rather than when it is set.
  http::HeaderList headers;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // This stops libcurl from using signals for its timeout, which matters because requests run on
  // network threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Only http and https are accepted, for the first URL and for every redirect, so a redirect
  // cannot switch to another scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  // The temporary string dies at the end of this statement, which works only because libcurl
  // copies string options when they are set.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Vireta/" + std::string(program_version)).c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, http::append_to_string);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (json_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // POSTFIELDS is not copied by libcurl, so the caller's string must stay alive until perform
    // returns. The explicit size keeps libcurl from measuring the body with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body->size()));
  }
  CURLcode done = curl_easy_perform(c);
  // A failure such as no route, a refused TLS handshake or a time-out becomes an error holding
  // curl's text. Any HTTP status, 500 included, comes back as an answer.
  if (done != CURLE_OK) return fail(error::Error::message(curl_easy_strerror(done)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// The JSON of a successful answer; none for a failure, an error status or a body that is not JSON.
std::optional<json> json_answer(const Result<SiteAnswer>& answer) {
  // A 404 whose body is JSON gives none, and so does a 200 whose body is not JSON. Parsing with
  // exceptions off returns a discarded value instead of throwing.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// ---- versions

std::string_view without_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// One leading '+' is allowed. A part that is empty, has any non-digit, or overflows 64 bits counts
// as 0. For example "+4" gives 4, and "3-beta" gives 0 because from_chars stops after the 3.
std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// The version is split at every dot, empty parts included, so "1..2" gives 1,0,2 and an empty text
// gives a single 0.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  version = without_leading_v(version);
  while (true) {
    auto dot = version.find('.');
    parts.push_back(version_part(version.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

// ---- the probe

struct ProbeTarget {
  std::string host;
  std::string port;
};

// "[::1]:8080" and "example.org:443" alike.
ProbeTarget split_host_port(std::string_view address) {
  // The bracket form is used only when "]:" follows the address. Otherwise the last colon splits
  // host from port, and probe_address always supplies that colon.
  if (address.starts_with('[')) {
    auto close = address.find("]:");
    if (close != std::string_view::npos)
      return {std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Owns one descriptor and closes it when it goes out of scope. A negative descriptor from a failed
// socket() is never closed, and copying is deleted so only one owner closes.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connects_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so connect returns at once and the wait is bounded by poll
  // instead.
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (socket.fd() < 0) return false;
  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) return true;
  // EINPROGRESS means the connection is still pending. Any other error fails this address.
  if (errno != EINPROGRESS) return false;
  pollfd waiting{socket.fd(), POLLOUT, 0};
  int ready;
  do {
    // A poll interrupted by a signal restarts with the full timeout, so the real wait can be
    // longer than the timeout.
    ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // A result of 0 means the timeout ran out, and a negative one means poll failed.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A socket also becomes writable when its connect failed, so success is decided by SO_ERROR
  // being 0.
  return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// ---- the support form

const json& member_or_null(const json& body, std::string_view name) {
  // The static null lets a missing member be returned by reference without dangling.
  static const json null;
  const json* found = member(body, name);
  return found ? *found : null;
}

// The last bytes of the log as text, a cut character or any invalid byte shown as U+FFFD.
std::string log_tail(const std::filesystem::path& ui_log) {
  // Opening at the end makes tellg give the file size. A missing or unreadable file gives an empty
  // log.
  std::ifstream file(ui_log, std::ios::binary | std::ios::ate);
  if (!file) return {};
  auto size = static_cast<std::size_t>(file.tellg());
  // For a 50,000-byte log the read starts at byte 18,000 and takes the last 32,000 bytes. A
  // character cut at that point becomes U+FFFD through lossy_utf8.
  auto start = size > support_log_bytes ? size - support_log_bytes : 0;
  if (!file.seekg(static_cast<std::streamoff>(start))) return {};
  std::string tail{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return {};
  return text::lossy_utf8(tail);
}

// The site's refusals that the page can translate; any other failure is the last of them.
constexpr std::array<std::string_view, 5> support_sentences = {
    "Scrivi cosa è successo.",
    "Serve un'email valida per risponderti.",
    "Il modulo di assistenza non è disponibile: riprova più tardi.",
    "Troppi messaggi in un'ora: riprova più tardi.",
    "Messaggio non inviato: riprova più tardi.",
};

// The site's "error" text is passed on only when it exactly matches one of support_sentences. A
// transport failure, a body that is not JSON, or any other text gives the last sentence.
error::Error not_sent(const Result<SiteAnswer>& answer) {
  if (answer) {
    auto refusal = json::parse(answer->body, nullptr, false);
    const auto& said = member_or_null(refusal, "error");
    if (said.is_string() &&
        std::ranges::find(support_sentences, said.get_ref<const std::string&>()) != support_sentences.end()) {
      return error::Error::message(said.get<std::string>());
    }
  }
  return error::Error::message(std::string(support_sentences.back()));
}

}  // namespace

// Both versions are padded with zeros and compared part by part, so "1.2" equals "1.2.0" and
// "1.10" is newer than "1.9" (10 > 9). Equal versions are not newer.
bool newer(std::string_view a, std::string_view b) {
  auto left = version_parts(a);
  auto right = version_parts(b);
  auto length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  return left > right;
}

std::string probe_address(std::string_view site) {
  std::string_view rest = site;
  std::string port = "443";
  if (auto scheme_end = site.find("://"); scheme_end != std::string_view::npos) {
    if (site.substr(0, scheme_end) == "http") port = "80";
    rest = site.substr(scheme_end + 3);
  }
  auto host = rest.substr(0, rest.find('/'));
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + port;
}

bool site_reachable(std::string_view site, std::chrono::milliseconds connect_timeout) {
  // When this environment variable is set, the site counts as unreachable and no network work is
  // done at all.
  if (std::getenv("VIRETA_FORCE_OFFLINE") != nullptr) return false;
  auto target = split_host_port(probe_address(site));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0) return false;
  // The list from getaddrinfo is freed on every return once resolution has succeeded.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // The resolved addresses are tried in order until one connects. Each gets its own timeout, so
  // the total wait grows with the number of addresses.
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (connects_within(*address, connect_timeout)) return true;
  }
  return false;
}

// Only ASCII letters in the system name are lowered, so "Linux" on "x86_64" gives "linux x86_64".
// If uname fails the text is "unknown".
std::string platform_text() {
  utsname system{};
  if (::uname(&system) != 0) return "unknown";
  std::string name = system.sysname;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return name + " " + system.machine;
}

json update_status(UpdateCache& cache, std::string_view site, std::chrono::milliseconds timeout) {
  std::lock_guard lock(cache.mutex);
  // A cached answer is returned without any network request.
  if (cache.answer) return *cache.answer;
  auto site_json = json_answer(request(std::string(site) + std::string(latest_path), nullptr, timeout));
  std::optional<std::string> latest;
  // latest is set only when the site answered a JSON object with a string "version". Without it
  // "available" is false and "latest" is null.
  if (site_json && site_json->is_object()) {
    auto version = site_json->find("version");
    if (version != site_json->end() && version->is_string()) latest = version->get<std::string>();
  }
  json answer{
      {"available", latest ? newer(*latest, program_version) : false},
      {"current", program_version},
      {"latest", latest ? json(*latest) : json(nullptr)},
      {"url", std::string(site) + std::string(download_path)},
  };
  // Only an answer of the site is kept: after a failure the next check asks again.
  if (site_json) cache.answer = answer;
  return answer;
}

// Email, language and message are forwarded exactly as sent, and an absent one becomes null. A
// body that is not JSON fails through parse_json before any request is made.
Result<json> send_support(std::string_view body, const std::filesystem::path& ui_log, std::string_view site,
                          std::chrono::milliseconds timeout) {
  auto form = parse_json(body);
  if (!form) return fail(form.error());
  const auto& include_log = member_or_null(*form, "include_log");
  // The log is attached only for a boolean true; the text "true" or the number 1 leaves it out.
  bool with_log = include_log.is_boolean() && include_log.get<bool>();
  json payload{
      {"email", member_or_null(*form, "email")},
      {"lang", member_or_null(*form, "lang")},
      {"log", with_log ? log_tail(ui_log) : std::string()},
      {"message", member_or_null(*form, "message")},
      {"os", platform_text()},
      {"version", program_version},
  };
  auto text = json_text(payload);
  auto sent = request(std::string(site) + std::string(support_path), &text, timeout);
  auto answer = json_answer(sent);
  // Any 2xx answer with a JSON body counts as sent and is returned as it is.
  if (!answer) return fail(not_sent(sent));
  return std::move(*answer);
}

Status open_in_browser(std::string_view address) {
  auto site = desktop::site_base();
  // Three kinds of address pass: the site base itself, the base followed by '/', and any https
  // address. The base followed directly by another character, with no slash, is refused unless it
  // is https.
  bool allowed = address == site || (address.starts_with(site) && address.substr(site.size()).starts_with('/')) ||
                 address.starts_with("https://");
  if (!allowed) return fail(error::Error::message("Link non valido."));
  if (auto opened = desktop::open_address(address); !opened) {
    return fail(error::Error::message("Il browser non si è aperto: " + opened.error().text));
  }
  return {};
}

Status reveal_in_finder(const std::filesystem::path& file) {
  auto shown = desktop::reveal_file(file);
  if (shown) return {};
  // Only a failure to start the file manager carries its own text. A failure at any other stage
  // gets the fixed sentence.
  if (shown.error().stage == desktop::Failure::Start) {
    return fail(error::Error::message("Finder non si è aperto: " + shown.error().text));
  }
  return fail(error::Error::message("Finder non ha mostrato il file."));
}

}  // namespace serve
