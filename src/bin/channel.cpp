/*
 * Sorts incoming channel text into message kinds, builds the scripts sent back to the page,
 * appends timestamped lines to the UI log and follows a drag of files. parse_message checks a
 * fixed table of words, and each word is accepted only from its own sender. DragTracker keeps one
 * flag, dragging_. An enter with paths sets it, and a drop or leave clears it. The words it queues
 * are the shell words of that table, so they come back through parse_message.
 */
#include "channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>

#include "text.h"

namespace vireta_app {
namespace {

constexpr std::size_t ui_log_max_chars = 2000;

struct Word {
  std::string_view text;
  MessageKind kind;
  bool prefix;
  platform::From from;
};

// Every prefix word ends in ':' and no exact word holds one, and no prefix starts another prefix,
// so at most one entry can match and the order of entries does not matter.
constexpr std::array<Word, 13> words = {{
    {"lang:", MessageKind::Lang, true, platform::From::Page},
    {"log:", MessageKind::Log, true, platform::From::Page},
    {"pick-folder", MessageKind::PickFolder, false, platform::From::Page},
    {"pick-export-folder", MessageKind::PickExportFolder, false, platform::From::Page},
    {"gallery-window:", MessageKind::GalleryWindow, true, platform::From::Page},
    {"gallery-window-close", MessageKind::GalleryWindowClose, false, platform::From::Page},
    {"fullscreen-on", MessageKind::FullscreenOn, false, platform::From::Page},
    {"fullscreen-off", MessageKind::FullscreenOff, false, platform::From::Page},
    {"open-download", MessageKind::OpenDownload, false, platform::From::Page},
    {"drag-enter", MessageKind::DragEnter, false, platform::From::Shell},
    {"drag-leave", MessageKind::DragLeave, false, platform::From::Shell},
    {"over:", MessageKind::Over, true, platform::From::Shell},
    {"drop:", MessageKind::Drop, true, platform::From::Shell},
}};

// Gives a quoted JSON string literal usable as a script argument; invalid UTF-8 bytes become
// U+FFFD.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds "f && f(args)". For example, ("window.viretaDragging", "true") gives
// "window.viretaDragging && window.viretaDragging(true)", which does nothing on a page without
// that function instead of throwing.
std::string guarded_call(std::string_view function, std::string_view arguments) {
  std::string call(function);
  call += " && ";
  call += function;
  call += '(';
  call += arguments;
  call += ')';
  return call;
}

}  // namespace

// For example, "over:10,20" from the shell gives Over with value "10,20". The same text from the
// page gives none.
std::optional<ParsedMessage> parse_message(const platform::Message& message) {
  std::string_view text = message.text;
  for (const Word& word : words) {
    if (word.from != message.from) continue;
    if (word.prefix ? text.starts_with(word.text) : text == word.text) {
      return ParsedMessage{word.kind, word.prefix ? text.substr(word.text.size()) : std::string_view{}};
    }
  }
  return std::nullopt;
}

std::string drop_message(const std::vector<std::string>& paths, std::int32_t x, std::int32_t y) {
  // Keys sort as "paths", "x", "y": the order the page expects.
  nlohmann::json drop = {{"paths", paths}, {"x", x}, {"y", y}};
  return "drop:" + drop.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string set_folder_script(std::string_view path) {
  return guarded_call("window.viretaSetFolder", json_string(path));
}

std::string set_export_folder_script(std::string_view path) {
  return guarded_call("window.viretaSetExportFolder", json_string(path));
}

std::string dragging_script(bool dragging) {
  return guarded_call("window.viretaDragging", dragging ? "true" : "false");
}

// The position goes in unquoted, so "10,20" becomes two number arguments:
// window.viretaDragOver(10,20).
std::string drag_over_script(std::string_view position) { return guarded_call("window.viretaDragOver", position); }

// The drop JSON is pasted in as an object literal, and its fields are handed over as three
// arguments.
std::string dropped_script(std::string_view drop) {
  return "(d => window.viretaDropped && window.viretaDropped(d.paths, d.x, d.y))(" + std::string(drop) + ")";
}

std::string gallery_closed_script() { return guarded_call("window.viretaGalleryClosed", ""); }

void append_ui_log(const std::filesystem::path& log, std::string_view text) {
  // Opened anew for each line; O_APPEND puts each write at the current end of the file.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  // The stamp needs 20 characters plus the terminator, which fits in 32.
  std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &utc);
  std::string line(stamp, stamp_size);
  line += text::cut_chars(text, ui_log_max_chars);
  line += '\n';
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

bool DragTracker::on_event(const platform::DragEvent& event) {
  return std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::DragEnter>) {
          return enter(e);
        } else if constexpr (std::is_same_v<T, platform::DragOver>) {
          return over(e);
        } else if constexpr (std::is_same_v<T, platform::DragDrop>) {
          return drop(e);
        } else {
          return leave();
        }
      },
      event);
}

bool DragTracker::enter(const platform::DragEnter& e) {
  // An enter without paths is not a file drag: it clears the flag and is left to the web view.
  dragging_ = !e.paths.empty();
  if (!dragging_) return false;
  queue_("drag-enter");
  return true;
}

bool DragTracker::over(const platform::DragOver& e) {
  if (!dragging_) return false;
  queue_("over:" + std::to_string(e.x) + "," + std::to_string(e.y));
  return true;
}

bool DragTracker::drop(const platform::DragDrop& e) {
  // A drop is taken whenever it carries paths, even if no enter set the flag.
  if (e.paths.empty()) return false;
  dragging_ = false;
  queue_(drop_message(e.paths, e.x, e.y));
  return true;
}

bool DragTracker::leave() {
  // Only a drag that was followed gets "drag-leave", so a stray leave queues nothing.
  bool was_dragging = dragging_;
  dragging_ = false;
  if (!was_dragging) return false;
  queue_("drag-leave");
  return true;
}

}  // namespace vireta_app
