// The listings the page draws an event from: its photos with their reading status, its number
// groups with riders and covers, its people and its review queue. Each reads the whole event with
// a fixed number of queries, never one per photo.

#include <glib.h>

#include <memory>
#include <unordered_set>

#include "faces.h"
#include "serve/routes.h"
#include "text.h"

namespace serve {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// "JPG" for ".jpg": the leading dots dropped, the rest upper-cased.
std::string format_of(std::string_view extension) {
  // Leading dots are skipped. For example, "..jpg" gives "JPG", while "." and "" give the empty
  // string.
  auto start = extension.find_first_not_of('.');
  if (start == std::string_view::npos) return {};
  auto rest = extension.substr(start);
  // Text that is not valid UTF-8 is returned unchanged, because g_utf8_strup needs valid UTF-8.
  if (!text::is_valid_utf8(rest)) return std::string(rest);
  // g_utf8_strup returns a newly allocated copy, which the unique_ptr frees with g_free. If it
  // returns null, the text is kept as it was.
  std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(rest.data(), static_cast<gssize>(rest.size())), &g_free);
  return upper ? std::string(upper.get()) : std::string(rest);
}

json quality_of(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  // The parse does not throw. Stored text that does not parse becomes null for that photo instead
  // of failing the whole listing.
  auto parsed = json::parse(*stored, nullptr, false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// Filled by assets_payload. Every field except hidden counts every photo of the event, including
// those the number filter leaves out. hidden counts only the listed photos.
struct Counters {
  std::int64_t total = 0;
  std::int64_t confirmed = 0;
  std::int64_t review = 0;
  std::int64_t unknown = 0;
  std::int64_t locked = 0;
  std::int64_t hidden = 0;

  // The lock and the status are counted independently, so a locked confirmed photo adds to both
  // counts. Unanalyzed and Error add only to the total.
  void count(ReadingStatus status, bool locked_by_hand) {
    ++total;
    if (locked_by_hand) ++locked;
    if (status == ReadingStatus::Confirmed) ++confirmed;
    if (status == ReadingStatus::ReviewRequired) ++review;
    if (status == ReadingStatus::Unknown) ++unknown;
  }
};

json photo_json(const library::AssetRecord& photo, const library::AssetDetails& details, ReadingStatus status,
                const std::vector<std::string>* people) {
  auto formats = json::array();
  for (const auto& file : details.files) formats.push_back(format_of(file.extension));
  // engine is the second value of the latest reading. The first value is the status text that
  // reading_status checks. filename is the first file's name, and formats has one entry per file,
  // in the same order.
  return json{
      {"display_name", optional_text(photo.display_name)},
      {"engine", details.latest ? json(details.latest->second) : json(nullptr)},
      {"filename", details.files.empty() ? std::string() : details.files.front().filename},
      {"formats", std::move(formats)},
      {"hidden", photo.hidden},
      {"id", photo.id},
      {"look", optional_text(photo.edit_preset)},
      {"manual_lock", photo.manual_lock},
      {"numbers", details.confirmed},
      {"people", people ? json(*people) : json::array()},
      {"quality", quality_of(photo.quality_json)},
      {"review_numbers", details.review},
      {"scene", optional_text(photo.scene)},
      {"status", reading_status_text(status)},
      {"thumb", details.thumb ? json(thumb_address(photo.id, photo.edit_preset)) : json(nullptr)},
  };
}

// The photos carrying the number, or none when no number is asked for.
Result<std::optional<std::unordered_set<std::string>>> photos_with_number(library::Library& library,
                                                                          std::string_view event_id,
                                                                          std::string_view number) {
  // An empty number means no filter. Otherwise the event's leading-zero setting is read and passed
  // to the search.
  if (number.empty()) return std::nullopt;
  auto collapse = library.collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  auto hits = library.search_with_collapse(event_id, number, *collapse);
  if (!hits) return fail(hits.error());
  std::unordered_set<std::string> ids;
  // The set keeps each photo once, even when it is found under several numbers.
  for (const auto& hit : *hits) ids.insert(hit.asset_id);
  return ids;
}

json rider_text(const studio::RiderInfo* rider, const std::optional<std::string>& field) {
  // The result is null when there is no rider or the field is empty, so a group without a rider
  // shows null class and team.
  return rider && field ? json(*field) : json(nullptr);
}

Result<std::string> event_query(const Call& call) {
  // A missing or empty "event" is refused as event_not_found before any library call.
  auto id = query_value(call.query, "event").value_or("");
  if (id.empty()) return fail(error::Error::event_not_found());
  return id;
}

}  // namespace

std::string thumb_address(std::string_view photo_id, const std::optional<std::string>& look) {
  // The look is always in the address, empty when there is none. For example, id "ab-1" with no
  // look gives "/thumbs/ab-1?look=".
  return "/thumbs/" + std::string(photo_id) + "?look=" + look.value_or("");
}

// A manual lock decides on the confirmed numbers alone, ignoring review numbers and readings.
// Without a lock, review numbers beat confirmed ones. For example, a photo with both is
// ReviewRequired.
ReadingStatus reading_status(bool manual_lock, const library::AssetDetails& details) {
  if (manual_lock) return details.confirmed.empty() ? ReadingStatus::Unknown : ReadingStatus::Confirmed;
  if (!details.review.empty()) return ReadingStatus::ReviewRequired;
  if (!details.confirmed.empty()) return ReadingStatus::Confirmed;
  // This is reached only when there are no numbers of either kind. Then a photo that was never
  // read is Unanalyzed.
  if (!details.latest) return ReadingStatus::Unanalyzed;
  if (details.latest->first == "PROCESSING_ERROR") return ReadingStatus::Error;
  if (details.latest->first == "REVIEW_REQUIRED") return ReadingStatus::ReviewRequired;
  return ReadingStatus::Unknown;
}

std::string_view reading_status_text(ReadingStatus status) {
  switch (status) {
    case ReadingStatus::Confirmed: return "CONFIRMED";
    case ReadingStatus::ReviewRequired: return "REVIEW_REQUIRED";
    case ReadingStatus::Unknown: return "UNKNOWN";
    case ReadingStatus::Unanalyzed: return "UNANALYZED";
    case ReadingStatus::Error: return "ERROR";
  }
  // Reached only for a value outside the five named statuses.
  return "UNKNOWN";
}

// The library queries run in a fixed order. The first failure ends the listing, so a partial
// payload is never built.
Result<std::string> assets_payload(library::Library& library, std::string_view event_id, std::string_view number) {
  if (auto known = library.ensure_event(event_id); !known) return fail(known.error());
  auto wanted = photos_with_number(library, event_id, number);
  if (!wanted) return fail(wanted.error());
  auto details = library.asset_details(event_id);
  if (!details) return fail(details.error());
  auto people = faces::people_by_asset(library, event_id);
  if (!people) return fail(people.error());
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());

  const library::AssetDetails none;
  Counters counters;
  auto listed = json::array();
  for (const auto& photo : *photos) {
    auto found = details->find(photo.id);
    // A photo with no details entry uses empty details. Its status is then Unanalyzed, or Unknown
    // when it is locked.
    const auto& own = found == details->end() ? none : found->second;
    auto status = reading_status(photo.manual_lock, own);
    counters.count(status, photo.manual_lock);
    // The filter is applied only after counting. The stats describe the whole event, while
    // "assets" holds only the photos with the number.
    if (*wanted && !(*wanted)->contains(photo.id)) continue;
    // hidden is counted after the filter, so it matches only the listed photos.
    if (photo.hidden) ++counters.hidden;
    auto on_photo = people->find(photo.id);
    listed.push_back(photo_json(photo, own, status, on_photo == people->end() ? nullptr : &on_photo->second));
  }
  auto groups = groups_json(library, event_id);
  if (!groups) return fail(groups.error());
  // cloud_pending is only the length of this list.
  auto waiting = library.pending_cloud(event_id);
  if (!waiting) return fail(waiting.error());

  json stats{
      {"cloud_pending", waiting->size()}, {"confirmed", counters.confirmed}, {"hidden", counters.hidden},
      {"locked", counters.locked},        {"review", counters.review},       {"total", counters.total},
      {"unknown", counters.unknown},
  };
  // The payload is returned as text; asset_listing sends it with status 200.
  return json_text(json{{"assets", std::move(listed)}, {"groups", std::move(*groups)}, {"stats", std::move(stats)}});
}

// There is one entry per confirmed group, in the order confirmed_groups gives. The rider and cover
// are found by grouping_key, and either may be missing.
Result<json> groups_json(library::Library& library, std::string_view event_id) {
  auto riders = library.rider_info(event_id);
  if (!riders) return fail(riders.error());
  auto covers = library.group_covers(event_id);
  if (!covers) return fail(covers.error());
  auto groups = library.confirmed_groups(event_id);
  if (!groups) return fail(groups.error());
  auto list = json::array();
  for (const auto& group : *groups) {
    auto found_rider = riders->find(group.grouping_key);
    const auto* rider = found_rider == riders->end() ? nullptr : &found_rider->second;
    auto cover = covers->find(group.grouping_key);
    list.push_back(json{
        {"class", rider_text(rider, rider ? rider->rider_class : std::nullopt)},
        {"cover", cover == covers->end() ? json(nullptr) : json(cover->second)},
        {"display_number", group.display_number},
        {"grouping_key", group.grouping_key},
        {"name", rider && !rider->name.empty() ? json(rider->name) : json(nullptr)},
        {"photos", group.count},
        {"team", rider_text(rider, rider ? rider->team : std::nullopt)},
    });
  }
  return list;
}

json person_json(const faces::Person& person) {
  // The face address points at the face_tile route, which serves it only if the face value passes
  // asset_id_ok. photos is the length of the person's photo list.
  return json{
      {"face", "/faces/" + person.face},
      {"grouping_key", optional_text(person.grouping_key)},
      {"id", person.id},
      {"name", optional_text(person.name)},
      {"photos", person.photos.size()},
      {"suggestion", optional_text(person.suggestion)},
  };
}

json review_item_json(const library::ReviewItem& item) {
  // The thumb address carries the item's stored look, the same way the asset listing builds it.
  return json{
      {"candidates", item.candidates},
      {"filename", item.filename},
      {"id", item.id},
      {"numbers", item.numbers},
      {"thumb", thumb_address(item.id, item.edit_preset)},
  };
}

Result<Response> asset_listing(const Call& call) {
  auto event_id = event_query(call);
  if (!event_id) return fail(event_id.error());
  // Without a number every photo is listed.
  auto number = query_value(call.query, "number").value_or("");
  auto payload = assets_payload(call.state.library, *event_id, number);
  if (!payload) return fail(payload.error());
  return json_response(200, std::move(*payload));
}

Result<Response> people_listing(const Call& call) {
  // Unlike asset_listing, a missing event is not refused here. The empty id goes to ensure_event,
  // which decides whether it exists.
  auto event_id = query_value(call.query, "event").value_or("");
  auto& library = call.state.library;
  if (auto known = library.ensure_event(event_id); !known) return fail(known.error());
  auto people = faces::people(library, event_id);
  if (!people) return fail(people.error());
  auto pending = faces::pending(library, event_id);
  if (!pending) return fail(pending.error());
  auto list = json::array();
  for (const auto& person : *people) list.push_back(person_json(person));
  return ok_json({{"people", std::move(list)}, {"pending", *pending}});
}

Result<Response> review_listing(const Call& call) {
  auto event_id = query_value(call.query, "event").value_or("");
  auto& library = call.state.library;
  if (auto known = library.ensure_event(event_id); !known) return fail(known.error());
  auto items = library.review_queue(event_id);
  if (!items) return fail(items.error());
  auto list = json::array();
  for (const auto& item : *items) list.push_back(review_item_json(item));
  // count is the length of the queue, and event_id is echoed exactly as it appeared in the query.
  return ok_json({{"assets", std::move(list)}, {"count", items->size()}, {"event_id", event_id}});
}

}  // namespace serve
