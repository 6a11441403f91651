// vireta-reading-stub [--key K] [--device D] [--script FILE]: the online reading service stub on
// 127.0.0.1 for page tests and benchmarks. Prints its base address on one line and runs until
// killed. POST "/stub/script" replaces its script, GET "/stub/received" tells what it received.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "support/reading_stub.h"

int main(int argc, char** argv) {
  std::string key = "stub-key";
  std::string device = "stub-device";
  std::string script_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--key")
      key = argv[i + 1];
    else if (name == "--device")
      device = argv[i + 1];
    else if (name == "--script")
      script_file = argv[i + 1];
  }
  testsupport::ReadingStub stub(key, device);
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    if (!stub.script(nlohmann::json::parse(in, nullptr, false))) {
      std::fprintf(stderr, "vireta-reading-stub: script non valido\n");
      return 2;
    }
  }
  std::printf("%s\n", stub.base().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
