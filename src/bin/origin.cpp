/*
 * Cuts an address down to its scheme and host with port, and checks whether another address
 * continues that origin only at a path, query or fragment boundary.
 */
#include "origin.h"

namespace vireta_app {

std::optional<std::string> origin_of(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  auto host_start = scheme_end + 3;
  auto host_end = address.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = address.size();
  if (host_end == host_start) return std::nullopt;
  return std::string(address.substr(0, host_end));
}

bool in_origin(std::string_view address, std::string_view origin) {
  if (origin.empty() || !address.starts_with(origin)) return false;
  if (address.size() == origin.size()) return true;
  char next = address[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace vireta_app
