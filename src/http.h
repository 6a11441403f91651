#pragma once
// What every HTTP client of the program shares over libcurl: the one process-wide set-up and the
// owners of its handles. Each request thread makes its own easy handle.

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace http {

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeadersFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, HeadersFree>;

// A new easy handle after the process-wide set-up, which runs once whatever thread comes first;
// null when libcurl cannot make one.
Easy new_easy();

// CURLOPT_WRITEFUNCTION that appends to the std::string given as CURLOPT_WRITEDATA.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* body);

}  // namespace http
