#pragma once
// What the benchmark programs share: one side of a run as a child process, so its wall time and
// peak memory are its own; the command line of a corpus benchmark; a temporary folder; the files
// of a corpus folder, and the camera-sized corpus written into one.

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace bench {

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs argv (argv[0] looked up in PATH) and waits for it; ok when it exited with 0.
inline Run run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
    return run;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kb = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// "{name}: N photos in S s, P photos/s, peak M MB".
inline void print_run(const char* name, std::uint32_t photos, const Run& run) {
  std::printf("%s: %u photos in %.2f s, %.1f photos/s, peak %.0f MB\n", name, photos, run.seconds, photos / run.seconds,
              run.peak_kb / 1024.0);
}

// A count given to a child run by its parent; 0 when it is not one.
inline std::uint32_t count_arg(const char* text) {
  std::uint32_t value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

// "[--photos N] [--corpus FOLDER]": how many photos, and a folder that keeps them for later runs.
struct Options {
  std::uint32_t photos = 0;
  std::filesystem::path corpus;
};

[[noreturn]] inline void usage_error(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\nusage: %s [--photos N] [--corpus FOLDER]\n", program, why.c_str(), program);
  std::exit(2);
}

// A bad command line ends the program with its usage.
inline Options parse_options(int argc, char** argv, const char* program, std::uint32_t default_photos) {
  Options o{default_photos, {}};
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage_error(program, "missing value after " + std::string(name));
    const std::string_view value = argv[i + 1];
    if (name == "--photos") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), o.photos);
      if (ec != std::errc() || end != value.data() + value.size() || o.photos == 0)
        usage_error(program, "not a count: " + std::string(value));
    } else if (name == "--corpus") {
      o.corpus = value;
    } else {
      usage_error(program, "unknown option " + std::string(name));
    }
  }
  return o;
}

// A new folder under the system's temporary folder, removed with everything in it when dropped;
// its path is empty when it could not be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The entries of the folder, sorted by path; none when it cannot be read.
inline std::vector<std::string> corpus_files(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path().string());
  std::ranges::sort(files);
  return files;
}

// Writes `photos` camera-sized JPEGs (6000 x 4000) into the folder with bench_import, which sits
// beside every benchmark program; false when they could not be written.
inline bool write_camera_corpus(const std::filesystem::path& folder, std::uint32_t photos) {
  const auto writer = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_import";
  return run_child({writer.string(), "--write-corpus", folder.string(), std::to_string(photos)}).ok;
}

}  // namespace bench
