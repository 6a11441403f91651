/*
 * Opens a fresh library in the test's temporary folder and creates the base event; an ASSERT
 * failure returns from SetUp early, leaving lib or event unset.
 */
#include "support/event_library.h"

#include <utility>

namespace testsupport {

void EventLibraryTest::SetUp() {
  auto opened = library::Library::open(dir / "library.sqlite");
  ASSERT_TRUE(opened) << opened.error().display();
  lib.emplace(std::move(*opened));
  auto made = lib->create_event("Gara", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(made) << made.error().display();
  event = *made;
}

// After a failure is recorded, an empty id is returned so the test can go on.
std::string EventLibraryTest::make_event(bool collapse) {
  auto made = lib->create_event("Gara", std::nullopt, std::nullopt, collapse);
  EXPECT_TRUE(made) << made.error().display();
  return made ? *made : std::string();
}

bool EventLibraryTest::locked(const std::string& asset_id) {
  auto lock = lib->is_manual_locked(asset_id);
  EXPECT_TRUE(lock);
  return lock && *lock;
}

}  // namespace testsupport
