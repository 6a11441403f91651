#pragma once
// A suite's base for the online readers: the event library, the reading-service stub on
// 127.0.0.1 with credentials for it, and photos told apart by their width, which is how the stub
// knows which answer a photo gets.

#include <chrono>
#include <string>
#include <vector>

#include "cloud.h"
#include "support/event_library.h"
#include "support/reading_stub.h"

namespace testsupport {

class OnlineEventTest : public EventLibraryTest {
 protected:
  static constexpr std::uint32_t photo_height = 300;

  // Imports a JPEG photo `width` x 300 pixels into the event; answers its id.
  std::string photo(std::uint32_t width);
  // The stub answers the photo of that width in turn with these answers.
  void answer(std::uint32_t width, std::vector<ReadingStub::Answer> answers);
  // The first column of every row, as text.
  std::vector<std::string> rows(const std::string& sql, const std::string& arg = {});

  // 200 confirming the number.
  static ReadingStub::Answer confirms(const std::string& number,
                                      std::chrono::milliseconds latency = std::chrono::milliseconds(0));
  static ReadingStub::Answer status(int code, std::string body = "{}");

  ReadingStub stub{"k-online-test", "device-7"};
  cloud::Credentials credentials{stub.base(), cloud::AccountKey("k-online-test"), "device-7"};
  using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  Steps steps;
  cloud::Progress progress = [this](std::uint64_t done, std::uint64_t total) { steps.emplace_back(done, total); };
};

}  // namespace testsupport
