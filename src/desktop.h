#pragma once
// What the program shows and asks of the user's desktop session: its icon, the product web
// site's address, a web page opened in the browser, a file shown in the file manager, and where
// the UI log lies.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop {

// The program's icon, a 256 by 256 RGBA PNG file (ui/icon.png, embedded at build time): the
// windows' icon and the page's.
extern const std::string_view icon_png;

// The product web site without a trailing slash; VIRETA_SITE_URL overrides the built-in one.
inline constexpr std::string_view default_site_base = "https://vireta.example";
std::string site_base();

// Which step failed, with the system's or the desktop's own text.
struct Failure {
  enum Stage { Start, Refused } stage;
  std::string text;
};

// Starts `xdg-open` with the address as its one argument, without waiting for it; fails only when
// the program cannot be started.
std::expected<void, Failure> open_address(std::string_view address);

// Asks the file manager, over the session bus (org.freedesktop.FileManager1.ShowItems), to show
// the file selected in its folder. Start: no session bus; Refused: the call failed.
std::expected<void, Failure> reveal_file(const std::filesystem::path& file);

}  // namespace desktop

namespace vireta_core {

// `ui.log` beside the library file.
std::filesystem::path ui_log_path(const std::filesystem::path& library_path);

}  // namespace vireta_core
