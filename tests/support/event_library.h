#pragma once
// A suite's base: a new library in a temporary folder with one event "Gara" (moto, leading zeros
// kept), open for the test to write rows and call it directly.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "library.h"
#include "support/tempdir.h"

namespace testsupport {

class EventLibraryTest : public testing::Test {
 protected:
  // A suite that adds rows calls this first, as ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp()).
  void SetUp() override;

  // Another event "Gara"; `collapse` makes "007" and "7" one number in it.
  std::string make_event(bool collapse);
  // Whether the photo is locked by hand; a failed read fails the test.
  bool locked(const std::string& asset_id);

  TempDir dir;
  std::optional<library::Library> lib;
  std::string event;
};

}  // namespace testsupport
