#pragma once
// Which files the library takes, which are camera RAW files, and which belong to one shot.
// Kinds are decided by the extension alone; the content is never looked at.

#include <filesystem>
#include <optional>
#include <string>

namespace pairing {

// The extension in ASCII lower case without the dot; none when the last component has no
// extension (".hidden" has none) or the extension is not valid UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path);
// One of the nine camera RAW extensions.
bool is_raw(const std::filesystem::path& path);
// RAW, or a raster kind (jpg, jpeg, png).
bool is_supported(const std::filesystem::path& path);
// "{folder}|{stem}": the canonical parent folder and the stem in ASCII lower case, so a camera's
// RAW file and its JPEG of the same frame share one key. None for an unsupported path, a path
// without a parent, or a folder or stem that is not valid UTF-8.
std::optional<std::string> logical_pair_key(const std::filesystem::path& path);

}  // namespace pairing
