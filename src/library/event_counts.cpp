// The event list's counters of photos waiting for a reading or a review, for every event at once.

#include "library.h"

namespace library {
namespace {

struct PhotoState {
  const std::string* event_id = nullptr;
  bool confirmed = false;
  bool review = false;
  std::optional<std::string> latest_status;
};

}  // namespace

Result<std::unordered_map<std::string, WaitingPhotos>> Library::waiting_photos() {
  std::unordered_map<std::string, WaitingPhotos> waiting;
  std::unordered_map<std::string, PhotoState> photos;
  auto listed = db::for_each_checked_row(conn_, "SELECT id, event_id FROM assets WHERE hidden = 0 AND manual_lock = 0",
                                         [&](const db::Row& row) -> Status {
                                           auto id = row.checked_text(0);
                                           if (!id) return fail(id.error());
                                           auto event_id = row.checked_text(1);
                                           if (!event_id) return fail(event_id.error());
                                           auto& counted = *waiting.try_emplace(std::move(*event_id)).first;
                                           photos[std::move(*id)].event_id = &counted.first;
                                           return {};
                                         });
  if (!listed) return fail(listed.error());
  auto numbers = db::for_each_checked_row(
      conn_, "SELECT asset_id, state FROM asset_numbers WHERE state IN ('confirmed', 'review')",
      [&](const db::Row& row) -> Status {
        auto id = row.checked_text(0);
        if (!id) return fail(id.error());
        auto state = row.checked_text(1);
        if (!state) return fail(state.error());
        auto photo = photos.find(*id);
        if (photo != photos.end()) (*state == "review" ? photo->second.review : photo->second.confirmed) = true;
        return {};
      });
  if (!numbers) return fail(numbers.error());
  // In storage order, so each photo ends with its newest reading.
  auto readings = db::for_each_checked_row(conn_, "SELECT asset_id, status FROM recognition_results ORDER BY rowid",
                                           [&](const db::Row& row) -> Status {
                                             auto id = row.checked_text(0);
                                             if (!id) return fail(id.error());
                                             auto status = row.checked_text(1);
                                             if (!status) return fail(status.error());
                                             auto photo = photos.find(*id);
                                             if (photo != photos.end())
                                               photo->second.latest_status = std::move(*status);
                                             return {};
                                           });
  if (!readings) return fail(readings.error());
  for (const auto& [id, photo] : photos) {
    auto& counted = waiting[*photo.event_id];
    if (photo.review) {
      ++counted.review;
    } else if (!photo.confirmed) {
      if (!photo.latest_status) {
        ++counted.unread;
      } else if (*photo.latest_status == "REVIEW_REQUIRED") {
        ++counted.review;
      }
    }
  }
  return waiting;
}

}  // namespace library
