
/*
 * Reads the library's photo and file rows and checks the recorded files against the disk. Photos
 * come back in display order; file rows are ordered by filename, then path. files_there and
 * reachable_files decide which recorded files exist now, and fail on a lookup error rather than
 * treating the file as absent. asset_details builds one map per event from four whole-event
 * queries: numbers, latest reading, files and thumbnail. Stored thumbnail paths pass through
 * local_preview, so a moved library folder still finds its cached previews.
 */
#include <algorithm>
#include <system_error>

#include "files.h"
#include "image.h"
#include "library.h"
#include "text.h"

namespace library {
namespace {

using db::first_text;
using db::for_each_row;

namespace fs = std::filesystem;

// Column positions must match the SELECT in assets; any non-zero manual_lock or hidden counts as
// true.
AssetRecord asset_from_row(const db::Row& row) {
  return AssetRecord{
      .id = row.text(0),
      .content_hash = row.text(1),
      .width = row.opt_i64(2),
      .height = row.opt_i64(3),
      .manual_lock = row.i64(4) != 0,
      .hidden = row.i64(5) != 0,
      .display_name = row.opt_text(6),
      .edit_preset = row.opt_text(7),
      .quality_json = row.opt_text(8),
      .scene = row.opt_text(9),
  };
}

// Reads role, path, filename, extension and byte_size from the columns starting at `first`.
FileRecord file_from_row(const db::Row& row, int first) {
  // The five columns are read in a row, so asset_details passes 1 because asset_id fills column 0
  // there.
  return FileRecord{
      .role = row.text(first),
      .path = row.text(first + 1),
      .filename = row.text(first + 2),
      .extension = row.text(first + 3),
      .byte_size = row.i64(first + 4),
  };
}

}  // namespace

Result<std::vector<AssetRecord>> Library::assets(std::string_view event_id) {
  std::vector<AssetRecord> records;
  // NULL positions sort after set ones, and rowid breaks ties: sort_order 1, NULL, 0 comes out as
  // 0, 1, NULL.
  auto read = for_each_row(
      conn_,
      "SELECT id, content_hash, width, height, manual_lock, hidden, display_name, edit_preset, quality_json, scene "
      "FROM assets WHERE event_id = ?1 ORDER BY CASE WHEN sort_order IS NULL THEN 1 ELSE 0 END, sort_order, rowid",
      [&](const db::Row& row) { records.push_back(asset_from_row(row)); }, event_id);
  if (!read) return fail(read.error());
  return records;
}

Result<std::vector<FileRecord>> Library::files_for(std::string_view asset_id) {
  std::vector<FileRecord> files;
  auto read = for_each_row(
      conn_, "SELECT role, path, filename, extension, byte_size FROM files WHERE asset_id = ?1 ORDER BY filename, path",
      [&](const db::Row& row) { files.push_back(file_from_row(row, 0)); }, asset_id);
  if (!read) return fail(read.error());
  return files;
}

Result<std::vector<FileRecord>> Library::files_there(const std::vector<FileRecord>& files) {
  std::vector<FileRecord> there;
  for (const auto& file : files) {
    auto found = files::regular_file_there(file.path);
    // The first file whose lookup fails ends the loop, so no partial list is returned.
    if (!found) return fail(image::file_failure(file.path, found.error()));
    if (*found) there.push_back(file);
  }
  return there;
}

Result<std::vector<FileRecord>> Library::reachable_files(const std::vector<FileRecord>& recorded) {
  auto there = files_there(recorded);
  if (!there) return fail(there.error());
  // A photo with no recorded files passes with an empty list: only recorded files that have all
  // vanished count as gone.
  if (there->empty() && !recorded.empty()) return fail(error::Error::files_gone(recorded.front().path));
  return there;
}

Result<std::unordered_map<std::string, AssetDetails>> Library::asset_details(std::string_view event_id) {
  std::unordered_map<std::string, AssetDetails> details;
  auto numbers = for_each_row(
      conn_,
      "SELECT asset_id, display_number, state FROM asset_numbers WHERE event_id = ?1 AND state IN ('confirmed', "
      "'review') ORDER BY display_number",
      [&](const db::Row& row) {
        // operator[] creates the entry, so a photo with no numbers, reading, files or thumbnail is
        // absent from the map, not present with empty fields.
        auto& entry = details[row.text(0)];
        (row.text(2) == "confirmed" ? entry.confirmed : entry.review).push_back(row.text(1));
      },
      event_id);
  if (!numbers) return fail(numbers.error());
  // The highest rowid per photo is taken as its newest reading.
  auto latest = for_each_row(
      conn_,
      "SELECT r.asset_id, r.status, r.engine FROM recognition_results r JOIN (SELECT asset_id, MAX(rowid) AS last "
      "FROM recognition_results WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1) GROUP BY asset_id) l "
      "ON r.rowid = l.last",
      [&](const db::Row& row) { details[row.text(0)].latest = std::pair(row.text(1), row.text(2)); }, event_id);
  if (!latest) return fail(latest.error());
  auto files = for_each_row(
      conn_,
      "SELECT f.asset_id, f.role, f.path, f.filename, f.extension, f.byte_size FROM files f JOIN assets a ON a.id = "
      "f.asset_id WHERE a.event_id = ?1 ORDER BY f.filename, f.path",
      [&](const db::Row& row) { details[row.text(0)].files.push_back(file_from_row(row, 1)); }, event_id);
  if (!files) return fail(files.error());
  // Newest first, so the photo's earliest thumbnail is the one left standing.
  auto thumbs = for_each_row(
      conn_,
      "SELECT p.asset_id, p.path FROM previews p JOIN assets a ON a.id = p.asset_id WHERE a.event_id = ?1 AND "
      "p.kind = 'thumb' ORDER BY p.rowid DESC",
      [&](const db::Row& row) { details[row.text(0)].thumb = local_preview(row.text(1)); }, event_id);
  if (!thumbs) return fail(thumbs.error());
  return details;
}

std::string Library::local_preview(std::string stored) const {
  fs::path path(stored);
  // A path already inside the thumbnail folder is kept. Otherwise only its file name is tried in
  // the current folder: "/old/thumbs/a.jpg" becomes "<thumbs_dir>/a.jpg" when that file exists,
  // and stays as stored when it does not.
  if (files::lies_inside_lexically(thumbs_dir_, path)) return stored;
  if (!path.has_filename()) return stored;
  fs::path here = thumbs_dir_ / path.filename();
  if (!files::is_regular_file_now(here)) return stored;
  return text::lossy_utf8(here.native());
}

Result<std::optional<std::string>> Library::thumbnail_path(std::string_view asset_id) {
  std::optional<std::string> thumb;
  // The lowest rowid gives the earliest thumbnail, the same one asset_details keeps.
  auto read = for_each_row(
      conn_, "SELECT path FROM previews WHERE asset_id = ?1 AND kind = 'thumb' ORDER BY rowid LIMIT 1",
      [&](const db::Row& row) { thumb = local_preview(row.text(0)); }, asset_id);
  if (!read) return fail(read.error());
  return thumb;
}

Result<bool> Library::is_visible(std::string_view event_id, std::string_view asset_id) {
  bool visible = false;
  // An unknown id, another event's photo and a hidden photo all answer false, not an error.
  auto read = for_each_row(
      conn_, "SELECT 1 FROM assets WHERE id = ?1 AND event_id = ?2 AND hidden = 0",
      [&](const db::Row&) { visible = true; }, asset_id, event_id);
  if (!read) return fail(read.error());
  return visible;
}

}  // namespace library
