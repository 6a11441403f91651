// The embedded page, with this run's token written in, and its icon.

#include "desktop.h"
#include "page_assets.h"
#include "serve/routes.h"

namespace serve {
namespace {

// The marker that with_token replaces, at every place it occurs in the embedded page.
constexpr std::string_view token_placeholder = "__VIRETA_TOKEN__";

// Copies the page and puts the token wherever the marker stands, scanning left to right. For
// example, "a__VIRETA_TOKEN__b" with token "xyz" gives "axyzb". The reservation is only a starting
// size, and appends grow the string when the token is longer than the marker.
std::string with_token(std::string_view html, std::string_view token) {
  std::string out;
  out.reserve(html.size());
  for (;;) {
    auto at = html.find(token_placeholder);
    if (at == std::string_view::npos) break;
    out.append(html.substr(0, at)).append(token);
    // The search goes on after the marker, so a token that itself contains the marker is never
    // replaced again.
    html.remove_prefix(at + token_placeholder.size());
  }
  // The text after the last marker, or the whole page when there is none.
  out.append(html);
  return out;
}

}  // namespace

Result<Response> page_route(const Call& call) {
  // no-store keeps the page, token included, out of caches. DENY and frame-ancestors 'none' both
  // stop the page from being shown inside a frame.
  return Response{200,
                  {{"Content-Type", "text/html; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"X-Frame-Options", "DENY"},
                   {"Content-Security-Policy",
                    "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                    "frame-ancestors 'none'"}},
                  with_token(page::main_html(), call.state.guard->token)};
}

Result<Response> icon_route(const Call&) {
  return Response{200, {{"Content-Type", "image/png"}}, std::string(desktop::icon_png)};
}

}  // namespace serve
