#pragma once
// The vision module's HTTP client handles (libcurl).

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "error.h"

namespace vision::detail {

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlFree>;

// A fresh handle for http and https only, without signals. `local` turns proxies off: a server
// started here is asked directly.
Result<Curl> new_curl(const std::string& url, bool local);

// The status of a GET of the address within the time limit; the client's text when none came.
Result<long> http_get_status(const std::string& url, std::chrono::milliseconds timeout, bool local);

}  // namespace vision::detail
