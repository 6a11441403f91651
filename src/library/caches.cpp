// Images derived from a photo on demand and kept as JPEG files in the thumbnail folder: views at
// a size, with or without the photo's look, the thumbnail in a look, the large preview of a RAW
// photo, and a file the readers can decode. A file, once made, is served unchanged; a different
// look or size has a name of its own.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "edit.h"
#include "files.h"
#include "ids.h"
#include "library.h"
#include "thumbs.h"

namespace library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameVersion = "v3";
constexpr std::uint32_t kRawSourceSide = 8000;
constexpr std::uint32_t kAnalysisSide = 1280;
constexpr std::string_view kNothingReadable = "Nessun JPEG o RAW leggibile per questa foto.";

Result<std::string> name_id(std::string_view asset_id) {
  if (!ids::is_row_id(asset_id)) return fail(error::Error::asset_not_found());
  return std::string(asset_id);
}

// A stored look outside the six counts as no look.
std::optional<std::string> usable_look(std::optional<std::string> stored) {
  if (stored && edit::is_preset(*stored)) return stored;
  return std::nullopt;
}

Result<fs::path> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error::Error::io(ec));
  return folder;
}

const FileRecord* first_raster(const std::vector<FileRecord>& files) {
  const auto found = std::ranges::find_if(files, is_raster);
  return found == files.end() ? nullptr : &*found;
}

Status write_rgb(const image::Image& img, const fs::path& out) { return image::save(image::to_rgb8(img), out); }

// A cached file counts only with content: a power cut can leave an empty one under its name.
bool cached(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// An image decoded at the smallest JPEG scale that still covers `min_side`, turned upright and
// resized to exactly what fitting the full-size upright image within `fit_side` gives, so that
// the reduced decode changes the cost, not the result's size.
Result<image::Image> open_fitted(const fs::path& path, std::uint32_t fit_side, bool apply_exif) {
  auto photo = thumbs::read_photo_file(path);
  if (!photo) return fail(photo.error());
  auto decoded = image::decode_reduced(photo->file.bytes, photo->file.format, fit_side);
  if (!decoded) return fail(decoded.error());
  const std::uint32_t orientation = apply_exif ? photo->orientation : 1;
  image::Image upright = thumbs::apply_orientation(std::move(decoded->image), orientation);
  const bool turned = orientation >= 5 && orientation <= 8;
  image::Size full = turned ? image::Size{decoded->full.height, decoded->full.width} : decoded->full;
  if (full.width > fit_side || full.height > fit_side) full = image::fit_size(full, fit_side, fit_side);
  if (upright.width == full.width && upright.height == full.height) return upright;
  return image::resize_exact(upright, full.width, full.height);
}

}  // namespace

// ---- the RAW source, shared by the full-size source and the views

namespace {

// "{id}-raw.jpg" in "view": the large upright JPEG of a photo without a raster file, made once.
Result<fs::path> raw_source_file(const fs::path& thumbs_dir, std::string_view asset_id,
                                 const std::vector<FileRecord>& present) {
  auto id = name_id(asset_id);
  if (!id) return fail(id.error());
  auto folder = make_folder(thumbs_dir / "view");
  if (!folder) return fail(folder.error());
  fs::path file = *folder / (*id + "-raw.jpg");
  if (cached(file)) return file;
  if (present.empty()) return fail(error::Error::asset_not_found());
  if (auto written = thumbs::write_raw_preview_at(present.front().path, file, kRawSourceSide); !written)
    return fail(written.error());
  return file;
}

// What `open` makes of the photo's RAW source. A kept source that does not decode (cut short by a
// power cut) is made again from the RAW file once.
template <class Open>
auto open_raw_source(const fs::path& thumbs_dir, std::string_view asset_id, const std::vector<FileRecord>& present,
                     Open open) -> decltype(open(fs::path())) {
  auto raw = raw_source_file(thumbs_dir, asset_id, present);
  if (!raw) return fail(raw.error());
  auto opened = open(*raw);
  if (opened || opened.error().kind() != error::Kind::Image) return opened;
  files::remove_quietly(*raw);
  raw = raw_source_file(thumbs_dir, asset_id, present);
  if (!raw) return fail(raw.error());
  return open(*raw);
}

}  // namespace

Result<image::Image> Library::source_image(std::string_view asset_id) {
  auto files = files_for(asset_id);
  if (!files) return fail(files.error());
  auto present = reachable_files(*files);
  if (!present) return fail(present.error());
  const FileRecord* raster = first_raster(*present);
  auto opened = raster ? thumbs::open_oriented(raster->path)
                       // Written upright.
                       : open_raw_source(thumbs_dir_, asset_id, *present,
                                         [](const fs::path& raw) { return image::decode_file(raw); });
  if (!opened) return fail(failure_on_files(*present, opened.error()));
  return opened;
}

Result<fs::path> Library::view_image(std::string_view asset_id, std::uint32_t longest_side, bool with_look) {
  std::optional<std::string> look;
  if (with_look) {
    auto stored = preset_of(asset_id);
    if (!stored) return fail(stored.error());
    look = usable_look(std::move(*stored));
  }
  auto id = name_id(asset_id);
  if (!id) return fail(id.error());
  auto folder = make_folder(thumbs_dir_ / "view");
  if (!folder) return fail(folder.error());
  const fs::path file = *folder / (*id + "-" + look.value_or("orig") + "-" + std::string(kNameVersion) + "-" +
                                   std::to_string(longest_side) + ".jpg");
  if (cached(file)) return file;

  auto files = files_for(asset_id);
  if (!files) return fail(files.error());
  auto present = files_there(*files);
  if (!present) return fail(present.error());
  const FileRecord* raster = first_raster(*present);
  auto source = raster ? open_fitted(raster->path, longest_side, true)
                       : open_raw_source(thumbs_dir_, asset_id, *present,
                                         [&](const fs::path& raw) { return open_fitted(raw, longest_side, false); });
  if (!source) return fail(source.error());
  const image::Image rendered = edit::render(*source, look, longest_side);
  if (auto saved = write_rgb(rendered, file); !saved) return fail(saved.error());
  return file;
}

namespace {

// "{id}-{look}-v3-thumb.jpg" in "view": the thumbnail with one of the six looks, made once.
Result<fs::path> thumbnail_in_look(const fs::path& thumbs_dir, std::string_view asset_id, const fs::path& thumbnail,
                                   const std::string& look) {
  auto id = name_id(asset_id);
  if (!id) return fail(id.error());
  auto folder = make_folder(thumbs_dir / "view");
  if (!folder) return fail(folder.error());
  fs::path file = *folder / (*id + "-" + look + "-" + std::string(kNameVersion) + "-thumb.jpg");
  if (cached(file)) return file;
  auto img = image::decode_file(thumbnail);
  if (!img) return fail(img.error());
  if (auto saved = write_rgb(edit::apply(std::move(*img), look), file); !saved) return fail(saved.error());
  return file;
}

}  // namespace

Result<std::optional<fs::path>> Library::look_thumbnail(std::string_view asset_id) {
  auto thumbnail = thumbnail_path(asset_id);
  if (!thumbnail) return fail(thumbnail.error());
  if (!*thumbnail) return std::optional<fs::path>();
  auto stored = preset_of(asset_id);
  if (!stored) return fail(stored.error());
  const auto look = usable_look(std::move(*stored));
  if (!look) return std::optional<fs::path>(fs::path(**thumbnail));
  auto file = thumbnail_in_look(thumbs_dir_, asset_id, **thumbnail, *look);
  if (!file) return fail(file.error());
  return std::optional<fs::path>(std::move(*file));
}

Result<fs::path> Library::try_look_thumbnail(std::string_view asset_id, std::string_view look) {
  auto thumbnail = thumbnail_path(asset_id);
  if (!thumbnail) return fail(thumbnail.error());
  if (!*thumbnail) return fail(error::Error::asset_not_found());
  const auto usable = usable_look(std::string(look));
  if (!usable) return fs::path(**thumbnail);
  return thumbnail_in_look(thumbs_dir_, asset_id, **thumbnail, *usable);
}

Result<bool> Library::thumbnail_stands_in(std::string_view asset_id, ImageUse use) {
  switch (use) {
    case ImageUse::FindFaces: return false;
    case ImageUse::ReadNumbers: {
      auto reading = latest_recognition(asset_id);
      if (!reading) return fail(reading.error());
      return !*reading;
    }
    case ImageUse::Measure: {
      bool measured = false;
      auto read = db::for_each_row(
          conn_, "SELECT 1 FROM assets WHERE id = ?1 AND quality_json IS NOT NULL",
          [&](const db::Row&) { measured = true; }, asset_id);
      if (!read) return fail(read.error());
      return !measured;
    }
  }
  return true;
}

Result<ReadableSource> Library::readable_source(std::string_view asset_id, ImageUse use) {
  auto recorded = files_for(asset_id);
  if (!recorded) return fail(recorded.error());
  ReadableSource source{.recorded = std::move(*recorded)};
  // An id that cannot name a file has no analysis JPEG; its thumbnail still serves.
  if (ids::is_row_id(asset_id)) source.analysis = thumbs_dir_ / "analysis" / (std::string(asset_id) + ".jpg");
  auto thumbnail = thumbnail_path(asset_id);
  if (!thumbnail) return fail(thumbnail.error());
  if (*thumbnail && use != ImageUse::FindFaces) source.thumbnail = fs::path(**thumbnail);
  auto stands_in = thumbnail_stands_in(asset_id, use);
  if (!stands_in) return fail(stands_in.error());
  source.thumbnail_for_gone_files = *stands_in;
  return look_up_again(std::move(source));
}

Result<fs::path> Library::readable_image(std::string_view asset_id, ImageUse use) {
  auto source = readable_source(asset_id, use);
  if (!source) return fail(source.error());
  return make_readable(*source);
}

Result<ReadableSource> look_up_again(ReadableSource source) {
  auto present = Library::files_there(source.recorded);
  if (!present) return fail(present.error());
  source.present = std::move(*present);
  return source;
}

namespace {

// The first of the files there at their lookup that is not there now, if one is gone.
Result<std::optional<fs::path>> gone_since_lookup(const std::vector<FileRecord>& looked_up) {
  auto there = Library::files_there(looked_up);
  if (!there) return fail(there.error());
  if (there->size() == looked_up.size()) return std::nullopt;
  const auto gone = std::ranges::find_if(
      looked_up, [&](const FileRecord& file) { return std::ranges::find(*there, file) == there->end(); });
  return fs::path(gone->path);
}

// Whether a failure is what using a file that is no longer there gives: a decoder or a program
// that found nothing to read, or a file that is absent when opened.
bool may_be_absence(const error::Error& e) {
  return e.kind() == error::Kind::Image || e.kind() == error::Kind::RunFailed ||
         (e.kind() == error::Kind::Io && !e.of_the_system());
}

// Whether every recorded file is gone, also those that went after the lookup.
Result<bool> all_files_gone(const ReadableSource& source) {
  if (source.recorded.empty()) return false;
  auto there = Library::files_there(source.present);
  if (!there) return fail(there.error());
  return there->empty();
}

}  // namespace

Result<fs::path> make_readable(const ReadableSource& source) {
  if (const FileRecord* raster = first_raster(source.present)) return fs::path(raster->path);
  // Asked before any kept copy serves: a copy made from files that are all gone now is not the
  // photo as it can be reached, and every job must see the same photo gone.
  auto gone = all_files_gone(source);
  if (!gone) return fail(gone.error());
  if (*gone && !source.thumbnail_for_gone_files) return fail(error::Error::files_gone(source.recorded.front().path));
  if (source.analysis && !*gone) {
    if (cached(*source.analysis)) return *source.analysis;
    for (const auto& raw : source.present) {
      auto written = thumbs::write_raw_preview_at(raw.path, *source.analysis, kAnalysisSide);
      if (written) return *source.analysis;
      // The system failed reading the RAW or writing its copy: the small thumbnail would read
      // worse than the photo and its reading would replace the photo's numbers.
      if (written.error().of_the_system()) return fail(written.error());
    }
  }
  if (source.thumbnail) return *source.thumbnail;
  return fail(error::Error::message(std::string(kNothingReadable)));
}

error::Error reading_failure(const ReadableSource& source, const fs::path& image, error::Error failure) {
  if (failure.kind() == error::Kind::Image && source.analysis && image == *source.analysis)
    files::remove_quietly(image);
  return failure_on_files(source.present, std::move(failure));
}

error::Error failure_on_files(const std::vector<FileRecord>& files, error::Error failure) {
  if (!may_be_absence(failure)) return failure;
  auto gone = gone_since_lookup(files);
  if (!gone) return gone.error();
  if (*gone) return error::Error::files_gone(gone->value().string());
  return failure;
}

}  // namespace library
