#pragma once
// A suite's base for routes over real HTTP: the test prepares the library of a data folder, then
// starts the server program on it, and reads what the routes wrote through a connection of its own.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "library.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace testsupport {

class ServedLibraryTest : public testing::Test {
 protected:
  // The folder's library opened anew: to prepare it before the server starts, and to read it after
  // a request. One that does not open ends the test program.
  library::Library library();
  // The server program on the folder, with `api` to call it; a failed start fails the test.
  void start_server();

  TempDir dir;
  std::unique_ptr<DevServer> server;
  std::optional<ApiClient> api;
};

}  // namespace testsupport
