// The stub model hub answers as scripted; the download tests rely on each answer being what it
// claims to be.
#include "support/stub_model_hub.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::StubModelHub;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// The curl write callback appends each chunk to the std::string passed as WRITEDATA; returning
// size * n tells curl every byte was taken, and any other value would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Follows redirects up to max_redirects; a non-empty range such as "15-" is handed to curl, which
// sends it as "bytes=15-", the form the hub records.
Fetched fetch(const std::string& url, const std::string& range = {}, long max_redirects = 5) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  // Slower than 1 byte per second for 1 second aborts the transfer with CURLE_OPERATION_TIMEDOUT,
  // which is how the stall case ends instead of hanging.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  out.code = curl_easy_perform(curl);
  // The status is read even after a failed transfer, so cut and stall still report the 200 their
  // headers already carried.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

// 20 bytes, so the range "15-" starts at 'f' and leaves the 5 bytes "fghij".
const std::string content = "0123456789abcdefghij";

TEST(StubModelHub, ServesRepositoryFilesWholeOrFromARange) {
  StubModelHub hub;
  hub.put("repo", "m.onnx", {content});
  // The third field set to false makes the hub ignore Range, so the ranged fetch below gets the
  // whole file with 200.
  hub.put("other", "n.onnx", {content, StubModelHub::Answer::whole, false});
  auto url = hub.base() + "/repo/resolve/main/m.onnx";

  auto whole = fetch(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  auto ranged = fetch(url, "15-");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "fghij");
  auto ignored = fetch(hub.base() + "/other/resolve/main/n.onnx", "15-");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, content);

  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/repo/resolve/main/m.onnx");
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=15-");
}

TEST(StubModelHub, RedirectsAsManyTimesAsScripted) {
  StubModelHub hub;
  // The fourth field is the redirect count; fetch allows 5, so "five" ends at the file and "six"
  // exceeds the limit, and each name makes 6 requests in all, giving the 12 counted below.
  hub.put("repo", "five", {content, StubModelHub::Answer::whole, true, 5});
  hub.put("repo", "six", {content, StubModelHub::Answer::whole, true, 6});
  auto five = fetch(hub.base() + "/repo/resolve/main/five");
  EXPECT_EQ(five.code, CURLE_OK);
  EXPECT_EQ(five.body, content);
  EXPECT_EQ(fetch(hub.base() + "/repo/resolve/main/six").code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(hub.requests().size(), 12u);
  EXPECT_EQ(hub.file_requests().size(), 2u);
}

TEST(StubModelHub, ScriptedFaults) {
  StubModelHub hub;
  using A = StubModelHub::Answer;
  struct Case {
    A answer;
    CURLcode code;
    long status;
    std::string body;
  };
  // XOR changes only the last byte, keeping the length, so only a digest check can tell the
  // wrong_digest body from content.
  std::string changed = content;
  changed.back() ^= 0x5a;
  const Case cases[] = {
      {A::not_found, CURLE_OK, 404, "Repository not found"},
      {A::server_error, CURLE_OK, 500, "Internal Error"},
      {A::short_body, CURLE_OK, 200, content.substr(0, content.size() - 1)},
      {A::wrong_digest, CURLE_OK, 200, changed},
      {A::too_long, CURLE_OK, 200, content + std::string(1 << 20, 'x')},
      {A::cut, CURLE_PARTIAL_FILE, 200, content.substr(0, content.size() / 2)},
      {A::stall, CURLE_OPERATION_TIMEDOUT, 200, content.substr(0, content.size() / 2)},
  };
  // Each case replaces the same path's answer; the answer's number is streamed into failures to
  // show which case broke.
  for (const auto& c : cases) {
    hub.put("repo", "m", {content, c.answer});
    auto got = fetch(hub.base() + "/repo/resolve/main/m");
    EXPECT_EQ(got.code, c.code) << static_cast<int>(c.answer);
    EXPECT_EQ(got.status, c.status) << static_cast<int>(c.answer);
    EXPECT_EQ(got.body, c.body) << static_cast<int>(c.answer);
  }
  EXPECT_EQ(fetch(hub.base() + "/nothing/resolve/main/m").status, 404);
}

}  // namespace
