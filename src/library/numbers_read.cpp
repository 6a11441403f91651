// Number store reads of one photo and of an event's queues: confirmed numbers, review candidates,
// the latest reading, the online re-check waiting list and the review queue.

#include <utility>

#include "library.h"

namespace library {
namespace {

// The three per-photo reads run for every photo of a listing, so their statements stay prepared
// in the connection's cache.
constexpr std::string_view kConfirmedNumbersSql =
    "SELECT display_number FROM asset_numbers WHERE asset_id = ?1 AND state = 'confirmed' ORDER BY display_number";
// Review candidates of one photo in text order, mirroring the confirmed-number query.
constexpr std::string_view kReviewNumbersSql =
    "SELECT display_number FROM asset_numbers WHERE asset_id = ?1 AND state = 'review' ORDER BY display_number";
// "Latest" means most recently inserted (highest rowid), not latest created_at.
constexpr std::string_view kLatestRecognitionSql =
    "SELECT status, engine FROM recognition_results WHERE asset_id = ?1 ORDER BY rowid DESC LIMIT 1";

// Appends column 0 of the row as text. Any error from checked_text stops the row read and is
// passed back.
Status push_text(std::vector<std::string>& texts, const db::Row& row) {
  auto text = row.checked_text(0);
  if (!text) return fail(text.error());
  texts.push_back(std::move(*text));
  return {};
}

// Runs one cached per-photo query with the id bound as ?1 and collects column 0 of each row. The
// first error from preparing, binding or reading is returned instead of a partial list.
Result<std::vector<std::string>> cached_texts_of(db::Connection& conn, std::string_view sql, std::string_view id) {
  auto stmt = conn.prepare_cached(std::string(sql));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(id); !bound) return fail(bound.error());
  std::vector<std::string> texts;
  auto read = db::read_rows(*stmt, [&](const db::Row& row) { return push_text(texts, row); });
  if (!read) return fail(read.error());
  return texts;
}

// Takes the details by value and moves the filename and both number lists out of them. The
// filename is the first entry of details.files, or empty when the photo has no files.
ReviewItem review_item(const AssetRecord& asset, AssetDetails details) {
  return ReviewItem{
      .id = asset.id,
      .filename = details.files.empty() ? std::string() : std::move(details.files.front().filename),
      .numbers = std::move(details.confirmed),
      .candidates = std::move(details.review),
      .edit_preset = asset.edit_preset,
  };
}

}  // namespace

// Confirmed display numbers of one photo, in text order.
Result<std::vector<std::string>> Library::confirmed_numbers(std::string_view asset_id) {
  return cached_texts_of(conn_, kConfirmedNumbersSql, asset_id);
}

// Review display numbers of one photo, in text order.
Result<std::vector<std::string>> Library::review_numbers(std::string_view asset_id) {
  return cached_texts_of(conn_, kReviewNumbersSql, asset_id);
}

// Returns (status, engine) of the photo's newest recognition result, or nullopt when it has none.
Result<std::optional<std::pair<std::string, std::string>>> Library::latest_recognition(std::string_view asset_id) {
  auto stmt = conn_.prepare_cached(std::string(kLatestRecognitionSql));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(asset_id); !bound) return fail(bound.error());
  auto found = stmt->next();
  if (!found) return fail(found.error());
  if (!*found) return std::nullopt;
  auto row = stmt->row();
  auto status = row.checked_text(0);
  if (!status) return fail(status.error());
  auto engine = row.checked_text(1);
  if (!engine) return fail(engine.error());
  return std::pair(std::move(*status), std::move(*engine));
}

// One id per photo, even when it has several open tasks. Photos are ordered by their earliest task
// creation time, with the lowest rowid breaking ties. Manually locked photos are left out.
Result<std::vector<std::string>> Library::pending_cloud(std::string_view event_id) {
  std::vector<std::string> ids;
  auto read = db::for_each_checked_row(
      conn_,
      "SELECT cloud_tasks.asset_id FROM cloud_tasks JOIN assets ON assets.id = cloud_tasks.asset_id WHERE "
      "assets.event_id = ?1 AND assets.manual_lock = 0 AND cloud_tasks.state IN ('pending_authorization', 'failed') "
      "GROUP BY cloud_tasks.asset_id ORDER BY MIN(cloud_tasks.created_at), MIN(cloud_tasks.rowid)",
      [&](const db::Row& row) { return push_text(ids, row); }, event_id);
  if (!read) return fail(read.error());
  return ids;
}

// Fetches the details for the whole event once, then walks the photos in the order assets()
// returns. Hidden photos and photos with no review candidates are skipped. Each detail entry is
// moved out when its photo is taken.
Result<std::vector<ReviewItem>> Library::review_queue(std::string_view event_id) {
  auto details = asset_details(event_id);
  if (!details) return fail(details.error());
  auto photos = assets(event_id);
  if (!photos) return fail(photos.error());
  std::vector<ReviewItem> items;
  for (const auto& photo : *photos) {
    if (photo.hidden) continue;
    auto found = details->find(photo.id);
    if (found == details->end() || found->second.review.empty()) continue;
    items.push_back(review_item(photo, std::move(found->second)));
  }
  return items;
}

}  // namespace library
