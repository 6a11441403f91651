#include "edit.h"
#include "image.h"
#include "library.h"
#include "routines.h"
#include "text.h"

namespace library {
namespace {

constexpr std::size_t max_display_name_chars = 120;

// Runs one prepared update for each id, binding (id, then the fixed arguments); adds up the
// rows changed.
template <class... Args>
Result<std::size_t> update_each(db::Connection& conn, std::string_view sql, std::span<const std::string> asset_ids,
                                const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::size_t changed = 0;
  for (const auto& id : asset_ids) {
    if (auto reset = stmt->reset(); !reset) return fail(reset.error());
    if (auto bound = stmt->bind(id, args...); !bound) return fail(bound.error());
    auto rows = stmt->run();
    if (!rows) return fail(rows.error());
    changed += static_cast<std::size_t>(*rows);
  }
  return changed;
}

// Whether the look visibly changes the image in the file; true when the file cannot be read or
// decoded (format from its content).
bool look_changes_file(const std::string& path, std::string_view look) {
  auto bytes = image::read_bytes(path);
  if (!bytes) return true;
  auto img = image::decode(*bytes);
  return !img || edit::changes(*img, look);
}

// Decided on the small thumbnail, before the write transaction, so the database is not held
// meanwhile; a photo without a readable thumbnail is kept.
Result<std::vector<std::string>> changed_by_look(Library& lib, std::span<const std::string> asset_ids,
                                                 std::string_view look) {
  std::vector<std::string> kept;
  for (const auto& id : asset_ids) {
    auto thumbnail = lib.thumbnail_path(id);
    if (!thumbnail) return fail(thumbnail.error());
    if (*thumbnail && !look_changes_file(**thumbnail, look)) continue;
    kept.push_back(id);
  }
  return kept;
}

}  // namespace

Result<std::size_t> Library::set_hidden(std::string_view event_id, std::span<const std::string> asset_ids, bool hidden,
                                        std::optional<std::string_view> reason) {
  if (!hidden) reason.reset();  // showing a photo clears why it was hidden
  std::size_t changed = 0;
  {
    auto txn = conn_.begin_write();
    if (!txn) return fail(txn.error());
    auto updated =
        update_each(conn_, "UPDATE assets SET hidden = ?3, hidden_reason = ?4 WHERE id = ?1 AND event_id = ?2",
                    asset_ids, event_id, hidden ? 1 : 0, reason);
    if (!updated) return fail(updated.error());
    if (auto committed = txn->commit(); !committed) return fail(committed.error());
    changed = *updated;
  }
  // Burst numbers must no longer come from or go to hidden photos; the change above stands
  // even when this fails.
  if (auto rerun = routines::apply(*this, std::string(event_id)); !rerun) return fail(rerun.error());
  return changed;
}

Status Library::set_order(std::string_view event_id, std::span<const std::string> asset_ids) {
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  if (auto cleared = conn_.execute("UPDATE assets SET sort_order = NULL WHERE event_id = ?1", event_id); !cleared)
    return fail(cleared.error());
  auto stmt = conn_.prepare("UPDATE assets SET sort_order = ?3 WHERE id = ?1 AND event_id = ?2");
  if (!stmt) return fail(stmt.error());
  // Ids of other events change nothing but still use up their position.
  for (std::size_t position = 0; position < asset_ids.size(); ++position) {
    if (auto reset = stmt->reset(); !reset) return fail(reset.error());
    if (auto bound = stmt->bind(asset_ids[position], event_id, static_cast<std::int64_t>(position)); !bound)
      return fail(bound.error());
    if (auto rows = stmt->run(); !rows) return fail(rows.error());
  }
  return txn->commit();
}

Status Library::rename_asset(std::string_view asset_id, std::string_view name) {
  std::string cleaned = text::clean(name, max_display_name_chars);
  std::optional<std::string> display_name;
  if (!cleaned.empty()) display_name = std::move(cleaned);
  auto changed = conn_.execute("UPDATE assets SET display_name = ?2 WHERE id = ?1", asset_id, display_name);
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(error::Error::asset_not_found());
  return {};
}

Result<std::size_t> Library::set_effect(std::string_view event_id, std::span<const std::string> asset_ids,
                                        std::optional<std::string_view> look) {
  if (look && !edit::is_preset(*look)) return fail(error::Error::message("Effetto sconosciuto: " + std::string(*look)));
  std::vector<std::string> every_photo;
  if (asset_ids.empty()) {
    auto photos = assets(event_id);
    if (!photos) return fail(photos.error());
    for (auto& photo : *photos) every_photo.push_back(std::move(photo.id));
    asset_ids = every_photo;
  }
  std::vector<std::string> kept;
  if (look) {
    auto visible = changed_by_look(*this, asset_ids, *look);
    if (!visible) return fail(visible.error());
    kept = std::move(*visible);
    asset_ids = kept;
  }
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  auto changed = update_each(conn_, "UPDATE assets SET edit_preset = ?3 WHERE id = ?1 AND event_id = ?2", asset_ids,
                             event_id, look);
  if (!changed) return fail(changed.error());
  if (auto committed = txn->commit(); !committed) return fail(committed.error());
  return *changed;
}

Result<std::optional<std::string>> Library::preset_of(std::string_view asset_id) {
  auto stmt = conn_.prepare("SELECT edit_preset FROM assets WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(asset_id); !bound) return fail(bound.error());
  auto found = stmt->next();
  if (!found) return fail(found.error());
  if (!*found) return fail(error::Error::asset_not_found());
  return stmt->row().opt_text(0);
}

}  // namespace library
