#pragma once
// The steps of an import that need no database: walking the given paths into shots, reading a
// file's facts, making a shot's thumbnail, and the pool that runs this work ahead of the shot
// being stored. Internal to the library's import.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "library/import_records.h"
#include "thumbs.h"

namespace library::import_steps {

namespace fs = std::filesystem;

// Canonical paths of each shot by shot key; std::map keeps the keys in byte order.
using Shots = std::map<std::string, std::vector<fs::path>>;

// Walks each path into every depth, following a given link but none met inside a folder. Adds
// supported files to their shot (each shot sorted, repeats dropped); counts files_seen and
// lists unreadable folders and unkeyable names in read_errors.
Shots collect_shots(std::span<const std::string> paths, ImportReport& report);

// What the import reads of a file besides its path.
struct FileFacts {
  std::string content_hash;
  std::int64_t byte_size = 0;
  std::int64_t mtime_ns = 0;

  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// Metadata then content hash; the Io error of the first step that fails.
Result<FileFacts> read_file_facts(const fs::path& path);

IndexedFile indexed_file(const fs::path& path, FileFacts facts);

// A thumbnail written for a shot, and where it came from ("local_raster", "raw_embedded", "raw_developed").
struct Thumbnail {
  thumbs::PreviewInfo info;
  std::string source;
};

struct ThumbnailAttempt {
  std::optional<Thumbnail> made;
  std::vector<std::string> errors;  // lines for the report's thumbnail_errors
};

// The shot's first non-RAW file as a raster thumbnail, else its first RAW file's 512-pixel preview.
ThumbnailAttempt make_thumbnail(std::span<const IndexedFile> recorded, const fs::path& out);

// From the first non-RAW file, or the first file when all are RAW.
std::optional<std::string> shot_capture_time(std::span<const IndexedFile> recorded);

// Work on one shot done before its turn comes. Every part is optional: what is missing, or was
// made for other files than the shot records in the end, is done again in turn.
struct PreparedShot {
  std::vector<std::optional<Result<FileFacts>>> facts;  // by the shot's path index
  std::vector<fs::path> recorded;                       // the paths the parts below were made for
  std::optional<ThumbnailAttempt> thumbnail;            // written to the shot's temporary name
  std::optional<std::optional<std::string>> capture_time;
};

// Reads the facts of the paths not known to the library and, when none is known (the shot will
// probably need a thumbnail), makes the thumbnail into `temp_thumb`.
PreparedShot prepare_shot(const std::vector<fs::path>& paths, const std::vector<bool>& known,
                          const fs::path& temp_thumb);

// A small pool of threads running prepare tasks in submission order.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Without threads (none could be started) the task runs at once on the caller's thread.
  std::future<PreparedShot> submit(std::function<PreparedShot()> task);
  std::size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<PreparedShot()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace library::import_steps
