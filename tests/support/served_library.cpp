#include "support/served_library.h"

#include <cstdlib>
#include <utility>

namespace testsupport {

library::Library ServedLibraryTest::library() {
  auto lib = library::Library::open(dir / "library.sqlite");
  if (!lib) {
    // There is no library to hand back, so the test program cannot go on.
    ADD_FAILURE() << "the test library does not open: " << lib.error().display();
    std::abort();
  }
  return std::move(*lib);
}

void ServedLibraryTest::start_server() {
  auto started = DevServer::start(dir.path());
  ASSERT_TRUE(started) << started.error();
  server = std::move(*started);
  api.emplace(server->client());
}

}  // namespace testsupport
