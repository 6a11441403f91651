// Reading a request: its JSON body, text fields and query parameters.

#include <optional>

#include "serve.h"
#include "text.h"

namespace serve {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The byte two characters after a "%" give: two hex digits, or a plus sign and one digit
// (the number parse the page's encoder was matched against accepts a leading plus).
std::optional<unsigned char> escaped_byte(char first, char second) {
  auto low = hex_digit(second);
  if (!low) return std::nullopt;
  if (first == '+') return static_cast<unsigned char>(*low);
  auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<unsigned char>(*high * 16 + *low);
}

std::string percent_decode(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size()) {
      auto byte = escaped_byte(value[i + 1], value[i + 2]);
      if (byte) {
        bytes += static_cast<char>(*byte);
        i += 2;
      } else {
        bytes += '%';
      }
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// Length of the valid UTF-8 sequence at s[i], or 0; `valid_prefix` is how many of its bytes
// were acceptable before it failed, so each maximal invalid part becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char c = byte(i + k);
    if (c < low || c > high) return 0;
    low = 0x80;
    high = 0xBF;
    valid_prefix = k + 1;
  }
  return length;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t valid_prefix;
    std::size_t length = utf8_sequence(bytes, i, valid_prefix);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += valid_prefix;
    }
  }
  return out;
}

std::string missing_field_sentence(std::string_view name) {
  if (name == "event_id") return "Scegli o crea un evento.";
  if (name == "path") return "Scrivi il percorso della cartella.";
  return "Manca il campo " + std::string(name) + ".";
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(error::Error::message("Richiesta non valida."));
  return value;
}

Result<std::string> text_field(const nlohmann::json& body, std::string_view name) {
  if (body.is_object()) {
    auto member = body.find(name);
    if (member != body.end() && member->is_string()) {
      auto trimmed = text::trim(member->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return fail(error::Error::message(missing_field_sentence(name)));
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (true) {
    auto amp = query.find('&');
    auto parameter = query.substr(0, amp);
    auto eq = parameter.find('=');
    auto key = parameter.substr(0, eq);
    if (key == name) {
      auto value = eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
      return utf8_lossy(percent_decode(value));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace serve
