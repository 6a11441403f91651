#pragma once
// Small helpers shared by the vision module's files.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vision::detail {

// The path with the text appended to its file name ("x.gguf" + ".part").
std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix);
// The folder of the running program; none when it cannot be told.
std::optional<std::filesystem::path> running_program_folder();
// Writes the bytes to a temporary name beside the path and renames it into place.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vision::detail
