#pragma once
// The import benchmark's event of camera-sized photos, for the benchmarks that measure what comes
// after an import: one builder, bench_import's, run as a child so that its memory is not counted
// in the caller's peak.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "runs.h"

namespace bench {

// Makes `folder` hold exactly `photos` of bench_import's photos (IMG_0000.JPG, ...): kept when it
// already holds that many files, else written anew by the bench_import built beside this program.
inline bool ensure_import_corpus(const std::filesystem::path& folder, std::uint32_t photos) {
  if (corpus_files(folder).size() == photos) return true;
  std::fprintf(stderr, "writing %u photos...\n", photos);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const std::string importer = (self.parent_path() / "bench_import").string();
  return run_child({importer, "--write-corpus", folder.string(), std::to_string(photos)}).ok &&
         corpus_files(folder).size() == photos;
}

}  // namespace bench
