// Reading a request: its JSON body, text fields and query parameters.

#include <optional>

#include "serve.h"
#include "text.h"

namespace serve {
namespace {

// Maps one hexadecimal digit, in either case, to its value 0 to 15; any other character gives no
// value.
std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// The byte two characters after a "%" give: two hex digits, or a plus sign and one digit
// (the number parse the page's encoder was matched against accepts a leading plus).
std::optional<unsigned char> escaped_byte(char first, char second) {
  // The second character must always be a hex digit: "+7" gives the byte 7, and "4a" gives 4 * 16
  // + 10 = 74.
  auto low = hex_digit(second);
  if (!low) return std::nullopt;
  if (first == '+') return static_cast<unsigned char>(*low);
  auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<unsigned char>(*high * 16 + *low);
}

// "+" becomes a space and a valid "%" escape becomes one byte, so "a%2Bb+c" gives "a+b c". A "%"
// whose escape is invalid or too near the end stays a literal "%", and the characters after it are
// read normally.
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

// Two field names get their own sentence for the user; any other name gets a generic sentence that
// names the field.
std::string missing_field_sentence(std::string_view name) {
  if (name == "event_id") return "Scegli o crea un evento.";
  if (name == "path") return "Scrivi il percorso della cartella.";
  return "Manca il campo " + std::string(name) + ".";
}

}  // namespace

// Parsing does not throw: a malformed body yields a discarded value, which becomes an error result
// here.
Result<nlohmann::json> parse_json(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(error::Error::message("Richiesta non valida."));
  return value;
}

// The pointer points into body and is valid only while body lives; a body that is not an object,
// or an absent name, gives null.
const nlohmann::json* member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto found = body.find(name);
  return found == body.end() ? nullptr : &*found;
}

// A field that is absent, is not a string, or is only whitespace after trimming counts as missing;
// the returned text is the trimmed one.
Result<std::string> text_field(const nlohmann::json& body, std::string_view name) {
  if (const auto* given = member(body, name); given && given->is_string()) {
    auto trimmed = text::trim(given->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail(error::Error::message(missing_field_sentence(name)));
}

// Walks the "&"-separated parameters and returns the first whose raw, undecoded key equals name.
// With "a=1&b=x%20y" and name "b" the result is "x y"; a bare "b" gives an empty string; no match
// gives no value.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (true) {
    auto amp = query.find('&');
    auto parameter = query.substr(0, amp);
    auto eq = parameter.find('=');
    auto key = parameter.substr(0, eq);
    if (key == name) {
      auto value = eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
      return text::lossy_utf8(percent_decode(value));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace serve
