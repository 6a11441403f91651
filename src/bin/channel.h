#pragma once
// The one text channel between the main page and the shell: the messages that come in, the
// scripts that answer, the drag messages the shell makes itself, and the UI log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace vireta_app {

enum class MessageKind {
  Lang,                // "lang:" + code
  Log,                 // "log:" + text
  PickFolder,          // "pick-folder"
  PickExportFolder,    // "pick-export-folder"
  GalleryWindow,       // "gallery-window:" + address
  GalleryWindowClose,  // "gallery-window-close"
  FullscreenOn,        // "fullscreen-on"
  FullscreenOff,       // "fullscreen-off"
  OpenDownload,        // "open-download"
  DragEnter,           // "drag-enter"
  DragLeave,           // "drag-leave"
  Over,                // "over:" + x "," y
  Drop,                // "drop:" + JSON object
};

struct ParsedMessage {
  MessageKind kind;
  std::string_view value;  // the text after the prefix; empty for the exact words
};

// The message's meaning (its value points into the message), or none for any text the channel
// does not know. The drag messages count only when the shell queued them, all others only when
// the page posted them.
std::optional<ParsedMessage> parse_message(const platform::Message& message);

// "drop:" + {"paths":[...],"x":x,"y":y}; bytes of a path that are not UTF-8 become U+FFFD.
std::string drop_message(const std::vector<std::string>& paths, std::int32_t x, std::int32_t y);

// Scripts run in the main page; each calls its page function only when the page defines it.
std::string set_folder_script(std::string_view path);
std::string set_export_folder_script(std::string_view path);
std::string dragging_script(bool dragging);
std::string drag_over_script(std::string_view position);
std::string dropped_script(std::string_view drop);
std::string gallery_closed_script();

// Appends "YYYY-MM-DD HH:MM:SS text\n" (UTC, the text cut to 2000 characters) to the log;
// failures are ignored.
void append_ui_log(const std::filesystem::path& log, std::string_view text);

// Turns the web view's drag-and-drop events into the shell's drag messages, so a drag of files
// gives "drag-enter", any number of "over:" and then one "drop:" or "drag-leave", and any other
// drag is left to the web view.
class DragTracker {
 public:
  explicit DragTracker(std::function<void(std::string)> queue) : queue_(std::move(queue)) {}

  // Whether the event was handled (the web view then skips its own handling).
  bool on_event(const platform::DragEvent& event);
  bool dragging() const { return dragging_; }

 private:
  bool enter(const platform::DragEnter& e);
  bool over(const platform::DragOver& e);
  bool drop(const platform::DragDrop& e);
  bool leave();

  std::function<void(std::string)> queue_;
  bool dragging_ = false;
};

}  // namespace vireta_app
