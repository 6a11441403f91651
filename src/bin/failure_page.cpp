#include "failure_page.h"

#include <nlohmann/json.hpp>

namespace vireta_app {
namespace {

constexpr std::string_view placeholder = "__VIRETA_ERROR__";

// A JSON string literal that can stand inside a script element: no "<" is left in it, so it
// can never close the script.
std::string script_safe_literal(const std::string& text) {
  std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string percent_encoded(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (is_ascii_alnum(c)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string error_page(const error::Error& error) {
  std::string page(failure_page_template);
  if (auto at = page.find(placeholder); at != std::string::npos) {
    page.replace(at, placeholder.size(), script_safe_literal(error.display()));
  }
  return "data:text/html;charset=utf-8," + percent_encoded(page);
}

}  // namespace vireta_app
