#pragma once
// The desktop shell: start-up, the main window with the page, and the loop handler that acts on
// the page's messages. Toolkit-free: it works through platform.h only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channel.h"
#include "error.h"
#include "page_storage.h"
#include "platform.h"
#include "words.h"

namespace vireta_app {

inline constexpr std::string_view main_window_title = "Vireta";
inline constexpr platform::Size main_window_size{1120, 780};
inline constexpr platform::Size gallery_window_size{1100, 760};

// What the shell needs from the rest of the program.
struct Services {
  // Starts the local API server on the library and answers the page address.
  std::function<Result<std::string>(const std::filesystem::path& library)> start_server;
  // Whether the address is that of a gallery the server is running now.
  std::function<bool(std::string_view address)> is_gallery_address;
  // Opens a web page in the user's browser; failures show nothing.
  std::function<void(const std::string& address)> open_in_browser;
  // The product web site, without a trailing slash.
  std::string site_base;
  std::optional<platform::Icon> icon;
};

// The per-user data folder (the current folder when the system names none) plus "Vireta".
std::filesystem::path data_folder(const std::optional<std::filesystem::path>& user_data);

// The gallery window's monitor: the first in the list that does not hold the main window (the
// first of all when that is unknown); none, for an ordinary window, when there is no other.
std::optional<std::size_t> gallery_monitor(std::size_t monitor_count, std::optional<std::size_t> main_monitor);

// A PNG decoded to RGBA for a window icon; none when it cannot be decoded.
std::optional<platform::Icon> window_icon(std::span<const std::uint8_t> png);

// The loop handler. It owns the main window, the gallery window and the current words. What the
// page keeps between runs lies beside the UI log, in the data folder; a session that the system
// would not let read it leaves it as it is.
class Shell final : public platform::LoopHandler {
 public:
  Shell(platform::Platform& platform, std::filesystem::path ui_log, Services services);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Builds the main window with the page and its two handlers. The error is the text the
  // process stops with.
  Status open_main(const std::string& page_address, std::optional<std::string> bridge_origin);
  void on_message(const platform::Message& message) override;

  const Words& words() const { return *words_; }
  platform::Window* main_window() const { return main_.get(); }
  platform::Window* gallery_window() const { return gallery_.get(); }

 private:
  void switch_language(std::string_view code);
  void pick_folder(std::string_view title, std::string (*script)(std::string_view));
  void open_gallery(std::string_view address);
  void on_gallery_close_request();
  void run_in_page(const std::string& script);
  void keep_page_items(std::string_view storage);

  platform::Platform& platform_;
  std::filesystem::path ui_log_;
  std::filesystem::path page_storage_;
  PageItems kept_;
  Services services_;
  const Words* words_;
  DragTracker drag_;
  std::unique_ptr<platform::Window> main_;
  std::unique_ptr<platform::Window> gallery_;
};

// Builds the main window with the page and runs the loop. Returns only when the window or its
// web view cannot be built, with the text to stop with.
Status open_window(platform::Platform& platform, Shell& shell, const std::string& page_address,
                   std::optional<std::string> bridge_origin);

// Start-up: makes the data folder, starts the server (its failure page in place of the page
// when it cannot start), installs the English menu, then open_window.
Status start(platform::Platform& platform, Services services);

}  // namespace vireta_app
