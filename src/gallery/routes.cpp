// What a running gallery answers below its base path: the phones page, the event's numbers, the
// photos of one number and the photos themselves. Every failure is the same 404, so a phone
// cannot tell a missing photo from a broken database.

#include <glib.h>

#include <memory>

#include "gallery/share.h"
#include "image.h"
#include "library.h"

namespace gallery {
namespace {

// Images and fetches may come only from the gallery's own origin, inline style and script are
// allowed, and everything else is refused.
constexpr std::string_view page_policy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'";
// The longest id accepted after "/img/"; longer ids get the 404 before any library lookup.
constexpr std::size_t max_image_id = 64;
// The two sizes handed to gallery_image: "s=thumb" picks 480, and any other value or none picks
// 1600.
constexpr std::uint32_t thumb_size = 480;
constexpr std::uint32_t full_size = 1600;

// The value 0 to 15 of one hex digit in either case; none for any other character, which both form
// decoding and image id checks rely on.
std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Form decoding: "%" with two hex digits becomes that byte, "+" becomes a space, and anything else
// is copied, so "a%2Bb+c" gives "a+b c" while "50%" and "%zz" stay as they are.
std::string decode_form_value(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    std::optional<unsigned> high, low;
    if (c == '%' && i + 2 < value.size()) {
      high = hex_digit(value[i + 1]);
      low = hex_digit(value[i + 2]);
    }
    if (high && low) {
      bytes += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else {
      bytes += c == '+' ? ' ' : c;
    }
  }
  // Decoded bytes may not be UTF-8; g_utf8_make_valid replaces bad sequences so the value is valid
  // UTF-8 for lookups and JSON.
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())),
                                                  g_free);
  return valid.get();
}

// No indentation, and invalid UTF-8 in strings becomes U+FFFD instead of making dump throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response page(std::string_view base) {
  std::string body(page_html);
  // The search resumes after the inserted base, so a base that itself contains the marker is not
  // replaced again; 8 is the marker's length.
  for (auto at = body.find("__BASE__"); at != std::string::npos; at = body.find("__BASE__", at + base.size())) {
    body.replace(at, 8, base);
  }
  return Response{200,
                  {header("Content-Type", "text/html; charset=utf-8"), header("Cache-Control", "no-store"),
                   header("Content-Security-Policy", page_policy)},
                  std::move(body)};
}

// Absent and empty text both become JSON null.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return *text;
}

// Any of the five library reads failing ends the answer with its error. Otherwise each confirmed
// group becomes one item, and its rider fields and cover stay null unless the lookups hold an
// entry for the group.
Result<Response> groups(library::Library& library, std::string_view event_id) {
  auto riders = library.rider_info(event_id);
  if (!riders) return fail(riders.error());
  auto covers = library.group_covers(event_id);
  if (!covers) return fail(covers.error());
  auto numbers = library.confirmed_groups(event_id);
  if (!numbers) return fail(numbers.error());
  auto name = library.event_name(event_id);
  if (!name) return fail(name.error());
  auto studio = library.studio_card();
  if (!studio) return fail(studio.error());

  auto list = nlohmann::json::array();
  for (const auto& group : *numbers) {
    nlohmann::json item{{"number", group.display_number},
                        {"photos", group.count},
                        {"name", nullptr},
                        {"team", nullptr},
                        {"class", nullptr},
                        {"cover", nullptr}};
    // Rider and cover lookups use the group's grouping_key, not the display number shown to
    // phones.
    if (auto rider = riders->find(group.grouping_key); rider != riders->end()) {
      item["name"] = text_or_null(rider->second.name);
      item["team"] = text_or_null(rider->second.team);
      item["class"] = text_or_null(rider->second.rider_class);
    }
    if (auto cover = covers->find(group.grouping_key); cover != covers->end()) item["cover"] = cover->second;
    list.push_back(std::move(item));
  }
  return json({{"event", name->value_or("")}, {"groups", std::move(list)}, {"studio", std::move(*studio)}});
}

// The number is empty when the query lacks it; the search follows the event's leading-zero
// setting, and the answer lists asset ids in the order the search returns them.
Result<Response> photos(library::Library& library, std::string_view event_id, std::string_view query) {
  auto number = query_value(query, "number");
  auto collapse = library.collapse_leading_zeros(event_id);
  if (!collapse) return fail(collapse.error());
  auto hits = library.search_with_collapse(event_id, number, *collapse);
  if (!hits) return fail(hits.error());
  auto ids = nlohmann::json::array();
  for (const auto& hit : *hits) ids.push_back(hit.asset_id);
  return json({{"number", number}, {"photos", std::move(ids)}});
}

// Accepts 1 to 64 characters of hex digits and "-", so an id such as "3f2a-9c" passes and "../x"
// fails.
bool image_id_ok(std::string_view id) {
  if (id.empty() || id.size() > max_image_id) return false;
  for (char c : id) {
    if (c != '-' && !hex_digit(c)) return false;
  }
  return true;
}

// The id shape is checked first, then that the photo has a confirmed number, then that it is
// visible in this event; each "no" gives the same 404 as a missing photo.
Result<Response> photo(library::Library& library, std::string_view event_id,
                       const std::optional<std::string>& watermark, std::string_view id, std::string_view query) {
  if (!image_id_ok(id)) return not_found();
  auto numbers = library.confirmed_numbers(id);
  if (!numbers) return fail(numbers.error());
  if (numbers->empty()) return not_found();
  auto visible = library.is_visible(event_id, id);
  if (!visible) return fail(visible.error());
  if (!*visible) return not_found();
  auto size = query_value(query, "s") == "thumb" ? thumb_size : full_size;
  auto file = gallery_image(library, id, size, watermark);
  if (!file) return fail(file.error());
  auto bytes = image::read_bytes(*file);
  if (!bytes) return fail(bytes.error());
  return Response{200,
                  {header("Content-Type", "image/jpeg"), header("Cache-Control", "private, max-age=300")},
                  std::string(bytes->begin(), bytes->end())};
}

}  // namespace

// Names are compared raw and exactly, and pieces without "=" are skipped; for "number=07&s=thumb",
// name "s" gives "thumb" and name "x" gives the empty text.
std::string query_value(std::string_view query, std::string_view name) {
  for (;;) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return decode_form_value(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

Response json(const nlohmann::json& value) {
  return Response{200,
                  {header("Content-Type", "application/json; charset=utf-8"), header("Cache-Control", "no-store")},
                  compact(value)};
}

std::pair<std::string, std::string> header(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value)};
}

Response not_found() { return Response{404, {header("Content-Type", "text/plain; charset=UTF-8")}, "non trovato"}; }

// The target is split at its first "?"; an empty path or "/" gives the page, and "/img/" is cut
// off to leave the id, so "/img/ab-12?s=thumb" asks for id "ab-12" with query "s=thumb".
Result<Response> route(library::Library& library, std::string_view event_id,
                       const std::optional<std::string>& watermark, std::string_view base, std::string_view rest) {
  auto question = rest.find('?');
  auto path = rest.substr(0, question);
  auto query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  if (path.empty() || path == "/") return page(base);
  if (path == "/api/groups") return groups(library, event_id);
  if (path == "/api/photos") return photos(library, event_id, query);
  if (path.starts_with("/img/")) return photo(library, event_id, watermark, path.substr(5), query);
  return not_found();
}

}  // namespace gallery
