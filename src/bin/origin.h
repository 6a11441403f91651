#pragma once
// Origins of web addresses, for the checks that keep the main web view and its bridge on the
// server's own pages.

#include <optional>
#include <string>
#include <string_view>

namespace vireta_app {

// "http://127.0.0.1:4000" of "http://127.0.0.1:4000/x?y"; none for an address without "://"
// (a data address) or without a host.
std::optional<std::string> origin_of(std::string_view address);

// Whether the address lies in that origin. The address is taken as the web view normalises it,
// so anything after the origin other than a path, query or fragment (a longer port, a user name
// before "@") is another place.
bool in_origin(std::string_view address, std::string_view origin);

}  // namespace vireta_app
