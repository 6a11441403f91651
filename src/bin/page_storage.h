#pragma once
// What the page keeps between runs. The page keeps its choices (its language, the open event, the
// hotspot guide's phone) in its local storage under "vireta." keys, and that storage belongs to
// the page's origin, whose port is new on every run: the shell keeps those items in a file of the
// data folder and puts them back before the first page of the next run starts.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error.h"

namespace vireta_app {

// Key to value, the keys with the page's prefix only.
using PageItems = std::map<std::string, std::string>;

inline constexpr std::string_view page_key_prefix = "vireta.";

// A kept file larger than this is not loaded: the page keeps a few short choices.
inline constexpr std::size_t page_storage_limit = 1 << 20;  // 1 MB

// "page-storage.json" in the data folder.
std::filesystem::path page_storage_file(const std::filesystem::path& data_folder);

// The items of a JSON object whose keys have the page's prefix and whose values are texts; the
// rest of the object gives nothing. A text that is no JSON object is refused.
Result<PageItems> page_items(std::string_view json);

// The kept items; none when the file is missing. A file that cannot be read, is larger than
// page_storage_limit or holds no JSON object is refused.
Result<PageItems> read_page_items(const std::filesystem::path& file);
// Replaces the file through a temporary one beside it.
Status write_page_items(const std::filesystem::path& file, const PageItems& items);

// The page's start script that puts the items back: in the first page of the origin that a window
// shows, the origin's items with the page's prefix become these, each item the page accepts;
// the pages after it, the page's reloads, keep what the page has stored since.
std::string restore_page_items_script(std::string_view origin, const PageItems& items);

}  // namespace vireta_app
