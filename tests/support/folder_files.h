#pragma once
// Reading and writing small files in a test's folders, and listing what a folder holds.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the bytes, making the missing folders first.
inline void spit(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file under the folder, relative and sorted, as `find ROOT -type f | sort` lists them.
inline std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::ranges::sort(found);
  return found;
}

}  // namespace testsupport
