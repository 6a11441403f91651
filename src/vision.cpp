/*
 * Finds the model-server program and the models folder, decides whether the downloaded model files
 * are complete, and loads the saved speed-check record. A model file counts as ready only when it
 * has its exact expected size and a ".ok" marker file beside it. write_file_atomically writes into
 * a uniquely named temporary file beside the destination and then renames it over the destination,
 * so readers see either the old content or the new.
 */
#include "vision.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "files.h"
#include "ids.h"
#include "text.h"
#include "vision/common.h"

namespace vision {
namespace {

namespace fs = std::filesystem;
using detail::running_program_folder;
using detail::with_suffix;

bool has_size(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  // Any error, such as a missing file, counts as a size mismatch.
  auto found = fs::file_size(path, ec);
  return !ec && found == size;
}

std::optional<fs::path> beside_running_program() {
  auto folder = running_program_folder();
  if (!folder) return std::nullopt;
  // Candidates are tried in this order, relative to the program's folder, and the first one that
  // is a regular file wins.
  for (auto relative : {"../Resources/llama/llama-server", "llama/llama-server.exe", "llama-server"}) {
    auto candidate = *folder / relative;
    if (files::is_regular_file_now(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> on_search_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    // An empty PATH entry gives the relative path "llama-server", which resolves against the
    // current directory.
    auto candidate = fs::path(rest.substr(0, colon)) / "llama-server";
    if (files::is_regular_file_now(candidate)) return candidate;
    // The last entry is checked before giving up.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

namespace detail {

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  auto named = file;
  named += suffix;
  return named;
}

std::optional<fs::path> running_program_folder() {
  std::error_code ec;
  // Relies on /proc; where that link cannot be read, the result is none.
  auto program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

bool write_file_atomically(const fs::path& path, std::string_view bytes) {
  // The random token keeps two writers of the same file from sharing one staged file.
  auto staged = with_suffix(path, "." + ids::new_token() + ".tmp");
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    // A failed write or flush removes the staged file and leaves the destination untouched.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      std::error_code ignored;
      fs::remove(staged, ignored);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(staged, path, ec);
  if (ec) fs::remove(staged, ec);
  return !ec;
}

}  // namespace detail

// The digests belong to the revision pinned in default_download_base.
const std::vector<ModelFile> model_files = {
    {"Qwen3VL-2B-Instruct-Q4_K_M.gguf", 1107409952, "089d75c52f4b7ffc56ba998ffc50aae89fcafc755f9e7208aacca281dca6c2ae"},
    {"mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", 445053216,
     "f9a68fabba69c3b81e153367b2c7521030b0fa8bb0de400c9599c8e6725f9c82"},
};

std::uint64_t Config::total_bytes() const {
  std::uint64_t total = 0;
  // Sums the declared sizes, not the sizes on disk.
  for (const auto& file : files) total += file.size;
  return total;
}

fs::path model_dir(const fs::path& library_path) {
  auto parent = library_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "models";
}

bool model_ready(const fs::path& models, const Config& config) {
  for (const auto& file : config.files) {
    auto path = models / file.name;
    // Any file that is missing, has the wrong size or lacks its marker makes the whole model not
    // ready; an empty file list counts as ready.
    if (!has_size(path, file.size) || !files::is_regular_file_now(with_suffix(path, ".ok"))) return false;
  }
  return true;
}

std::optional<fs::path> server_binary() {
  // A value that is not valid UTF-8 is ignored and the other places are searched; a valid value
  // that names no regular file gives none without any search.
  if (const char* chosen = std::getenv("VIRETA_LLAMA_SERVER"); chosen != nullptr && text::is_valid_utf8(chosen)) {
    if (files::is_regular_file_now(chosen)) return fs::path(chosen);
    return std::nullopt;
  }
  if (auto found = beside_running_program()) return found;
  return on_search_path();
}

std::optional<nlohmann::json> saved_computer_check(const fs::path& library_path) {
  std::ifstream file(model_dir(library_path) / "computer_check.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Parses without exceptions; invalid JSON comes back as a discarded value, which is checked
  // next.
  auto record = nlohmann::json::parse(bytes, nullptr, false);
  if (record.is_discarded()) return std::nullopt;
  return record;
}

}  // namespace vision
