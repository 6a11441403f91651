#pragma once
// The desktop layer under the shell: the main-thread loop, windows with their web views, the
// menu bar, the folder picker, the monitors and the per-user data folder. One implementation per
// toolkit (platform_gtk.cpp for GTK 3 + WebKitGTK 4.1); the shell's logic sees only this file.
//
// Everything here runs on the main thread, except Platform::post, which any thread may call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace platform {

struct Size {
  int width = 0;
  int height = 0;
};

// 8-bit RGBA, rows top to bottom, no padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A monitor's area in the desktop's logical pixels.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The standard items of a menu bar; each does the platform's own action.
enum class Action {
  About,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  FullScreen,
};

struct MenuItem {
  std::optional<Action> action;  // none: a separator
  std::string label;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;

  friend bool operator==(const Menu&, const Menu&) = default;
};

using MenuBar = std::vector<Menu>;

// Who put a message in the loop's queue: the page through its bridge, or the shell itself (its
// drag handling). The page cannot post as the shell.
enum class From { Page, Shell };

struct Message {
  From from = From::Page;
  std::string text;
};

// File drag-and-drop on a web view; positions in the view's own CSS pixels from its top-left
// corner. Paths are the file system's bytes, as they are.
struct DragEnter {
  std::vector<std::string> paths;
  int x = 0;
  int y = 0;
};
struct DragOver {
  int x = 0;
  int y = 0;
};
struct DragDrop {
  std::vector<std::string> paths;
  int x = 0;
  int y = 0;
};
struct DragLeave {};
using DragEvent = std::variant<DragEnter, DragOver, DragDrop, DragLeave>;

struct WebViewSpec {
  std::string address;
  // The only origin ("http://127.0.0.1:4000") whose pages get the message bridge `window.ipc`;
  // none: no bridge at all.
  std::optional<std::string> bridge_origin;
  // The texts the page posts.
  std::function<void(std::string)> on_message;
  // Whether the event was handled, so the view skips its own handling; empty: the view's own.
  std::function<bool(const DragEvent&)> on_drag;
  // Runs as each page on the bridge origin's host starts, before the page's own scripts; the view
  // cannot limit it to the origin's port, so the script checks the page's origin itself. Empty: none.
  std::string start_script;
  // Each change that a page of the bridge origin makes to its origin's local storage, with all
  // the storage's items then, as a JSON object of texts. Empty: changes are not followed.
  std::function<void(std::string)> on_storage;
};

// A top-level window that holds at most one web view. A view only ever shows the origin of the
// address the shell last gave it (a data address only itself); it opens no other windows and
// has neither the inspector nor the default context menu.
class Window {
 public:
  virtual ~Window() = default;  // closes the window with its web view

  // Builds the web view that fills the window and starts loading the address it names.
  virtual Status add_web_view(WebViewSpec spec) = 0;
  virtual Status load(std::string_view address) = 0;
  // Runs the script in the web view's page without waiting for it.
  virtual Status run_script(std::string_view script) = 0;
  // The index in Platform::monitors() of the monitor that holds most of the window, if known.
  virtual std::optional<std::size_t> monitor() const = 0;
  // Borderless full screen on the monitor the window is on, or back.
  virtual void set_full_screen(bool on) = 0;
};

struct WindowSpec {
  std::string title;
  Size size;  // inner size in logical pixels
  const Icon* icon = nullptr;
  // Opens in borderless full screen on that monitor (an index in Platform::monitors()).
  std::optional<std::size_t> full_screen_on;
  // The application's menu bar is shown in this window.
  bool holds_menu = false;
  // The system's close request (close button, window manager); the window stays until released.
  std::function<void()> on_close_request;
};

class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // One queued message, in queue order, never while another is being handled.
  virtual void on_message(const Message& message) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The per-user data folder ($XDG_DATA_HOME, else $HOME/.local/share); none when the system
  // names none.
  virtual std::optional<std::filesystem::path> user_data_folder() const = 0;
  // Queues the message and wakes the loop. Any thread.
  virtual void post(Message message) = 0;
  // Replaces the application's menu bar; on failure the one installed stays.
  virtual Status set_menu(const MenuBar& menu) = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual Result<std::unique_ptr<Window>> open_window(WindowSpec spec) = 0;
  // The system's folder picker as a modal dialog; none when cancelled.
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;
  // Runs the loop on the main thread, handing each queued message to the handler. Returns only
  // when the toolkit's loop is told to stop, which the program never does: the process ends
  // from inside the loop (end()).
  virtual void run(LoopHandler& handler) = 0;
  // Ends the process with status 0 at once: server, job and gallery threads are still running
  // and nothing may be torn down under them.
  virtual void end() = 0;
};

// The toolkit's platform; fails when there is no display to open windows on.
Result<std::unique_ptr<Platform>> start();

}  // namespace platform
