#pragma once
// The photo library: one SQLite connection plus the folder of derived images beside it.
// Each thread opens its own Library; the type is movable, not copyable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db.h"
#include "error.h"
#include "export.h"
#include "image.h"
#include "library/autolink.h"
#include "library/import_records.h"
#include "library/number_records.h"
#include "library/records.h"
#include "quality.h"
#include "recognize.h"
#include "studio.h"
#include "xmp.h"

namespace vision {
class VisionServer;
}

namespace library {

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

// SHA-256 of the whole file as 64 lower-case hex digits, read in 1 MiB pieces.
Result<std::string> file_sha256(const std::filesystem::path& path);

// Whether an event configuration asks for leading zeros to be collapsed. The text is searched,
// not parsed, so older and hand-edited configurations answer the same way.
bool config_requests_collapse(std::string_view config);

// Brings an open library from its recorded schema version to the current one.
Status migrate(db::Connection& conn);

// What a readable image is for. A reading of numbers replaces the photo's earlier reading, and a
// measurement its earlier measurement: for them the small thumbnail stands in for files that are
// all gone only while the photo has no reading, or no measurement, yet. Faces are searched on the
// photo's own image only: found on the thumbnail, they would be too small to recognise, and the
// photo would count as searched.
enum class ImageUse { ReadNumbers, Measure, FindFaces };

// Where a readable image of one photo comes from. What the library knows of the photo is looked up
// on the library's thread; its files can be looked up again, and the image made, on any thread.
struct ReadableSource {
  // Every file recorded for the photo, and those of them that were there at the last lookup.
  std::vector<FileRecord> recorded{};
  std::vector<FileRecord> present{};
  // The 1280-pixel JPEG made from the first present RAW that gives one; none when the id cannot
  // name a file.
  std::optional<std::filesystem::path> analysis{};
  // The photo's thumbnail, the last resort.
  std::optional<std::filesystem::path> thumbnail{};
  // Whether the thumbnail may stand in for recorded files that are all gone.
  bool thumbnail_for_gone_files = true;
};

// The source with its recorded files looked up again now; a file the system fails to look up fails
// the whole with that Io error.
Result<ReadableSource> look_up_again(ReadableSource source);
// The readable image of a source: its first present raster file, else its analysis JPEG (made once
// from a present RAW), else its thumbnail. A failure of the system reading the RAW or writing the
// JPEG is returned as it is (Io); files all gone, also since the lookup, where the thumbnail may not
// stand in for them, as FilesGone, whatever copy of them is kept.
Result<std::filesystem::path> make_readable(const ReadableSource& source);
// What a failed reading of `image`, made from `source`, is. A kept copy that would not decode (cut
// short by a power cut, say) is removed, so the next make_readable makes it anew from the photo's
// own file. A reading that failed on the image after one of the photo's files went away (a card
// pulled out, a folder moved while it was read) is that absence, FilesGone, not the photo's fault.
error::Error reading_failure(const ReadableSource& source, const std::filesystem::path& image, error::Error failure);
// What a failure met using `files`, all there when they were looked up, is: FilesGone naming the
// first of them that went away since, else the failure itself; the system failing to look them up
// again, that Io error.
error::Error failure_on_files(const std::vector<FileRecord>& files, error::Error failure);

// The photos a job that writes from their files (an export, the keyword sidecars) leaves out because
// their files cannot be reached, each named once with the file and why: those whose files are gone
// are counted apart; those the system failed to look up are named with the system's words.
class LeftOut {
 public:
  // Takes a failure of reachable_files, or FilesGone met later, for the photo.
  void add(const std::string& asset_id, const error::Error& failure);
  std::uint64_t unreachable() const { return gone_.size(); }
  // The report's errors: `errors`, then the lines of the photos left out, those whose files are gone last.
  std::vector<std::string> after(std::vector<std::string> errors) &&;

 private:
  std::set<std::string> gone_;
  std::vector<std::string> not_looked_up_;
  std::vector<std::string> gone_lines_;
};

// Photos of one event that wait for the photographer.
struct WaitingPhotos {
  std::int64_t unread = 0;
  std::int64_t review = 0;
};

class Library {
 public:
  static Result<Library> open(const std::filesystem::path& db_path);

  db::Connection& conn() { return conn_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& thumbs_dir() const { return thumbs_dir_; }

  // ---- events and event configuration (library/events.cpp)

  // Stores the name as given. With a discipline, the event and its discipline are written in
  // one statement (a new event has no photos, so there are no burst numbers to rebuild).
  Result<std::string> create_event(std::string_view name, std::optional<std::string_view> event_date,
                                   std::optional<std::string_view> location, bool collapse_leading_zeros,
                                   std::optional<recognize::Discipline> discipline = std::nullopt);
  // EventNotFound when no event has the id.
  Status ensure_event(std::string_view event_id);
  // None when no event has the id.
  Result<std::optional<std::string>> event_name(std::string_view event_id);
  // Trims the name and keeps its first 120 characters; a blank name is refused.
  Status rename_event(std::string_view event_id, std::string_view name);
  // Every event with its counters, newest first.
  Result<std::vector<studio::EventSummary>> event_overview();
  // The first visible photo with a thumbnail, numbered photos first; none when there is none.
  Result<std::optional<std::string>> event_cover(std::string_view event_id);
  // Removes the event with every row of it and of its photos, then the cached images of its
  // photos in the thumbnail folder.
  Status delete_event(std::string_view event_id);
  Result<recognize::Discipline> discipline(std::string_view event_id);
  // Stores the discipline and rebuilds the event's burst numbers under its rules.
  Status set_discipline(std::string_view event_id, recognize::Discipline discipline);
  Result<bool> collapse_leading_zeros(std::string_view event_id);

  // ---- the event list's waiting counters (library/event_counts.cpp)

  // Per event id, its visible photos not locked by hand that are still to read (no number and no
  // reading) and those waiting for a review (a candidate, or no confirmed number and a latest
  // reading that asked for a review). Read with three whole-library scans, never per photo.
  Result<std::unordered_map<std::string, WaitingPhotos>> waiting_photos();

  // ---- settings and studio card (library/settings.cpp)

  // The stored value, or none when the key has no row or an empty value.
  Result<std::optional<std::string>> setting(std::string_view key);
  // Every stored setting except the rider-screen lock, as a JSON object of strings.
  Result<nlohmann::json> settings();
  // Stores the members of the settings form, all or none.
  Status save_settings(const nlohmann::json& form);
  // The photographer's details shown to riders.
  Result<nlohmann::json> studio_card();
  // Stores the rider-screen lock record as given, or deletes it when none is given.
  Status set_rider_lock(std::optional<std::string_view> record);

  // ---- assets and files (library/assets.cpp)

  // The event's photos in display order: manual positions first, then import order.
  Result<std::vector<AssetRecord>> assets(std::string_view event_id);
  Result<std::vector<FileRecord>> files_for(std::string_view asset_id);
  // The records whose path is an existing regular file now, in the same order. A file the system
  // fails to look up (a device's error, a folder it may not enter) fails the whole with that Io
  // error, naming the file, rather than counting as absent.
  static Result<std::vector<FileRecord>> files_there(const std::vector<FileRecord>& files);
  // The photo's recorded files that are there now, for a job that works on them: the same lookup,
  // and FilesGone naming the first when every recorded file is gone (a card taken out, a folder
  // moved), so that no job passes over such a photo as if it had nothing to do.
  static Result<std::vector<FileRecord>> reachable_files(const std::vector<FileRecord>& recorded);
  // Numbers, latest reading, files and thumbnail of every photo of the event, by photo id.
  Result<std::unordered_map<std::string, AssetDetails>> asset_details(std::string_view event_id);
  // Where a stored preview is found now, also after the library folder was moved.
  std::string local_preview(std::string stored) const;
  // The photo's first thumbnail, or none when it has none.
  Result<std::optional<std::string>> thumbnail_path(std::string_view asset_id);
  // Whether the photo belongs to the event and is not hidden.
  Result<bool> is_visible(std::string_view event_id, std::string_view asset_id);

  // ---- photo curation (library/curation.cpp)

  // Hides or shows the event's photos among the given ids, then reruns the event's burst
  // routines; answers how many photos changed.
  Result<std::size_t> set_hidden(std::string_view event_id, std::span<const std::string> asset_ids, bool hidden,
                                 std::optional<std::string_view> reason);
  // Gives the listed photos positions 0, 1, ...; the event's other photos lose theirs.
  Status set_order(std::string_view event_id, std::span<const std::string> asset_ids);
  // Sets the display name (trimmed, at most 120 characters); a blank name clears it.
  Status rename_asset(std::string_view asset_id, std::string_view name);
  // Sets (or with none clears) the look of the given photos, or of every photo of the event
  // when no id is given; answers how many photos changed.
  Result<std::size_t> set_effect(std::string_view event_id, std::span<const std::string> asset_ids,
                                 std::optional<std::string_view> look);
  // The photo's look as stored, or none.
  Result<std::optional<std::string>> preset_of(std::string_view asset_id);

  // ---- import (library/import.cpp, library/import_walk.cpp)

  // Called with (0, shots) before the first shot and (position, shots) after each one.
  using ImportProgress = std::function<void(std::size_t done, std::size_t total)>;

  // The event exists, the list is not empty, and every path exists (links followed).
  Status check_paths(std::string_view event_id, std::span<const std::string> paths);
  // The event exists and the root is an existing folder (links followed).
  Status check_import(std::string_view event_id, std::string_view root);
  // Walks the paths, pairs RAW and JPEG files of one shot, and stores each new shot as a photo
  // with its files, thumbnail and capture time, one transaction per shot. Never moves or
  // changes the photographer's files.
  Result<ImportReport> import_paths_with_progress(std::string_view event_id, std::span<const std::string> paths,
                                                  const ImportProgress& progress);
  // The event's photo that has a file stored under this path text, or none.
  Result<std::optional<std::string>> asset_id_for_path(std::string_view event_id, std::string_view path);
  // The event's photo with this content hash, or none.
  Result<std::optional<std::string>> asset_id_for_hash(std::string_view event_id, std::string_view content_hash);
  Result<bool> has_thumb(std::string_view asset_id);

  // ---- image caches (library/caches.cpp)
  // Derived images are made on first request under names that begin with the photo id, and
  // served unchanged afterwards. Only well-formed photo ids and the six looks go into names.

  // The photo fitted within longest_side, with its stored look when with_look is set.
  Result<std::filesystem::path> view_image(std::string_view asset_id, std::uint32_t longest_side, bool with_look);
  // The photo at full size, upright: its first present JPEG or PNG, else the large preview of its RAW
  // file. Files all gone, also while they were read, fail with FilesGone.
  Result<image::Image> source_image(std::string_view asset_id);
  // The thumbnail in the photo's stored look; none when the photo has no thumbnail.
  Result<std::optional<std::filesystem::path>> look_thumbnail(std::string_view asset_id);
  // The thumbnail in the given look, for trying a look before choosing it.
  Result<std::filesystem::path> try_look_thumbnail(std::string_view asset_id, std::string_view look);
  // A JPEG or PNG file that the readers can decode: a raster file of the photo, else a 1280-pixel
  // JPEG of its RAW file, else its thumbnail (see ImageUse). A photo whose files cannot be looked
  // up for the system's sake (a device's error, a folder it may not enter) fails with that Io error.
  Result<std::filesystem::path> readable_image(std::string_view asset_id, ImageUse use);
  // What readable_image would make its file from, without making it.
  Result<ReadableSource> readable_source(std::string_view asset_id, ImageUse use);

  // ---- number store: reads (library/numbers_read.cpp, library/groups.cpp, library/riders.cpp)
  // A row that cannot be read (NULL or a value of the wrong type) fails the whole read with a
  // Sqlite error; no partial list is returned.

  // The display numbers of the photo's confirmed numbers, in text order; empty for an unknown photo.
  Result<std::vector<std::string>> confirmed_numbers(std::string_view asset_id);
  // The display numbers of the photo's review candidates, in text order.
  Result<std::vector<std::string>> review_numbers(std::string_view asset_id);
  // (status, engine) of the photo's newest reading; none when it has none.
  Result<std::optional<std::pair<std::string, std::string>>> latest_recognition(std::string_view asset_id);
  // The event's unlocked photos waiting for the online re-check, each once, longest waiting first.
  Result<std::vector<std::string>> pending_cloud(std::string_view event_id);
  // The event's visible photos that have review candidates, in display order.
  Result<std::vector<ReviewItem>> review_queue(std::string_view event_id);
  // The event's confirmed numbers on visible photos, in the number key order.
  Result<std::vector<NumberGroup>> confirmed_groups(std::string_view event_id);
  // Grouping key to the photo shown for it: the chosen cover while it qualifies, else the best
  // ranked visible photo with a thumbnail; keys without such a photo are absent.
  Result<std::map<std::string, std::string>> group_covers(std::string_view event_id);
  // search_with_collapse under the event's own collapse setting; EventNotFound for an unknown event.
  Result<std::vector<SearchHit>> search(std::string_view event_id, std::string_view typed);
  // The event's visible photos that carry the typed number's grouping key confirmed, in display order.
  Result<std::vector<SearchHit>> search_with_collapse(std::string_view event_id, std::string_view typed, bool collapse);
  // The event's riders by grouping key; empty for an unknown event.
  Result<std::map<std::string, studio::RiderInfo>> rider_info(std::string_view event_id);
  // The event's number rules, built afresh: entry-list keys, discipline and collapse setting.
  Result<recognize::EventRules> event_rules(std::string_view event_id);

  // ---- number store: decisions and the online re-check queue (library/decisions.cpp, library/recheck.cpp)
  // "manual_lock" stands in place of a status for a photo whose numbers were typed by hand.

  // Stores one reading of the photo with its observations and replaces its unlocked numbers by
  // the decision's, in one transaction; answers the new reading's id.
  Result<std::string> save_automatic(std::string_view event_id, std::string_view asset_id, std::string_view engine,
                                     const recognize::Decision& decision);
  // Reads the photo with the OCR reader, or with the model reader when one is given (engine
  // "vision"), and stores the decision; answers its status or "manual_lock". A failure of the
  // model server comes back as a ModelServer error.
  Result<std::string> analyze_with(std::string_view event_id, std::string_view asset_id,
                                   vision::VisionServer* reader = nullptr);
  // The store step of a local reading: saves the decision under the engine name and queues the
  // photo for the online re-check when it asks for one; answers the decision's status.
  Result<std::string> store_reading(std::string_view event_id, std::string_view asset_id, std::string_view engine,
                                    const recognize::Decision& decision);
  // Records that the photo could not be read, unless it is locked by hand.
  Status mark_unreadable(std::string_view event_id, std::string_view asset_id);
  // Stores an online reading and closes the photo's open re-check tasks; answers the status or "manual_lock".
  Result<std::string> apply_cloud(std::string_view event_id, std::string_view asset_id,
                                  const recognize::Decision& decision);
  // AssetNotFound for an unknown photo.
  Result<bool> is_manual_locked(std::string_view asset_id);
  // Opens a re-check task for the photo unless one is open.
  Status queue_cloud(std::string_view asset_id);
  // Gives the photo's open tasks the state, or records one task in that state when none is open.
  Status set_cloud_state(std::string_view asset_id, std::string_view state);

  // ---- number store: typed numbers (library/manual.cpp)

  // Replaces the photo's numbers by the typed ones and locks it; then rebuilds the burst numbers.
  Status set_manual_numbers(std::string_view event_id, std::string_view asset_id, std::span<const std::string> typed);
  // Unlocks the photo, keeping its typed numbers as ordinary ones; then rebuilds the burst numbers.
  Status clear_manual_lock(std::string_view asset_id);

  // ---- number store: review decisions and look-alikes (library/review.cpp, library/lookalike.cpp)

  // With a number, confirms the candidate of its grouping key; without, rejects every candidate.
  Status resolve_review(std::string_view event_id, std::string_view asset_id, std::optional<std::string_view> number);
  // Sends rare numbers that look like misreadings of a frequent one back to review; answers the
  // photos changed, each once.
  Result<std::vector<std::string>> review_lookalike_numbers(std::string_view event_id);

  // ---- number store: covers and riders (library/groups.cpp, library/riders.cpp)

  // Makes the photo the cover of the number; refused when it does not carry the number confirmed.
  Status set_group_cover(std::string_view event_id, std::string_view grouping_key, std::string_view asset_id);
  // Sets the rider's name, or clears it when the name is blank.
  Status set_rider_name(std::string_view event_id, std::string_view grouping_key, std::string_view name);
  // Merges the riders of an entry-list CSV text into the event, all rows or none.
  Result<studio::ImportEntryReport> import_entry_list(std::string_view event_id, std::string_view csv);

  // ---- photo quality and clean-up (library/quality.cpp)

  // Measures the photo's readable image at full size and stores the result; an earlier stored
  // quality stays when this fails.
  Status measure_quality(std::string_view asset_id);
  Status store_quality(std::string_view asset_id, const quality::Quality& measured);
  // The event's visible measured photos that look poor beside the event's medians, in display order.
  Result<std::vector<quality::Suggestion>> cleanup_suggestions(std::string_view event_id, std::string_view strictness);

  // ---- hand-over to other programs (library/export.cpp, library/xmp.cpp)
  // Both build their whole plan from one reading of the library before the first write.

  // Copies (or renders) the event's visible photos into a folder per confirmed number under the
  // destination; without a number list, unnumbered photos go to "Unknown".
  Result<ExportReport> export_event(std::string_view event_id, const std::filesystem::path& destination,
                                    const std::optional<std::vector<std::string>>& numbers, export_::ExportKind kind,
                                    const export_::Progress& progress);
  // Writes a keyword sidecar beside the files of each visible photo with confirmed numbers.
  Result<XmpReport> write_xmp_event(std::string_view event_id, const xmp::Progress& progress);

 private:
  Library(db::Connection conn, std::filesystem::path db_path, std::filesystem::path thumbs_dir)
      : conn_(std::move(conn)), db_path_(std::move(db_path)), thumbs_dir_(std::move(thumbs_dir)) {}

  // Whether the photo's thumbnail may stand in for its files all gone, for that use.
  Result<bool> thumbnail_stands_in(std::string_view asset_id, ImageUse use);

  db::Connection conn_;
  std::filesystem::path db_path_;
  std::filesystem::path thumbs_dir_;
};

}  // namespace library
