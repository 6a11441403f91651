#pragma once
// The local number reader's model files and its model-server program: where they are and whether
// they are ready, and the computer speed check saved beside them.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vision {

// One file of the local vision model and its size in bytes.
struct ModelFile {
  std::string_view name;
  std::uint64_t size;
};

// In download order.
inline constexpr ModelFile model_files[] = {
    {"Qwen3VL-2B-Instruct-Q4_K_M.gguf", 1107409952},
    {"mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", 445053216},
};

// Both files together.
inline constexpr std::uint64_t model_bytes = 1552463168;

// The folder "models" beside the library file; "./models" when the path names no folder.
std::filesystem::path model_dir(const std::filesystem::path& library_path);

// Both model files present with their expected sizes and their ".ok" completion markers.
bool model_ready(const std::filesystem::path& models);

// The model-server program: VIRETA_LLAMA_SERVER when set (and nothing else then), else beside the
// running program, else on PATH; none when it is nowhere.
std::optional<std::filesystem::path> server_binary();

// The record the last speed check saved as computer_check.json in the models folder; none when it
// is missing, unreadable or not JSON.
std::optional<nlohmann::json> saved_computer_check(const std::filesystem::path& library_path);

}  // namespace vision
