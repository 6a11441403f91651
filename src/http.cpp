/*
 * Creates libcurl easy handles after a one-time global set-up, and collects response bodies into
 * strings.
 */
#include "http.h"

#include <mutex>
#include <string>

namespace http {

Easy new_easy() {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init());
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // Any return other than size * count makes libcurl abort the transfer.
  return size * count;
}

}  // namespace http
