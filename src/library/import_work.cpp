// The pure work of an import: a file's facts, a shot's thumbnail and capture time, and the pool
// that does it ahead of the shot being stored.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "library.h"
#include "library/import_steps.h"
#include "pairing.h"
#include "text.h"

namespace library::import_steps {
namespace {

// Ceiling for sizes and times stored as signed 64-bit values; both are clamped to it instead of
// wrapping.
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Nanoseconds since 1970; the largest value when it does not fit, 0 before 1970.
std::int64_t mtime_ns_of(const struct stat& st) {
  const std::int64_t seconds = st.st_mtim.tv_sec;
  const std::int64_t nanos = st.st_mtim.tv_nsec;
  // Times before 1970 are stored as 0, the same as an unknown time.
  if (seconds < 0) return 0;
  // Checks seconds * 1e9 + nanos <= kLargest without overflowing, so anything past about 9.22
  // billion seconds (the year 2262) becomes kLargest.
  if (seconds > (kLargest - nanos) / 1'000'000'000) return kLargest;
  return seconds * 1'000'000'000 + nanos;
}

// The pointer points into the caller's span and is valid only while that storage lives.
const IndexedFile* first_raster(std::span<const IndexedFile> recorded) {
  const auto found = std::ranges::find_if(recorded, [](const IndexedFile& f) { return !f.is_raw; });
  return found == recorded.end() ? nullptr : &*found;
}

const IndexedFile* first_raw(std::span<const IndexedFile> recorded) {
  const auto found = std::ranges::find_if(recorded, [](const IndexedFile& f) { return f.is_raw; });
  return found == recorded.end() ? nullptr : &*found;
}

}  // namespace

Result<FileFacts> read_file_facts(const fs::path& path) {
  struct stat st {};
  // The stat comes first, so a missing or unreadable file fails with its errno and is never
  // hashed.
  if (::stat(path.c_str(), &st) != 0) return fail(error::Error::io_errno(errno));
  auto hash = file_sha256(path);
  if (!hash) return fail(hash.error());
  return FileFacts{std::move(*hash), std::min<std::int64_t>(st.st_size, kLargest), mtime_ns_of(st)};
}

IndexedFile indexed_file(const fs::path& path, FileFacts facts) {
  const auto extension = pairing::extension_of(path);
  return IndexedFile{
      .path = path,
      .path_text = text::lossy_utf8(path.native()),
      .filename = path.has_filename() ? text::lossy_utf8(path.filename().native()) : std::string("photo"),
      .extension = extension ? "." + *extension : std::string(),
      .content_hash = std::move(facts.content_hash),
      .byte_size = facts.byte_size,
      .mtime_ns = facts.mtime_ns,
      .is_raw = pairing::is_raw(path),
  };
}

// If the raster thumbnail fails, its error is kept and the RAW preview is still tried, so `made`
// can be set while `errors` is not empty.
ThumbnailAttempt make_thumbnail(std::span<const IndexedFile> recorded, const fs::path& out) {
  ThumbnailAttempt attempt;
  if (const IndexedFile* raster = first_raster(recorded)) {
    auto info = thumbs::write_thumbnail(raster->path, out);
    if (info) {
      attempt.made = Thumbnail{*info, "local_raster"};
      return attempt;
    }
    attempt.errors.push_back(raster->path_text + ": " + info.error().display());
  }
  // A RAW file without a usable preview is counted, not listed.
  if (const IndexedFile* raw = first_raw(recorded)) {
    if (auto info = thumbs::write_raw_preview_at(raw->path, out, thumbs::thumbnail_side))
      attempt.made = Thumbnail{*info, info->developed ? "raw_developed" : "raw_embedded"};
  }
  return attempt;
}

std::optional<std::string> shot_capture_time(std::span<const IndexedFile> recorded) {
  // An empty shot reads nothing.
  if (recorded.empty()) return std::nullopt;
  const IndexedFile* raster = first_raster(recorded);
  return thumbs::read_capture_time((raster ? *raster : recorded.front()).path);
}

PreparedShot prepare_shot(const std::vector<fs::path>& paths, const std::vector<bool>& known,
                          const fs::path& temp_thumb) {
  PreparedShot prepared;
  // Sized to `paths` so each result keeps its path's index; known paths stay empty. `known` must
  // be at least as long as `paths`.
  prepared.facts.resize(paths.size());
  std::vector<IndexedFile> recorded;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (known[i]) continue;
    auto facts = read_file_facts(paths[i]);
    if (facts) {
      recorded.push_back(indexed_file(paths[i], *facts));
      // Only paths whose facts were read are recorded, in path order.
      prepared.recorded.push_back(paths[i]);
    }
    prepared.facts[i] = std::move(facts);
  }
  // When every path is known or every read failed, neither thumbnail nor capture time is prepared.
  if (recorded.empty()) return prepared;
  // Any known path means the photo already exists and has its thumbnail, so only the capture time
  // is prepared.
  const bool photo_is_known = std::ranges::find(known, true) != known.end();
  if (!photo_is_known) prepared.thumbnail = make_thumbnail(recorded, temp_thumb);
  // The outer optional marks the time as computed; an empty inner value means no capture time was
  // found.
  prepared.capture_time = shot_capture_time(recorded);
  return prepared;
}

// Threads start one by one; on failure the ones already started keep running and size() reports
// how many there are.
WorkerPool::WorkerPool(std::size_t threads) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::exception&) {
    // The system refused a thread, or memory for one: fewer threads only means less work done ahead.
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    // Destroying the queued packaged tasks makes their futures report a broken promise.
    queue_.clear();  // abandoned tasks leave broken promises, which nobody waits for any more
  }
  wake_.notify_all();
  // Tasks already running finish before the destructor returns.
  for (auto& thread : threads_) thread.join();
}

std::future<PreparedShot> WorkerPool::submit(std::function<PreparedShot()> task) {
  std::packaged_task<PreparedShot()> packaged(std::move(task));
  auto future = packaged.get_future();
  if (threads_.empty()) {
    // With no threads the task runs here, and anything it throws is stored in the future, as it
    // would be on a worker.
    packaged();
    return future;
  }
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(packaged));
  }
  wake_.notify_one();
  return future;
}

void WorkerPool::run() {
  for (;;) {
    std::packaged_task<PreparedShot()> task;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wakeups and tasks queued before this thread began waiting.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work, so threads exit without draining the queue.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A packaged task stores what it throws in its future, so nothing escapes the thread.
    task();
  }
}

}  // namespace library::import_steps
