#include "recognize/common.h"

#include <glib.h>

#include <cstddef>

namespace recognize::internal {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const gchar* end = nullptr;
    g_utf8_validate(bytes.data(), gssize(bytes.size()), &end);
    const std::size_t good = std::size_t(end - bytes.data());
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    // GLib stops at a NUL byte, which is valid UTF-8: keep it.
    out += bytes.front() == '\0' ? std::string_view("\0", 1) : std::string_view("\xEF\xBF\xBD");
    bytes.remove_prefix(1);
  }
  return out;
}

bool near_edge(float cx, float cy, std::uint32_t width, std::uint32_t height) {
  const float w = float(width), h = float(height);
  return cx < 0.08f * w || cy < 0.12f * h || cx > 0.92f * w || cy > 0.88f * h;
}

process::Spec spec_for(const OcrCommand& command, std::vector<std::string> args) {
  process::Spec spec;
  spec.program = command.program;
  spec.args = std::move(args);
  if (command.tessdata_prefix) spec.env.emplace_back("TESSDATA_PREFIX", command.tessdata_prefix->string());
  return spec;
}

}  // namespace recognize::internal
