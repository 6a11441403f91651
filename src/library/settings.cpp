/*
 * Stores the studio's settings as rows of key and text value. The settings form is checked key by
 * key and written in one write transaction. Reads give either one value or every stored key as a
 * JSON object, and studio_card builds its card from that same object. The rider-screen lock shares
 * the table but is written and deleted only by set_rider_lock and is left out of settings().
 */
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "edit.h"
#include "export.h"
#include "library.h"
#include "studio.h"
#include "text.h"

namespace library {
namespace {

// The limit handed to text::clean for each value of the form.
constexpr std::size_t max_setting_chars = 300;

// The keys of the settings form; the rider-screen lock is written only by set_rider_lock.
constexpr std::array<std::string_view, 9> form_keys = {
    "studio_name",   "photographer_name", "email",         "phone",          "website",
    "rider_message", "watermark",         "folder_prefix", "default_preset",
};

bool is_form_key(std::string_view key) { return std::ranges::find(form_keys, key) != form_keys.end(); }

// The text to store for one member of the form, or the refusal of its value.
Result<std::string> form_value(std::string_view key, const nlohmann::json& member) {
  // A member that is not a JSON string, such as a number or null, is stored as empty text rather
  // than refused.
  std::string raw = member.is_string() ? member.get<std::string>() : std::string();
  std::string value = text::clean(raw, max_setting_chars);
  // The folder prefix is cleaned again by the export rules. The default preset must name a known
  // preset, but empty stays allowed and reads back as unset.
  if (key == "folder_prefix") value = export_::clean_folder_prefix(value);
  if (key == "default_preset" && !value.empty() && !edit::is_preset(value))
    return fail(error::Error::message("Effetto sconosciuto: " + value));
  return value;
}

Status store_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  auto changed = conn.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
      value);
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace

// A stored empty value reads as none, the same as a missing key, so saving an empty field unsets
// it.
Result<std::optional<std::string>> Library::setting(std::string_view key) {
  auto stmt = conn_.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(key); !bound) return fail(bound.error());
  auto found = stmt->next();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string>();
  std::string value = stmt->row().text(0);
  if (value.empty()) return std::optional<std::string>();
  return value;
}

Result<nlohmann::json> Library::settings() {
  // The lock row is filtered out so it never reaches the form or the studio card.
  auto stmt = conn_.prepare("SELECT key, value FROM settings WHERE key != 'rider_lock'");
  if (!stmt) return fail(stmt.error());
  nlohmann::json all = nlohmann::json::object();
  for (;;) {
    auto more = stmt->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    all[stmt->row().text(0)] = stmt->row().text(1);
  }
  return all;
}

// Keys absent from the form keep their stored values. An unknown key or a refused value returns
// before the commit, so no key of that form is committed.
Status Library::save_settings(const nlohmann::json& form) {
  if (!form.is_object()) return fail(error::Error::message("Impostazioni non valide."));
  auto txn = conn_.begin_write();
  if (!txn) return fail(txn.error());
  for (const auto& [key, member] : form.items()) {
    if (!is_form_key(key)) return fail(error::Error::message("Impostazione sconosciuta: " + key));
    auto value = form_value(key, member);
    if (!value) return fail(value.error());
    if (auto stored = store_setting(conn_, key, *value); !stored) return stored;
  }
  return txn->commit();
}

Result<nlohmann::json> Library::studio_card() {
  auto all = settings();
  if (!all) return fail(all.error());
  return studio::studio_card(*all);
}

Status Library::set_rider_lock(std::optional<std::string_view> record) {
  // A record is upserted under rider_lock. None deletes the row, so setting("rider_lock") then
  // reads none.
  auto changed = record ? conn_.execute(
                              "INSERT INTO settings (key, value) VALUES ('rider_lock', ?1) ON CONFLICT (key) DO "
                              "UPDATE SET value = excluded.value",
                              *record)
                        : conn_.execute("DELETE FROM settings WHERE key = 'rider_lock'");
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace library
