/*
 * Creates libcurl easy handles that are limited to http and https and never use signals, and uses
 * them to ask a server for the status of a GET. new_curl initializes libcurl globally once per
 * process and then sets the options each request shares. http_get_status adds a time limit and
 * throws the body away.
 */
#include "vision/http.h"

#include <mutex>

namespace vision::detail {
namespace {

// Throws the body away. Returning the full count keeps curl from treating the transfer as failed.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

Result<Curl> new_curl(const std::string& url, bool local) {
  static std::once_flag curl_ready;
  // call_once runs the global initialization only once, even when the first callers arrive on
  // several threads at the same time.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl curl(curl_easy_init());
  if (!curl) return fail(error::Error::message("client HTTP non disponibile"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  return curl;
}

Result<long> http_get_status(const std::string& url, std::chrono::milliseconds timeout, bool local) {
  auto curl = new_curl(url, local);
  if (!curl) return fail(curl.error());
  CURL* c = curl->get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  CURLcode done = curl_easy_perform(c);
  // Any failed transfer, including a timeout, returns curl's error text. FAILONERROR is not set
  // here, so a status such as 404 still comes back as a value.
  if (done != CURLE_OK) return fail(error::Error::message(curl_easy_strerror(done)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vision::detail
