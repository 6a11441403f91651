/*
 * Start-up makes the data folder, starts the server and builds a Shell. The Shell's main window
 * loads either the server's page or, when the server fails, its failure page, and open_window then
 * hands the Shell to the platform loop. Page messages and drag texts are posted to the platform,
 * and on_message parses each message it receives and dispatches it to window, menu, folder,
 * gallery or page-script actions. Page items kept from the last run are read once in open_main and
 * injected by a start script; later storage reports are written back only when they differ from
 * kept_.
 */
#include "shell.h"

#include <cstdio>
#include <system_error>

#include "desktop.h"
#include "failure_page.h"
#include "files.h"
#include "image.h"
#include "origin.h"

namespace vireta_app {
namespace {

// Four-channel images are returned as they are; otherwise each pixel becomes four bytes with alpha
// 255. One channel is repeated into red, green and blue, so grey 80 gives 80,80,80,255, and three
// channels are copied in order. window_icon only passes images of 1, 3 or 4 channels.
std::vector<std::uint8_t> rgba_pixels(const image::Image& img) {
  if (img.channels == 4) return img.pixels;
  std::vector<std::uint8_t> out;
  // The width is cast before multiplying, so the product is computed in size_t.
  out.reserve(std::size_t(img.width) * img.height * 4);
  for (std::size_t at = 0; at < img.pixels.size(); at += img.channels) {
    bool grey = img.channels == 1;
    out.push_back(img.pixels[at]);
    out.push_back(grey ? img.pixels[at] : img.pixels[at + 1]);
    out.push_back(grey ? img.pixels[at] : img.pixels[at + 2]);
    out.push_back(255);
  }
  return out;
}

// What the last run kept. A file that cannot be loaded costs the page's choices, not the start.
// None when the system would not let it be read: the file may well be sound, and this session
// leaves it as it is.
std::optional<PageItems> kept_page_items(const std::filesystem::path& file) {
  auto items = read_page_items(file);
  if (items) return std::move(*items);
  const error::Error& failure = items.error();
  // Returning none makes open_main skip the storage handler, so the file on disk is never written
  // in this session.
  if (failure.of_the_system()) {
    std::fprintf(stderr, "%s not loaded: %s; it will not be written over in this session\n", file.c_str(),
                 files::system_text(failure.code()).c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "%s not loaded: %s\n", file.c_str(), failure.display().c_str());
  // Any other failure starts the page with no kept choices, and the storage handler is still
  // installed, so the file can be replaced later.
  return PageItems{};
}

}  // namespace

// A user data folder "/data" gives "/data/Vireta"; none gives "./Vireta".
std::filesystem::path data_folder(const std::optional<std::filesystem::path>& user_data) {
  return user_data.value_or(std::filesystem::path(".")) / "Vireta";
}

// An empty main_monitor never equals an index, so with main unknown the answer is 0. With 3
// monitors and main on 0 it gives 1; with 1 monitor and main on 0, or with 0 monitors, it gives
// none.
std::optional<std::size_t> gallery_monitor(std::size_t monitor_count, std::optional<std::size_t> main_monitor) {
  for (std::size_t i = 0; i < monitor_count; ++i) {
    if (i != main_monitor) return i;
  }
  return std::nullopt;
}

// Undecodable, empty or unusual-channel images give no icon rather than an error, and the window
// simply opens without one.
std::optional<platform::Icon> window_icon(std::span<const std::uint8_t> png) {
  auto decoded = image::decode(png, image::Format::Png);
  if (!decoded || decoded->empty()) return std::nullopt;
  if (decoded->channels != 1 && decoded->channels != 3 && decoded->channels != 4) return std::nullopt;
  return platform::Icon{int(decoded->width), int(decoded->height), rgba_pixels(*decoded)};
}

// page_storage_ is derived from ui_log_, which works only because ui_log_ is declared before
// page_storage_ in the class. Words start as English until the page sends a language.
Shell::Shell(platform::Platform& platform, std::filesystem::path ui_log, Services services)
    : platform_(platform),
      ui_log_(std::move(ui_log)),
      page_storage_(page_storage_file(ui_log_.parent_path())),
      services_(std::move(services)),
      words_(&words_for("en")),
      drag_([&platform](std::string text) {
        // Drag texts come back through on_message as Shell messages, like the page's own.
        platform.post({platform::From::Shell, std::move(text)});
      }) {
  // Without a menu of its own the program still works.
  (void)platform_.set_menu(mac_menu(*words_));
}

Status Shell::open_main(const std::string& page_address, std::optional<std::string> bridge_origin) {
  platform::WindowSpec spec;
  spec.title = std::string(main_window_title);
  spec.size = main_window_size;
  spec.icon = services_.icon ? &*services_.icon : nullptr;
  spec.holds_menu = true;
  // Closing the main window ends the platform loop.
  spec.on_close_request = [this] { platform_.end(); };
  auto window = platform_.open_window(std::move(spec));
  if (!window) return fail(error::Error::message("la finestra non si è aperta: " + window.error().display()));

  platform::WebViewSpec view;
  view.address = page_address;
  view.on_message = [this](std::string text) { platform_.post({platform::From::Page, std::move(text)}); };
  view.on_drag = [this](const platform::DragEvent& event) { return drag_.on_event(event); };
  // Without a bridge origin, as for the failure page, nothing is restored or kept.
  if (bridge_origin) {
    auto kept = kept_page_items(page_storage_);
    view.start_script = restore_page_items_script(*bridge_origin, kept.value_or(PageItems{}));
    // The storage handler exists only when the kept file was read or replaced by empty items,
    // never after a system refusal.
    if (kept) {
      kept_ = std::move(*kept);
      view.on_storage = [this](std::string storage) { keep_page_items(storage); };
    }
  }
  view.bridge_origin = std::move(bridge_origin);
  if (auto added = (*window)->add_web_view(std::move(view)); !added) {
    return fail(error::Error::message("la vista non si è aperta: " + added.error().display()));
  }
  // main_ is set only after the view is added; until then on_message drops every message.
  main_ = std::move(*window);
  return {};
}

void Shell::on_message(const platform::Message& message) {
  auto parsed = parse_message(message);
  // Messages that cannot be parsed, or that arrive before the main window exists, are dropped.
  if (!parsed || !main_) return;
  switch (parsed->kind) {
    case MessageKind::Lang: switch_language(parsed->value); break;
    case MessageKind::Log: append_ui_log(ui_log_, parsed->value); break;
    case MessageKind::PickFolder: pick_folder(words_->photos_folder, set_folder_script); break;
    case MessageKind::PickExportFolder: pick_folder(words_->export_folder, set_export_folder_script); break;
    case MessageKind::GalleryWindow: open_gallery(parsed->value); break;
    case MessageKind::GalleryWindowClose: gallery_.reset(); break;
    case MessageKind::FullscreenOn: main_->set_full_screen(true); break;
    case MessageKind::FullscreenOff: main_->set_full_screen(false); break;
    case MessageKind::OpenDownload:
      if (services_.open_in_browser)
        services_.open_in_browser(services_.site_base + std::string(words_->download_path));
      break;
    case MessageKind::DragEnter: run_in_page(dragging_script(true)); break;
    case MessageKind::DragLeave: run_in_page(dragging_script(false)); break;
    case MessageKind::Over: run_in_page(drag_over_script(parsed->value)); break;
    case MessageKind::Drop: run_in_page(dropped_script(parsed->value)); break;
  }
}

void Shell::switch_language(std::string_view code) {
  // words_for returns entries of a static table, so the pointer stays valid; unknown codes give
  // English.
  words_ = &words_for(code);
  // On failure the menu already installed stays.
  (void)platform_.set_menu(mac_menu(*words_));
}

void Shell::pick_folder(std::string_view title, std::string (*script)(std::string_view)) {
  // When the picker gives no folder, nothing runs in the page.
  if (auto folder = platform_.pick_folder(title)) run_in_page(script(*folder));
}

void Shell::open_gallery(std::string_view address) {
  // Only the server's own galleries: the page cannot show any other address in a window.
  if (!services_.is_gallery_address || !services_.is_gallery_address(address)) return;
  // With a gallery already open, the same window loads the new address instead of opening a second
  // one.
  if (gallery_) {
    (void)gallery_->load(address);
    return;
  }
  platform::WindowSpec spec;
  spec.title = std::string(main_window_title) + " · " + std::string(words_->gallery);
  spec.size = gallery_window_size;
  spec.icon = services_.icon ? &*services_.icon : nullptr;
  // Full screen on another monitor when one exists; with none, an ordinary window.
  spec.full_screen_on = gallery_monitor(platform_.monitors().size(), main_->monitor());
  spec.on_close_request = [this] { on_gallery_close_request(); };
  auto window = platform_.open_window(std::move(spec));
  if (!window) return;
  platform::WebViewSpec view;
  view.address = std::string(address);
  // If the view cannot be added, the new window is discarded and gallery_ stays empty.
  if (!(*window)->add_web_view(std::move(view))) return;
  gallery_ = std::move(*window);
}

void Shell::on_gallery_close_request() {
  // The window is released before the page is told, so a page reacting to the script finds no
  // gallery open.
  gallery_.reset();
  run_in_page(gallery_closed_script());
}

void Shell::keep_page_items(std::string_view storage) {
  auto items = page_items(storage);
  // A text that cannot be read tells nothing of what the page holds: the kept file stays as it is.
  if (!items || *items == kept_) return;
  // A file that cannot be written costs only the next start the page's choices.
  if (write_page_items(page_storage_, *items)) kept_ = std::move(*items);
}

void Shell::run_in_page(const std::string& script) {
  // A script that cannot run changes nothing the page relies on.
  (void)main_->run_script(script);
}

Status open_window(platform::Platform& platform, Shell& shell, const std::string& page_address,
                   std::optional<std::string> bridge_origin) {
  // When the main window cannot be built, the loop never runs and that error is returned.
  if (auto opened = shell.open_main(page_address, std::move(bridge_origin)); !opened) return opened;
  platform.run(shell);
  return {};
}

Status start(platform::Platform& platform, Services services) {
  auto folder = data_folder(platform.user_data_folder());
  std::error_code ignored;
  // A folder that cannot be created is not fatal here; any failure shows up when the server opens
  // the library.
  std::filesystem::create_directories(folder, ignored);
  auto library = folder / "library.sqlite";

  auto started = services.start_server(library);
  // On server failure the page is the failure page built from that error, so the window still
  // opens and shows why.
  std::string page = started ? *started : error_page(started.error());
  // The failure page gets no bridge: nothing there may talk to the shell.
  std::optional<std::string> bridge = started ? origin_of(*started) : std::nullopt;

  // The UI log path comes from the library path, and page storage lies beside it.
  Shell shell(platform, vireta_core::ui_log_path(library), std::move(services));
  return open_window(platform, shell, page, std::move(bridge));
}

}  // namespace vireta_app
