// The look-alike review after a reading job: rare numbers that look like a misreading of a more
// frequent number of the event go back to review, and their photos to the online re-check.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "library.h"

namespace library {
namespace {

// A number seen on this many photos or fewer may be a misreading.
constexpr std::int64_t kRareCount = 2;

struct CountedNumber {
  std::string display;
  std::int64_t photos = 0;
};

// The characters of a UTF-8 text, each as its own byte run.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> chars;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    const bool boundary = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    chars.push_back(text.substr(start, i - start));
    start = i;
  }
  return chars;
}

// A digit missing at either end (12 for 112 or 124, never 14 for 124) or one digit read wrong.
bool misreads(std::string_view rare, std::string_view frequent) {
  const auto rare_chars = characters(rare);
  const auto frequent_chars = characters(frequent);
  if (frequent_chars.size() > rare_chars.size()) return frequent.find(rare) != std::string_view::npos;
  if (frequent_chars.size() < rare_chars.size()) return false;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < rare_chars.size(); ++i)
    if (rare_chars[i] != frequent_chars[i]) ++differing;
  return differing == 1;
}

Result<std::vector<CountedNumber>> confirmed_counts(db::Connection& conn, std::string_view event_id) {
  std::vector<CountedNumber> counted;
  auto read = db::for_each_checked_row(
      conn,
      "SELECT display_number, COUNT(*) FROM asset_numbers WHERE event_id = ?1 AND state = 'confirmed' AND origin != "
      "'routine' GROUP BY grouping_key",
      [&](const db::Row& row) -> Status {
        auto display = row.checked_text(0);
        if (!display) return fail(display.error());
        auto photos = row.checked_i64(1);
        if (!photos) return fail(photos.error());
        counted.push_back({std::move(*display), *photos});
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return counted;
}

// The rare numbers that misread a more frequent one, in the order counted.
std::vector<std::string> lookalikes(const std::vector<CountedNumber>& counted) {
  std::vector<std::string> picked;
  for (const auto& rare : counted) {
    if (rare.photos > kRareCount) continue;
    for (const auto& frequent : counted) {
      if (frequent.photos <= rare.photos || !misreads(rare.display, frequent.display)) continue;
      picked.push_back(rare.display);
      break;
    }
  }
  return picked;
}

// Photos that carry one of the numbers as an automatic or face number, each once, in the order found.
Result<std::vector<std::string>> photos_carrying(db::Connection& conn, std::string_view event_id,
                                                 const std::vector<std::string>& numbers) {
  std::vector<std::string> photos;
  std::unordered_set<std::string> seen;
  for (const auto& number : numbers) {
    auto read = db::for_each_checked_row(
        conn,
        "SELECT asset_id FROM asset_numbers WHERE event_id = ?1 AND display_number = ?2 AND state = 'confirmed' AND "
        "locked_manual = 0 AND origin NOT IN ('manual', 'routine')",
        [&](const db::Row& row) -> Status {
          auto id = row.checked_text(0);
          if (!id) return fail(id.error());
          if (seen.insert(*id).second) photos.push_back(std::move(*id));
          return {};
        },
        event_id, number);
    if (!read) return fail(read.error());
  }
  return photos;
}

}  // namespace

Result<std::vector<std::string>> Library::review_lookalike_numbers(std::string_view event_id) {
  auto counted = confirmed_counts(conn_, event_id);
  if (!counted) return fail(counted.error());
  auto photos = photos_carrying(conn_, event_id, lookalikes(*counted));
  if (!photos) return fail(photos.error());
  if (photos->empty()) return photos;

  const std::string now = utc_now();
  for (const auto& photo : *photos) {
    // The whole photo goes back to review: a misread number puts its other readings in doubt too.
    auto demoted = conn_.execute(
        "UPDATE asset_numbers SET state = 'review', updated_at = ?2 WHERE asset_id = ?1 AND state = 'confirmed' AND "
        "locked_manual = 0 AND origin NOT IN ('manual', 'routine')",
        photo, now);
    if (!demoted) return fail(demoted.error());
    if (auto queued = queue_cloud(photo); !queued) return fail(queued.error());
  }
  return photos;
}

}  // namespace library
