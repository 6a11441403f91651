// Events: creation, names, the events home listing, deletion and the event configuration.

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "files.h"
#include "ids.h"
#include "library.h"
#include "routines.h"
#include "text.h"

namespace library {
namespace {

using db::first_text;
using db::for_each_row;

namespace fs = std::filesystem;

// The cap passed to text::clean by rename_event.
constexpr std::size_t kMaxEventNameChars = 120;

// A missing event row gives event_not_found. Callers get the raw JSON text and parse it
// themselves.
Result<std::string> config_of(db::Connection& conn, std::string_view event_id) {
  auto config = first_text(conn, "SELECT config_json FROM events WHERE id = ?1", event_id);
  if (!config) return fail(config.error());
  if (!*config) return fail(error::Error::event_not_found());
  return std::move(**config);
}

std::string config_text(nlohmann::json config) {
  // The output is compact, with no indentation, and keeps non-ASCII characters. Invalid UTF-8 is
  // replaced rather than thrown.
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json config_object(std::string_view text) {
  // Parses without exceptions. Malformed text, or JSON that is not an object, becomes an empty
  // object. Readers then fall back to defaults, and set_discipline writes a fresh object over the
  // bad text.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// ---- deleting an event

// Every statement binds the event id as ?1; children go before their parents, since no
// foreign key cascades.
constexpr std::array<std::string_view, 15> kDeleteEventRows = {
    "DELETE FROM number_observations WHERE result_id IN (SELECT id FROM recognition_results WHERE asset_id IN "
    "(SELECT id FROM assets WHERE event_id = ?1))",
    "DELETE FROM asset_numbers WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM manual_corrections WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM cloud_tasks WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM previews WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM files WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM analysis_jobs WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM faces WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "UPDATE recognition_results SET superseded_by = NULL WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM recognition_results WHERE asset_id IN (SELECT id FROM assets WHERE event_id = ?1)",
    "DELETE FROM covers WHERE event_id = ?1",
    "DELETE FROM people WHERE event_id = ?1",
    "DELETE FROM export_jobs WHERE event_id = ?1",
    "DELETE FROM riders WHERE event_id = ?1",
    "DELETE FROM assets WHERE event_id = ?1",
};

// Collected before the rows are deleted, because the preview paths and photo ids can no longer be
// queried afterwards.
struct EventFiles {
  std::vector<std::string> photo_ids;
  std::vector<std::string> preview_paths;
};

Result<EventFiles> event_files(db::Connection& conn, std::string_view event_id) {
  EventFiles files;
  auto ids = for_each_row(
      conn, "SELECT id FROM assets WHERE event_id = ?1",
      [&](const db::Row& row) { files.photo_ids.push_back(row.text(0)); }, event_id);
  if (!ids) return fail(ids.error());
  auto paths = for_each_row(
      conn, "SELECT p.path FROM previews p JOIN assets a ON a.id = p.asset_id WHERE a.event_id = ?1",
      [&](const db::Row& row) { files.preview_paths.push_back(row.text(0)); }, event_id);
  if (!paths) return fail(paths.error());
  return files;
}

// The view cache names its files "<photo id>-<look>...".
bool names_a_photo_view(const std::string& name, const std::unordered_set<std::string>& photo_ids) {
  // Every dash is tried as the end of the id, so ids that contain dashes still match. For example,
  // "ab-cd-warm.jpg" tests "ab" and then "ab-cd".
  for (auto dash = name.find('-'); dash != std::string::npos; dash = name.find('-', dash + 1)) {
    if (photo_ids.contains(name.substr(0, dash))) return true;
  }
  return false;
}

void remove_view_files(const fs::path& folder, const std::unordered_set<std::string>& photo_ids) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  // A missing or unreadable folder is not an error; there is nothing to remove.
  if (ec) return;
  // A failed step leaves the iterator at its end.
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
    if (names_a_photo_view(entries->path().filename().string(), photo_ids)) files::remove_quietly(entries->path());
  }
}

}  // namespace

// The sport is always 'motorcycle', and created_at and updated_at both take the same timestamp
// (?6). The config holds the collapse flag and, only when given, the discipline.
Result<std::string> Library::create_event(std::string_view name, std::optional<std::string_view> event_date,
                                          std::optional<std::string_view> location, bool collapse_leading_zeros,
                                          std::optional<recognize::Discipline> discipline) {
  auto id = ids::new_id();
  auto now = utc_now();
  nlohmann::json config = {{"collapse_leading_zeros", collapse_leading_zeros}};
  if (discipline) config["discipline"] = discipline->as_str();
  auto inserted = conn_.execute(
      "INSERT INTO events (id, name, event_date, location, sport, config_json, created_at, updated_at) VALUES (?1, "
      "?2, ?3, ?4, 'motorcycle', ?5, ?6, ?6)",
      id, name, event_date, location, config_text(std::move(config)), now);
  if (!inserted) return fail(inserted.error());
  return id;
}

Status Library::ensure_event(std::string_view event_id) {
  auto found = first_text(conn_, "SELECT 1 FROM events WHERE id = ?1", event_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(error::Error::event_not_found());
  return {};
}

Result<std::optional<std::string>> Library::event_name(std::string_view event_id) {
  return first_text(conn_, "SELECT name FROM events WHERE id = ?1", event_id);
}

Status Library::rename_event(std::string_view event_id, std::string_view name) {
  auto cleaned = text::clean(name, kMaxEventNameChars);
  // A name that cleans down to nothing is rejected before touching the database.
  if (cleaned.empty()) return fail(error::Error::message("Scrivi il nome dell'evento."));
  auto changed = conn_.execute("UPDATE events SET name = ?2 WHERE id = ?1", event_id, cleaned);
  if (!changed) return fail(changed.error());
  // No row changed means no event has this id.
  if (*changed == 0) return fail(error::Error::event_not_found());
  return {};
}

// Events come newest first, with ties broken by the latest insertion. Events without photos get
// zeros through COALESCE. confirmed_photos counts distinct photos that have a confirmed number,
// and riders counts distinct grouping keys; hidden photos are left out of both.
Result<std::vector<studio::EventSummary>> Library::event_overview() {
  std::vector<studio::EventSummary> events;
  auto read = for_each_row(
      conn_,
      // Grouped over whole tables: hidden photos are few, so leaving them out by a set of ids is far
      // cheaper than looking every numbered photo up.
      "SELECT e.id, e.name, e.created_at, COALESCE(p.photos, 0), COALESCE(p.hidden, 0), COALESCE(c.photos, 0), "
      "COALESCE(c.riders, 0) FROM events e LEFT JOIN (SELECT event_id, COUNT(*) AS photos, SUM(hidden = 1) AS hidden "
      "FROM assets GROUP BY event_id) p ON p.event_id = e.id LEFT JOIN (SELECT event_id, COUNT(DISTINCT asset_id) AS "
      "photos, COUNT(DISTINCT grouping_key) AS riders FROM asset_numbers WHERE state = 'confirmed' AND asset_id NOT IN "
      "(SELECT id FROM assets WHERE hidden = 1) GROUP BY event_id) c ON c.event_id = e.id ORDER BY e.created_at DESC, "
      "e.rowid DESC",
      [&](const db::Row& row) {
        events.push_back({
            .id = row.text(0),
            .name = row.text(1),
            .created_at = row.text(2),
            .photos = row.i64(3),
            .hidden = row.i64(4),
            .confirmed_photos = row.i64(5),
            .riders = row.i64(6),
        });
      });
  if (!read) return fail(read.error());
  return events;
}

Result<std::optional<std::string>> Library::event_cover(std::string_view event_id) {
  // Only visible photos with a thumbnail preview qualify. Photos with a confirmed number come
  // first, then the earliest inserted. When no photo qualifies, the result is empty.
  return first_text(conn_,
                    "SELECT a.id FROM assets a WHERE a.event_id = ?1 AND a.hidden = 0 AND EXISTS (SELECT 1 FROM "
                    "previews p WHERE p.asset_id = a.id AND p.kind = 'thumb') ORDER BY EXISTS (SELECT 1 FROM "
                    "asset_numbers n WHERE n.asset_id = a.id AND n.state = 'confirmed') DESC, a.rowid LIMIT 1",
                    event_id);
}

// File paths are gathered and rows deleted in one transaction. Files are removed only after the
// commit, so a failed step leaves every file in place. An unknown id is detected only after the
// child deletes have run, and it returns before the commit.
Status Library::delete_event(std::string_view event_id) {
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  auto files = event_files(conn_, event_id);
  if (!files) return fail(files.error());
  for (auto sql : kDeleteEventRows) {
    if (auto deleted = conn_.execute(sql, event_id); !deleted) return fail(deleted.error());
  }
  auto deleted = conn_.execute("DELETE FROM events WHERE id = ?1", event_id);
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return fail(error::Error::event_not_found());
  if (auto committed = txn->commit(); !committed) return committed;

  for (const auto& stored : files->preview_paths) {
    fs::path path = local_preview(stored);
    // Only stored previews whose path lies lexically inside thumbs_dir_ are removed.
    if (files::lies_inside_lexically(thumbs_dir_, path)) files::remove_quietly(path);
  }
  std::unordered_set<std::string> photo_ids;
  for (const auto& id : files->photo_ids) {
    // Ids that fail is_row_id are neither built into a file name nor matched against the view
    // cache.
    if (!ids::is_row_id(id)) continue;
    files::remove_quietly(thumbs_dir_ / "analysis" / (id + ".jpg"));
    photo_ids.insert(id);
  }
  remove_view_files(thumbs_dir_ / "view", photo_ids);
  return {};
}

Result<recognize::Discipline> Library::discipline(std::string_view event_id) {
  auto config = config_of(conn_, event_id);
  if (!config) return fail(config.error());
  auto object = config_object(*config);
  auto found = object.find("discipline");
  // A missing or non-string discipline means Moto. Unknown strings also fall back to Moto through
  // parse_or_moto.
  if (found == object.end() || !found->is_string()) return recognize::Discipline::Moto;
  return recognize::Discipline::parse_or_moto(found->get_ref<const std::string&>());
}

Status Library::set_discipline(std::string_view event_id, recognize::Discipline discipline) {
  auto config = config_of(conn_, event_id);
  if (!config) return fail(config.error());
  auto object = config_object(*config);
  // Other keys in the config are kept, unless the stored text could not be parsed.
  object["discipline"] = discipline.as_str();
  auto stored = conn_.execute("UPDATE events SET config_json = ?2 WHERE id = ?1", event_id, config_text(object));
  if (!stored) return fail(stored.error());
  // These statements run without a transaction. Numbers of origin 'routine' are deleted and
  // routines::apply rebuilds them under the new discipline. If that rerun fails, the new
  // discipline stays stored.
  auto cleared = conn_.execute("DELETE FROM asset_numbers WHERE event_id = ?1 AND origin = 'routine'", event_id);
  if (!cleared) return fail(cleared.error());
  return routines::apply(*this, std::string(event_id));
}

Result<bool> Library::collapse_leading_zeros(std::string_view event_id) {
  auto config = config_of(conn_, event_id);
  if (!config) return fail(config.error());
  // The decision is made from the raw config text by config_requests_collapse, not from
  // config_object.
  return config_requests_collapse(*config);
}

}  // namespace library
