#pragma once
// Rows written straight into a test library, for suites that read what other writers store.

#include <cstdint>
#include <optional>
#include <string>

#include "library.h"

namespace testsupport {

// Each helper fails the running test (a fatal GoogleTest failure) when its insert fails.
void insert_event(library::Library& lib, const std::string& event_id);
// A photo with content hash equal to its id, in import order of the calls.
void insert_asset(library::Library& lib, const std::string& event_id, const std::string& asset_id);
void insert_file(library::Library& lib, const std::string& asset_id, const std::string& path,
                 std::optional<std::int64_t> byte_size = 1);
void insert_thumb(library::Library& lib, const std::string& asset_id, const std::string& path);
void insert_number(library::Library& lib, const std::string& event_id, const std::string& asset_id,
                   const std::string& display_number, const std::string& state);
void insert_reading(library::Library& lib, const std::string& asset_id, const std::string& status,
                    const std::string& engine);
// A number row with its own grouping key and origin, for reads that group by key.
void insert_keyed_number(library::Library& lib, const std::string& event_id, const std::string& asset_id,
                         const std::string& display_number, const std::string& grouping_key, const std::string& state,
                         const std::string& origin = "auto_local");

}  // namespace testsupport
