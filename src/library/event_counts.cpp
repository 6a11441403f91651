// The event list's counters of photos waiting for a reading or a review, for every event at once.

#include "library.h"

namespace library {
namespace {

// One row a visible, unlocked photo, with only its newest reading: superseded re-reads are never
// touched, so the answer does not slow down as a library is read again and again.
constexpr const char* kWaitingSql = R"(
SELECT a.event_id,
       EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'review'),
       EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'confirmed'),
       EXISTS (SELECT 1 FROM recognition_results r WHERE r.asset_id = a.id),
       (SELECT r.status FROM recognition_results r WHERE r.asset_id = a.id ORDER BY r.rowid DESC LIMIT 1)
FROM assets a
WHERE a.hidden = 0 AND a.manual_lock = 0)";

}  // namespace

Result<std::unordered_map<std::string, WaitingPhotos>> Library::waiting_photos() {
  std::unordered_map<std::string, WaitingPhotos> waiting;
  auto listed = db::for_each_checked_row(conn_, kWaitingSql, [&](const db::Row& row) -> Status {
    auto event_id = row.checked_text(0);
    if (!event_id) return fail(event_id.error());
    auto review = row.checked_i64(1);
    if (!review) return fail(review.error());
    auto confirmed = row.checked_i64(2);
    if (!confirmed) return fail(confirmed.error());
    auto was_read = row.checked_i64(3);
    if (!was_read) return fail(was_read.error());
    auto& counted = waiting[std::move(*event_id)];
    if (*review) {
      ++counted.review;
    } else if (!*confirmed) {
      if (!*was_read) {
        ++counted.unread;
      } else {
        auto status = row.checked_text(4);
        if (!status) return fail(status.error());
        if (*status == "REVIEW_REQUIRED") ++counted.review;
      }
    }
    return {};
  });
  if (!listed) return fail(listed.error());
  return waiting;
}

}  // namespace library
