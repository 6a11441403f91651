// Collecting an event's photos for the export, and the JPEG written for a photo with a look.

#include "export.h"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "edit.h"
#include "files.h"
#include "library.h"

namespace library {
namespace {

using export_::ExportAsset;
using export_::ExportKind;

// The recorded files of the kind; empty when the photo never had one.
std::vector<FileRecord> files_of_kind(const std::vector<FileRecord>& recorded, ExportKind kind) {
  std::vector<FileRecord> chosen;
  const bool raster = kind == ExportKind::Jpeg;
  std::ranges::copy_if(recorded, std::back_inserter(chosen),
                       [&](const FileRecord& f) { return kind == ExportKind::Both || is_raster(f) == raster; });
  return chosen;
}

struct Collected {
  std::vector<ExportAsset> assets;
  std::vector<std::string> errors;  // photos without a file of the asked kind
  LeftOut left_out;
};

// The one file the looks export: the photo's raster file, else any file there. The photo is left
// out only when none is there.
std::vector<FileRecord> file_for_looks(const std::string& asset_id, const std::vector<FileRecord>& recorded,
                                       LeftOut& left_out) {
  auto there = Library::reachable_files(recorded);
  if (!there) {
    left_out.add(asset_id, there.error());
    return {};
  }
  if (there->empty()) return {};
  const auto raster = std::ranges::find_if(*there, is_raster);
  return {raster != there->end() ? *raster : there->front()};
}

// Every recorded file of the kind that is there. One that is gone (the JPEG of a pair whose card is
// out) leaves the photo out in part, and is named; the rest is exported.
std::vector<FileRecord> files_of_kind_there(const std::string& asset_id, const std::vector<FileRecord>& recorded,
                                            ExportKind kind, Collected& collected) {
  const auto wanted = files_of_kind(recorded, kind);
  if (wanted.empty()) {
    if (!recorded.empty())
      collected.errors.push_back(recorded.front().filename + ": nessun file " +
                                 (kind == ExportKind::Jpeg ? "JPEG" : "RAW"));
    return {};
  }
  auto there = Library::files_there(wanted);
  if (!there) {
    collected.left_out.add(asset_id, there.error());
    return {};
  }
  const auto gone = std::ranges::find_if(
      wanted, [&](const FileRecord& file) { return std::ranges::find(*there, file) == there->end(); });
  if (gone != wanted.end()) collected.left_out.add(asset_id, error::Error::files_gone(gone->path));
  return std::move(*there);
}

// The files of the event's visible photos that the export was asked for; only those photos are
// looked up, so a photo outside the selection is never named.
Result<Collected> collect(Library& library, std::string_view event_id, ExportKind kind,
                          const export_::Selection& selection) {
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  Collected collected;
  for (const auto& photo : *photos) {
    if (photo.hidden) continue;
    auto numbers = library.confirmed_numbers(photo.id);
    if (!numbers) return fail(numbers.error());
    if (!selection.takes(*numbers)) continue;
    auto recorded = library.files_for(photo.id);
    if (!recorded) return fail(recorded.error());
    const auto chosen = kind == ExportKind::Looks ? file_for_looks(photo.id, *recorded, collected.left_out)
                                                  : files_of_kind_there(photo.id, *recorded, kind, collected);
    const bool rendered = kind == ExportKind::Looks && photo.edit_preset.has_value();
    for (const auto& file : chosen) {
      collected.assets.push_back({photo.id, file.path,
                                  export_::file_name_for(photo.display_name, file.filename, file.extension, rendered),
                                  *numbers, rendered ? photo.edit_preset : std::nullopt});
    }
  }
  return collected;
}

using Rendered = Result<std::vector<std::uint8_t>>;

// The photo at full size in its look, as a quality-75 JPEG without any metadata of the original.
Rendered render_look(Library& library, const export_::ExportOp& op) {
  auto source = library.source_image(op.asset_id);
  if (!source) return fail(source.error());
  return image::encode_jpeg(edit::apply(std::move(*source), *op.look), image::jpeg_quality);
}

// Renders the plan's looks ahead of the writes, in plan order, on threads with library
// connections of their own. At most `threads` renders run or wait beyond the write in progress,
// which bounds memory to a few full-size images.
class LookRenders {
 public:
  LookRenders(std::filesystem::path db_path, std::span<const export_::ExportOp> ops, unsigned threads)
      : db_path_(std::move(db_path)), window_(threads) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].look) order_.push_back(i);
    }
    ops_ = ops;
    try {
      for (unsigned i = 0; i < std::min<std::size_t>(threads, order_.size()); ++i)
        workers_.emplace_back([this] { work(); });
    } catch (...) {
      // No destructor runs for a constructor that throws: the threads started would wait for ever.
      stop();
      throw;
    }
  }

  ~LookRenders() { stop(); }

  // The render of the operation at this index of the plan; renders of operations before it that
  // were never asked for (their write ended earlier) are dropped.
  Rendered take(std::size_t index) {
    const std::size_t position = std::ranges::lower_bound(order_, index) - order_.begin();
    std::unique_lock lock(mutex_);
    taken_ = std::max(taken_, position);
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_.contains(index); });
    Rendered rendered = std::move(done_[index]);
    done_.erase(done_.begin(), done_.upper_bound(index));
    taken_ = position + 1;
    changed_.notify_all();
    return rendered;
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

  void work() {
    std::optional<Library> library;
    for (;;) {
      std::size_t position;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || next_ >= order_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= order_.size()) return;
        position = next_++;
      }
      Rendered rendered = fail(error::Error::internal());
      if (!library) {
        auto opened = Library::open(db_path_);
        if (opened)
          library.emplace(std::move(*opened));
        else
          rendered = fail(opened.error());
      }
      if (library) rendered = render_look(*library, ops_[order_[position]]);
      {
        std::lock_guard lock(mutex_);
        done_.insert_or_assign(order_[position], std::move(rendered));
      }
      changed_.notify_all();
    }
  }

  std::filesystem::path db_path_;
  std::span<const export_::ExportOp> ops_;
  std::vector<std::size_t> order_;  // plan indices of the operations with a look
  std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Rendered> done_;  // by plan index
  std::size_t next_ = 0;                  // position in order_ of the next render to start
  std::size_t taken_ = 0;                 // position in order_ of the write in progress
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

unsigned render_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

}  // namespace

Result<ExportReport> Library::export_event(std::string_view event_id, const std::filesystem::path& destination,
                                           const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                           const export_::Progress& progress) {
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  auto prefix = setting("folder_prefix");
  if (!prefix) return fail(prefix.error());
  const std::string folder_prefix = export_::export_folder_prefix(*prefix);
  const export_::Selection selection(numbers, *collapse);
  auto collected = collect(*this, event_id, kind, selection);
  if (!collected) return fail(collected.error());

  const auto existing = export_::scan_destination(destination, folder_prefix);
  auto plan = export_::plan_export(collected->assets, destination, selection, folder_prefix, existing);
  LookRenders renders(db_path_, plan.ops, render_threads());
  const auto write_render = [&](Library&, const export_::ExportOp& op, int fd) -> Status {
    auto rendered = renders.take(std::size_t(&op - plan.ops.data()));
    if (!rendered) return fail(rendered.error());
    return files::write_all(fd, *rendered);
  };
  const auto failures = export_::perform_export(plan.ops, *this, write_render, progress);

  ExportReport report;
  report.copied = plan.ops.size() - std::min(plan.ops.size(), failures.size());
  report.already = plan.already;
  report.errors = std::move(collected->errors);
  auto& left_out = collected->left_out;
  for (const auto& failure : failures) {
    const auto& op = plan.ops[failure.op];
    // A file taken away since the collection leaves its photo out, as files gone before it do.
    if (failure.of_source) {
      auto why = failure_on_files({FileRecord{.path = op.source}}, *failure.of_source);
      if (why.kind() == error::Kind::FilesGone) {
        left_out.add(op.asset_id, why);
        continue;
      }
    }
    report.errors.push_back(failure.text);
  }
  report.unreachable = left_out.unreachable();
  report.errors = std::move(left_out).after(std::move(report.errors));
  return report;
}

}  // namespace library
