// Number store writes of the readers: one reading of a photo with its observations and the numbers
// it gives, the local reading of one photo from start to end, unreadable photos, online readings.

#include <string>

#include "grammar.h"
#include "ids.h"
#include "library.h"
#include "vision.h"

namespace library {
namespace {

// Returned in place of a reading status by analyze_with and apply_cloud when the photo is locked
// by hand; in those cases no reading is stored.
constexpr std::string_view kManualLock = "manual_lock";
// Status of the reading that mark_unreadable stores. Its decision has no confirmed or review
// links, so no numbers are written for it.
constexpr std::string_view kUnreadableStatus = "PROCESSING_ERROR";

// Only these two statuses get new links written. For any other status, save_automatic still
// deletes the photo's unlocked numbers, so the photo is left with only its hand-locked ones.
bool stores_links(std::string_view status) {
  return status == recognize::status_confirmed || status == recognize::status_review;
}

// store_reading queues a cloud reading for these statuses, and only after the local reading has
// been saved.
bool asks_for_recheck(std::string_view status) {
  return status == recognize::status_unknown || status == recognize::status_review;
}

// Every engine name other than "cloud" is recorded as a local origin, including "vision" and
// "tesseract" from analyze_with and "none" from mark_unreadable.
std::string_view origin_of(std::string_view engine) { return engine == "cloud" ? "auto_cloud" : "auto_local"; }

// Written by hand: the key order is fixed, and the JSON library sorts keys.
std::string evidence_json(const AutoLink& link) {
  // For example, score 8500 with competitive set gives {"score_bp":8500,"competitive":true}. The
  // score is written as an integer here but stored as a double in uncalibrated_score.
  return "{\"score_bp\":" + std::to_string(link.score) + ",\"competitive\":" + (link.competitive ? "true" : "false") +
         "}";
}

// Whether the photo is locked by hand; AssetNotFound when it is not a photo of the event.
Result<bool> locked_photo_of(db::Connection& conn, std::string_view event_id, std::string_view asset_id) {
  // It reads the lock and the owning event in one query inside the caller's write transaction, so
  // the lock it sees is the one the writes act on.
  auto stmt = conn.prepare("SELECT manual_lock, event_id FROM assets WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(asset_id); !bound) return fail(bound.error());
  auto found = stmt->next();
  if (!found) return fail(found.error());
  if (!*found) return fail(error::Error::asset_not_found());
  auto row = stmt->row();
  auto lock = row.checked_i64(0);
  if (!lock) return fail(lock.error());
  auto owner = row.checked_text(1);
  if (!owner) return fail(owner.error());
  // A photo that belongs to another event is reported as not found rather than as locked, so
  // nothing is written under the wrong event.
  if (*owner != event_id) return fail(error::Error::asset_not_found());
  // Any nonzero lock value counts as locked here.
  return *lock != 0;
}

// Writes the links of one reading as numbers of the photo, each with its observation. The
// statements are prepared once per reading and reused for every link.
class LinkWriter {
 public:
  // The views point at strings owned by save_automatic (its arguments and its locals now and
  // result_id), so a LinkWriter must not outlive that call.
  struct Reading {
    std::string_view event_id;
    std::string_view asset_id;
    std::string_view result_id;
    std::string_view origin;
    std::string_view now;
    // Set from the event's configuration. It is passed to grammar::grouping_key and so decides
    // which display numbers count as the same key.
    bool collapse = false;
  };

  // All three statements are prepared before any row is written. The first preparation error is
  // returned, and no writer exists in that case.
  static Result<LinkWriter> prepare(db::Connection& conn, const Reading& reading) {
    auto taken = conn.prepare("SELECT locked_manual FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = ?2");
    if (!taken) return fail(taken.error());
    // locked_manual is fixed at 0, so the next unlocked reading of the photo deletes these rows
    // again.
    auto number = conn.prepare(
        "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
        "locked_manual, result_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)");
    if (!number) return fail(number.error());
    auto observation = conn.prepare(
        "INSERT INTO number_observations (id, result_id, raw_text, normalized_text, grouping_key, evidence_json, "
        "uncalibrated_score, accepted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!observation) return fail(observation.error());
    return LinkWriter(reading, std::move(*taken), std::move(*number), std::move(*observation));
  }

  // A link whose key is already present writes neither a number nor an observation and still
  // returns success. So an observation row exists only beside a number inserted in the same call.
  Status write(const AutoLink& link, std::string_view state, bool accepted) {
    const std::string key = grammar::grouping_key(link.display_number, reading_.collapse);
    auto taken = key_taken(key);
    if (!taken) return fail(taken.error());
    if (*taken) return {};
    if (auto stored = insert_number(link, key, state); !stored) return stored;
    return insert_observation(link, key, accepted);
  }

 private:
  LinkWriter(const Reading& reading, db::Stmt taken, db::Stmt number, db::Stmt observation)
      : reading_(reading), taken_(std::move(taken)), number_(std::move(number)), observation_(std::move(observation)) {}

  // The photo's unlocked numbers are gone by now, so a row still holding the key is either a number
  // typed by the user, which stands, or an earlier link of this reading with another display form of
  // the same key ("07" and "7" where zeros collapse), which was first and stands.
  Result<bool> key_taken(const std::string& key) {
    // The statement is shared by every link of the reading, so it must be reset before the next
    // binding.
    if (auto reset = taken_.reset(); !reset) return fail(reset.error());
    if (auto bound = taken_.bind(reading_.asset_id, key); !bound) return fail(bound.error());
    // True when any row holds the key. The locked_manual column it selects is not looked at.
    return taken_.next();
  }

  Status insert_number(const AutoLink& link, const std::string& key, std::string_view state) {
    if (auto reset = number_.reset(); !reset) return reset;
    // Each number gets a new id. The state comes from write_links: "confirmed" or "review".
    if (auto bound = number_.bind(ids::new_id(), reading_.asset_id, reading_.event_id, link.display_number, key,
                                  reading_.origin, state, reading_.result_id, reading_.now);
        !bound)
      return bound;
    if (auto ran = number_.run(); !ran) return fail(ran.error());
    return {};
  }

  Status insert_observation(const AutoLink& link, const std::string& key, bool accepted) {
    if (auto reset = observation_.reset(); !reset) return reset;
    // The display number is bound as both raw_text and normalized_text.
    if (auto bound = observation_.bind(ids::new_id(), reading_.result_id, link.display_number, link.display_number, key,
                                       evidence_json(link), static_cast<double>(link.score), accepted);
        !bound)
      return bound;
    if (auto ran = observation_.run(); !ran) return fail(ran.error());
    return {};
  }

  Reading reading_;
  db::Stmt taken_;
  db::Stmt number_;
  db::Stmt observation_;
};

// Confirmed links are written before review links. So when both share a grouping key, the
// confirmed one is stored and the review one is skipped. The first error stops the loop, and
// save_automatic then returns before committing.
Status write_links(LinkWriter& writer, const recognize::Decision& decision) {
  for (const auto& link : decision.confirmed)
    if (auto written = writer.write(link, "confirmed", true); !written) return written;
  for (const auto& link : decision.review)
    if (auto written = writer.write(link, "review", false); !written) return written;
  return {};
}

}  // namespace

// The discipline, collapse flag and id are read before the write transaction opens. Inside it, one
// reading row is always inserted, even for a locked photo, with applied set to 0. Only unlocked
// photos have their scene and numbers replaced. The new result id is returned.
Result<std::string> Library::save_automatic(std::string_view event_id, std::string_view asset_id,
                                            std::string_view engine, const recognize::Decision& decision) {
  auto discipline_of_event = discipline(event_id);
  if (!discipline_of_event) return fail(discipline_of_event.error());
  // The policy version derived from the event's discipline is recorded with the reading.
  const std::string policy = recognize::policy_version(*discipline_of_event);
  const std::string now = utc_now();
  const std::string result_id = ids::new_id();
  auto collapse = collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());

  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  auto locked = locked_photo_of(conn_, event_id, asset_id);
  if (!locked) return fail(locked.error());
  auto reading = conn_.execute(
      "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, applied, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      result_id, asset_id, engine, decision.engine, policy, decision.status, *locked ? 0 : 1, now);
  if (!reading) return fail(reading.error());

  // A locked photo keeps its scene and all its numbers; only the reading row above records that it
  // was read.
  if (!*locked) {
    if (decision.scene) {
      auto scene = conn_.execute("UPDATE assets SET scene = ?1 WHERE id = ?2", *decision.scene, asset_id);
      if (!scene) return fail(scene.error());
    }
    // This runs before checking the status, so a reading that stores no links still clears earlier
    // automatic numbers.
    auto removed = conn_.execute("DELETE FROM asset_numbers WHERE asset_id = ?1 AND locked_manual = 0", asset_id);
    if (!removed) return fail(removed.error());
    if (stores_links(decision.status)) {
      auto writer = LinkWriter::prepare(conn_, {.event_id = event_id,
                                                .asset_id = asset_id,
                                                .result_id = result_id,
                                                .origin = origin_of(engine),
                                                .now = now,
                                                .collapse = *collapse});
      if (!writer) return fail(writer.error());
      if (auto written = write_links(*writer, decision); !written) return fail(written.error());
    }
  }
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  return result_id;
}

// A locked photo returns kManualLock before any image is loaded. A null reader selects the local
// recognize::read_file, recorded as "tesseract"; a given reader is recorded as "vision". Read
// errors are passed through reading_failure together with the source and the prepared image.
Result<std::string> Library::analyze_with(std::string_view event_id, std::string_view asset_id,
                                          vision::VisionServer* reader) {
  auto locked = is_manual_locked(asset_id);
  if (!locked) return fail(locked.error());
  if (*locked) return std::string(kManualLock);
  auto source = readable_source(asset_id, ImageUse::ReadNumbers);
  if (!source) return fail(source.error());
  auto image = make_readable(*source);
  if (!image) return fail(image.error());
  auto rules = event_rules(event_id);
  if (!rules) return fail(rules.error());
  auto decision = reader ? reader->read(*image, *rules) : recognize::read_file(*image, *rules);
  if (!decision) return fail(reading_failure(*source, *image, decision.error()));
  return store_reading(event_id, asset_id, reader ? "vision" : "tesseract", *decision);
}

// Returns the decision's status. The cloud queue is touched only after save_automatic has
// committed.
Result<std::string> Library::store_reading(std::string_view event_id, std::string_view asset_id,
                                           std::string_view engine, const recognize::Decision& decision) {
  if (auto stored = save_automatic(event_id, asset_id, engine, decision); !stored) return fail(stored.error());
  if (asks_for_recheck(decision.status)) {
    if (auto queued = queue_cloud(asset_id); !queued) return fail(queued.error());
  }
  return decision.status;
}

// A locked photo is a silent success. Otherwise an empty decision is saved under engine "none",
// which also removes the photo's unlocked numbers.
Status Library::mark_unreadable(std::string_view event_id, std::string_view asset_id) {
  auto locked = is_manual_locked(asset_id);
  if (!locked) return fail(locked.error());
  if (*locked) return {};
  recognize::Decision unreadable;
  unreadable.status = kUnreadableStatus;
  if (auto stored = save_automatic(event_id, asset_id, "none", unreadable); !stored) return fail(stored.error());
  return {};
}

// The lock is checked here outside any transaction and again inside save_automatic. If the photo
// becomes locked in between, the reading is kept with applied 0 and the cloud state is still set
// to "done".
Result<std::string> Library::apply_cloud(std::string_view event_id, std::string_view asset_id,
                                         const recognize::Decision& decision) {
  auto locked = is_manual_locked(asset_id);
  if (!locked) return fail(locked.error());
  if (*locked) {
    if (auto skipped = set_cloud_state(asset_id, "skipped_locked"); !skipped) return fail(skipped.error());
    return std::string(kManualLock);
  }
  if (auto stored = save_automatic(event_id, asset_id, "cloud", decision); !stored) return fail(stored.error());
  if (auto done = set_cloud_state(asset_id, "done"); !done) return fail(done.error());
  return decision.status;
}

Result<bool> Library::is_manual_locked(std::string_view asset_id) {
  auto stmt = conn_.prepare("SELECT manual_lock FROM assets WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(asset_id); !bound) return fail(bound.error());
  auto found = stmt->next();
  if (!found) return fail(found.error());
  if (!*found) return fail(error::Error::asset_not_found());
  auto lock = stmt->row().checked_i64(0);
  if (!lock) return fail(lock.error());
  // Only a value of exactly 1 counts as locked here.
  return *lock == 1;
}

}  // namespace library
