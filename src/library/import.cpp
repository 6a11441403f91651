// Import of folders and files into an event. The shots are decided and stored one after the
// other in key order, one transaction each; hashing and thumbnails of the next few shots run
// ahead on a small pool of threads, so the rows and the report are those of a plain loop.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "files.h"
#include "ids.h"
#include "library.h"
#include "library/import_steps.h"
#include "text.h"

namespace library {
namespace {

namespace fs = std::filesystem;
using namespace import_steps;

// Enough workers to keep the decoders busy, few enough that whole RAW files read at once stay
// within a small memory budget.
constexpr std::size_t kMaxWorkers = 4;
// Shots prepared ahead per worker: keeps workers fed while the database writes one shot.
constexpr std::size_t kAheadPerWorker = 2;

error::Error not_found(std::string text) {
  return error::Error::io(std::make_error_code(std::errc::no_such_file_or_directory), std::move(text));
}

std::size_t worker_count() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kMaxWorkers);
}

constexpr std::string_view kTempPrefix = ".import-";

// An import killed mid-way leaves its folder behind. Only one import runs at a time (one job),
// so every such folder found before a new one is made is a leftover. A file or a symlink with
// that name is removed itself, never followed.
void sweep_leftover_imports(const fs::path& thumbs_dir) {
  std::error_code failed;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(thumbs_dir, failed), end; !failed && it != end; it.increment(failed)) {
    if (it->path().filename().string().starts_with(kTempPrefix)) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

// A per-import folder for thumbnails made ahead of their photo's id; removed with what is left.
class TempThumbs {
 public:
  explicit TempThumbs(const fs::path& thumbs_dir) : folder_(fresh_folder(thumbs_dir)) {}
  ~TempThumbs() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  TempThumbs(const TempThumbs&) = delete;
  TempThumbs& operator=(const TempThumbs&) = delete;

  fs::path for_shot(std::size_t index) const { return folder_ / (std::to_string(index) + ".jpg"); }

 private:
  static fs::path fresh_folder(const fs::path& thumbs_dir) {
    sweep_leftover_imports(thumbs_dir);
    return thumbs_dir / (std::string(kTempPrefix) + ids::new_token());
  }

  fs::path folder_;
};

std::vector<fs::path> paths_of(const std::vector<IndexedFile>& files) {
  std::vector<fs::path> paths;
  for (const auto& file : files) paths.push_back(file.path);
  return paths;
}

// The first RAW file, or the first file when none is RAW.
const IndexedFile& original_of(const std::vector<IndexedFile>& recorded) {
  const auto raw = std::ranges::find_if(recorded, [](const IndexedFile& f) { return f.is_raw; });
  return raw != recorded.end() ? *raw : recorded.front();
}

// The decisions of one shot, taken in turn.
struct ShotPlan {
  std::vector<IndexedFile> recorded;
  std::optional<std::string> remembered;  // photo that already has one of the shot's paths
  std::string photo_id;
  bool new_photo = false;
  bool had_thumb = false;
  std::optional<Thumbnail> thumbnail;
  std::optional<std::string> captured_at;
};

class ShotImporter {
 public:
  ShotImporter(Library& lib, std::string_view event_id, ImportReport& report)
      : lib_(lib), event_id_(event_id), report_(report), temp_(lib.thumbs_dir()) {}

  Status run(const Shots& shots, const Library::ImportProgress& progress) {
    std::vector<const Shots::value_type*> order;
    for (const auto& shot : shots) order.push_back(&shot);
    const std::size_t total = order.size();
    if (progress) progress(0, total);

    WorkerPool pool(worker_count());
    const std::size_t ahead = std::max<std::size_t>(pool.size(), 1) * kAheadPerWorker;
    std::vector<std::future<PreparedShot>> prepared(total);
    std::size_t submitted = 0;
    for (std::size_t index = 0; index < total; ++index) {
      for (; submitted < total && submitted <= index + ahead; ++submitted)
        prepared[submitted] = submit(pool, order[submitted]->second, submitted);
      if (auto handled = handle(order[index]->first, order[index]->second, take(prepared[index]), index); !handled)
        return handled;
      if (progress) progress(index + 1, total);
    }
    return {};
  }

 private:
  // Which paths are stored already, asked early only to spare their hashing; the answer that
  // counts is asked again in turn. A failure here is met again there.
  std::vector<bool> known_paths(const std::vector<fs::path>& paths) {
    std::vector<bool> known;
    for (const auto& path : paths) {
      auto found = lib_.asset_id_for_path(event_id_, text::lossy_utf8(path.native()));
      known.push_back(found && found->has_value());
    }
    return known;
  }

  std::future<PreparedShot> submit(WorkerPool& pool, const std::vector<fs::path>& paths, std::size_t index) {
    return pool.submit(
        [paths, known = known_paths(paths), out = temp_.for_shot(index)] { return prepare_shot(paths, known, out); });
  }

  static PreparedShot take(std::future<PreparedShot>& future) {
    try {
      return future.get();
    } catch (...) {
      return {};  // the work is done again in turn
    }
  }

  Status handle(const std::string& key, const std::vector<fs::path>& paths, PreparedShot prepared, std::size_t index) {
    const Status handled = plan_and_store(key, paths, std::move(prepared), index);
    files::remove_quietly(temp_.for_shot(index));  // a thumbnail made ahead and not used
    return handled;
  }

  Status plan_and_store(const std::string& key, const std::vector<fs::path>& paths, PreparedShot prepared,
                        std::size_t index) {
    ShotPlan plan;
    if (auto recorded = record_files(paths, prepared, plan); !recorded) return recorded;
    if (plan.recorded.empty()) return {};
    const IndexedFile& original = original_of(plan.recorded);
    if (auto chosen = choose_photo(original, plan); !chosen) return chosen;
    const bool same_files = prepared.recorded == paths_of(plan.recorded);
    if (!plan.had_thumb) make_thumbnail_in_turn(plan, same_files ? std::move(prepared.thumbnail) : std::nullopt, index);
    plan.captured_at = same_files && prepared.capture_time ? *prepared.capture_time : shot_capture_time(plan.recorded);
    return store(key, original, plan);
  }

  Status record_files(const std::vector<fs::path>& paths, PreparedShot& prepared, ShotPlan& plan) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::string text = ::text::lossy_utf8(paths[i].native());
      auto found = lib_.asset_id_for_path(event_id_, text);
      if (!found) return fail(found.error());
      if (*found) {
        plan.remembered = std::move(*found);
        ++report_.skipped_paths;
        continue;
      }
      std::optional<Result<FileFacts>> early;
      if (i < prepared.facts.size()) early = std::move(prepared.facts[i]);
      Result<FileFacts> facts = early ? std::move(*early) : read_file_facts(paths[i]);
      if (!facts) {
        report_.read_errors.push_back(text + ": " + facts.error().display());
        continue;
      }
      plan.recorded.push_back(indexed_file(paths[i], std::move(*facts)));
    }
    return {};
  }

  Status choose_photo(const IndexedFile& original, ShotPlan& plan) {
    if (plan.remembered) {
      plan.photo_id = *plan.remembered;
    } else {
      auto by_hash = lib_.asset_id_for_hash(event_id_, original.content_hash);
      if (!by_hash) return fail(by_hash.error());
      plan.new_photo = !by_hash->has_value();
      plan.photo_id = plan.new_photo ? ids::new_id() : **by_hash;
    }
    if (plan.new_photo) return {};  // a photo made in this shot has no rows yet
    auto thumb = lib_.has_thumb(plan.photo_id);
    if (!thumb) return fail(thumb.error());
    plan.had_thumb = *thumb;
    return {};
  }

  // Uses the thumbnail made ahead for the same files when it came out clean, else makes it now:
  // a failure met ahead may owe something to the temporary name, so it is tried again for real.
  void make_thumbnail_in_turn(ShotPlan& plan, std::optional<ThumbnailAttempt> early, std::size_t index) {
    const fs::path out = lib_.thumbs_dir() / (plan.photo_id + ".jpg");
    if (early && (!early->made || !early->errors.empty())) early.reset();
    if (early) {
      std::error_code ec;
      fs::rename(temp_.for_shot(index), out, ec);
      // Its bytes reached the disk when it was made; its new name must too, as the photo's row will.
      if (ec || !files::sync_folder(lib_.thumbs_dir())) early.reset();
    }
    ThumbnailAttempt attempt = early ? std::move(*early) : make_thumbnail(plan.recorded, out);
    for (auto& line : attempt.errors) report_.thumbnail_errors.push_back(std::move(line));
    plan.thumbnail = std::move(attempt.made);
  }

  Status store(const std::string& key, const IndexedFile& original, const ShotPlan& plan) {
    const std::string now = utc_now();
    auto& conn = lib_.conn();
    auto txn = conn.begin_write();
    if (!txn) return fail(txn.error());
    ImportReport added;
    if (plan.new_photo) {
      auto inserted = conn.execute(
          "INSERT INTO assets (id, event_id, content_hash, logical_group_id, import_status, manual_lock, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'indexed', 0, ?5)",
          plan.photo_id, event_id_, original.content_hash, key, now);
      if (!inserted) return fail(inserted.error());
      ++added.assets_created;
    }
    auto dated = conn.execute("UPDATE assets SET captured_at = COALESCE(captured_at, ?1) WHERE id = ?2",
                              plan.captured_at, plan.photo_id);
    if (!dated) return fail(dated.error());
    if (plan.thumbnail) {
      if (auto recorded = store_thumbnail(plan, now); !recorded) return recorded;
      ++added.thumbnails;
    }
    if (auto files = store_files(original, plan, added); !files) return files;
    if (auto committed = txn->commit(); !committed) return committed;
    report_.assets_created += added.assets_created;
    report_.thumbnails += added.thumbnails;
    report_.files_added += added.files_added;
    report_.raw_without_preview += added.raw_without_preview;
    return {};
  }

  Status store_thumbnail(const ShotPlan& plan, const std::string& now) {
    auto& conn = lib_.conn();
    const Thumbnail& thumb = *plan.thumbnail;
    if (thumb.source == "local_raster") {
      auto sized = conn.execute(
          "UPDATE assets SET width = COALESCE(width, ?1), height = COALESCE(height, ?2), orientation = "
          "COALESCE(orientation, ?3) WHERE id = ?4",
          std::int64_t(thumb.info.width), std::int64_t(thumb.info.height), std::int64_t(thumb.info.orientation),
          plan.photo_id);
      if (!sized) return fail(sized.error());
    }
    auto inserted = conn.execute(
        "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) VALUES (?1, ?2, 'thumb', "
        "?3, ?4, ?5, ?6, ?7)",
        ids::new_id(), plan.photo_id, text::lossy_utf8((lib_.thumbs_dir() / (plan.photo_id + ".jpg")).native()),
        std::int64_t(thumb.info.thumb_width), std::int64_t(thumb.info.thumb_height), thumb.source, now);
    if (!inserted) return fail(inserted.error());
    return {};
  }

  Status store_files(const IndexedFile& original, const ShotPlan& plan, ImportReport& added) {
    auto stmt = lib_.conn().prepare(
        "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size, mtime_ns) VALUES "
        "(?1, ?2, ?3, ?4, 'present', ?5, ?6, ?7, ?8)");
    if (!stmt) return fail(stmt.error());
    const bool has_thumbnail = plan.had_thumb || plan.thumbnail.has_value();
    for (const auto& file : plan.recorded) {
      const bool is_original = plan.new_photo && &file == &original;
      if (auto reset = stmt->reset(); !reset) return reset;
      if (auto bound = stmt->bind(ids::new_id(), plan.photo_id, is_original ? "original" : "sibling", file.path_text,
                                  file.filename, file.extension, file.byte_size, file.mtime_ns);
          !bound)
        return bound;
      if (auto inserted = stmt->run(); !inserted) return fail(inserted.error());
      ++added.files_added;
      if (file.is_raw && !has_thumbnail) ++added.raw_without_preview;
    }
    return {};
  }

  Library& lib_;
  std::string event_id_;
  ImportReport& report_;
  TempThumbs temp_;
};

}  // namespace

Status Library::check_paths(std::string_view event_id, std::span<const std::string> paths) {
  if (auto event = ensure_event(event_id); !event) return event;
  if (paths.empty()) return fail(error::Error::message("Nessun file da importare."));
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(not_found("import path not found: " + path));
  }
  return {};
}

Status Library::check_import(std::string_view event_id, std::string_view root) {
  if (auto event = ensure_event(event_id); !event) return event;
  const std::string text(root);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(not_found("import root is not a directory: " + text));
  return {};
}

Result<ImportReport> Library::import_paths_with_progress(std::string_view event_id, std::span<const std::string> paths,
                                                         const ImportProgress& progress) {
  if (auto checked = check_paths(event_id, paths); !checked) return fail(checked.error());
  ImportReport report;
  const Shots shots = collect_shots(paths, report);
  ShotImporter importer(*this, event_id, report);
  if (auto imported = importer.run(shots, progress); !imported) return fail(imported.error());
  return report;
}

Result<std::optional<std::string>> Library::asset_id_for_path(std::string_view event_id, std::string_view path) {
  return db::first_text(conn_,
                        "SELECT assets.id FROM files JOIN assets ON assets.id = files.asset_id WHERE assets.event_id = "
                        "?1 AND files.path = ?2 LIMIT 1",
                        event_id, path);
}

Result<std::optional<std::string>> Library::asset_id_for_hash(std::string_view event_id,
                                                              std::string_view content_hash) {
  return db::first_text(conn_, "SELECT id FROM assets WHERE event_id = ?1 AND content_hash = ?2", event_id,
                        content_hash);
}

Result<bool> Library::has_thumb(std::string_view asset_id) {
  auto found = db::first_text(conn_, "SELECT 1 FROM previews WHERE asset_id = ?1 AND kind = 'thumb' LIMIT 1", asset_id);
  if (!found) return fail(found.error());
  return found->has_value();
}

}  // namespace library
