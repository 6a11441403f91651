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

std::vector<FileRecord> selected_files(const std::vector<FileRecord>& present, ExportKind kind) {
  std::vector<FileRecord> chosen;
  switch (kind) {
    case ExportKind::Both: return present;
    case ExportKind::Jpeg: std::ranges::copy_if(present, std::back_inserter(chosen), is_raster); break;
    case ExportKind::Raw:
      std::ranges::copy_if(present, std::back_inserter(chosen), [](const FileRecord& f) { return !is_raster(f); });
      break;
    case ExportKind::Looks: {
      auto raster = std::ranges::find_if(present, is_raster);
      if (raster != present.end())
        chosen.push_back(*raster);
      else if (!present.empty())
        chosen.push_back(present.front());
      break;
    }
  }
  return chosen;
}

struct Collected {
  std::vector<ExportAsset> assets;
  std::vector<std::string> errors;  // photos without a file of the asked kind
  LeftOut left_out;
};

Result<Collected> collect(Library& library, std::string_view event_id, ExportKind kind) {
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  Collected collected;
  for (const auto& photo : *photos) {
    if (photo.hidden) continue;
    auto files = library.files_for(photo.id);
    if (!files) return fail(files.error());
    auto present = Library::reachable_files(*files);
    if (!present) {
      collected.left_out.add(photo.id, present.error());
      continue;
    }
    const auto chosen = selected_files(*present, kind);
    if (chosen.empty()) {
      if (present->empty()) continue;
      collected.errors.push_back(present->front().filename + ": nessun file " +
                                 (kind == ExportKind::Jpeg ? "JPEG" : "RAW"));
      continue;
    }
    auto numbers = library.confirmed_numbers(photo.id);
    if (!numbers) return fail(numbers.error());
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
  auto collected = collect(*this, event_id, kind);
  if (!collected) return fail(collected.error());

  const auto existing = export_::scan_destination(destination, folder_prefix);
  auto plan = export_::plan_export(collected->assets, destination, numbers, *collapse, folder_prefix, existing);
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
