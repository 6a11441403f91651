#pragma once
// Reading the local API's answers in tests.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// The answer's body as JSON; null when there was no answer, discarded when it is not JSON.
inline nlohmann::json body_json(const httplib::Result& answer) {
  if (!answer) return nullptr;
  return nlohmann::json::parse(answer->body, nullptr, false);
}

// The "error" text of a 400 answer, or a marker that makes the comparison fail visibly.
inline std::string error_of(const httplib::Result& answer) {
  if (!answer || answer->status != 400) return "<no 400 answer>";
  return body_json(answer).value("error", "<no error key>");
}

}  // namespace testsupport
