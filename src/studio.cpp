/*
 * Builds the rider-facing studio card from a settings object: each of six text fields is copied
 * when it holds a string, and a watermark flag is read from one more key.
 */
#include "studio.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

namespace studio {

// ---- studio card

namespace {

// An absent key and a non-string value both read as an empty text, so a number stored under one of
// these keys is dropped.
std::string text_member(const nlohmann::json& settings, std::string_view key) {
  auto found = settings.find(key);
  if (found == settings.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

nlohmann::json studio_card(const nlohmann::json& settings) {
  static constexpr std::array<std::string_view, 6> texts = {"studio_name", "photographer_name", "email",
                                                            "phone",       "website",           "rider_message"};
  nlohmann::json card = nlohmann::json::object();
  for (auto key : texts) card[std::string(key)] = text_member(settings, key);
  // Only the exact text "1" turns the watermark on; a boolean true, the number 1 or the text
  // "true" all give false.
  card["watermark"] = text_member(settings, "watermark") == "1";
  return card;
}

}  // namespace studio
