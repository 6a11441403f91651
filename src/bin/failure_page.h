#pragma once
// The small self-contained page the main window shows when the server could not start.

#include <string>
#include <string_view>

#include "error.h"

namespace vireta_app {

// The page's one-line HTML with the placeholder __VIRETA_ERROR__ where the error text goes
// (ui/failure.html, embedded at build time).
extern const std::string_view failure_page_template;

// The failure page for the start error, as a data address.
std::string error_page(const error::Error& error);

}  // namespace vireta_app
