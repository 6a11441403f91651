// The platform layer on GTK 3 and WebKitGTK 4.1.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "origin.h"
#include "platform.h"

namespace platform {
namespace {

// The page's scripts reach this handler as window.webkit.messageHandlers.vireta, and its messages
// arrive on the "script-message-received::vireta" signal; all three places must use the same name.
constexpr const char* bridge_handler = "vireta";
// The name storage_watch_script posts to, matched by the "script-message-received::viretaStorage"
// signal in add_web_view.
constexpr const char* storage_handler = "viretaStorage";
// The only data asked of an outside drag; a drag that does not offer it is left to the web view.
constexpr const char* uri_list_target = "text/uri-list";

// Defines the page's one way to the shell, `window.ipc.postMessage(text)`, before any of the
// page's own scripts run, so the page can neither replace nor wrap it.
constexpr const char* bridge_script = R"js((() => {
  const handler = window.webkit.messageHandlers.vireta;
  const post = handler.postMessage.bind(handler);
  const ipc = Object.freeze({ postMessage: (message) => { post(String(message)); } });
  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false, enumerable: false });
})();)js";

// Tells the shell each change the page makes to its origin's local storage, with all the items
// then. Pages write through setItem, removeItem and clear; the storage event would not do, as it
// reaches only the other pages of the origin.
constexpr const char* storage_watch_script = R"js((() => {
  const handler = window.webkit.messageHandlers.viretaStorage;
  const post = handler.postMessage.bind(handler);
  let local = null;
  try {
    local = window.localStorage;
  } catch {
    return;
  }
  const items = () => {
    const all = {};
    for (let i = 0; i < local.length; i += 1) {
      const key = local.key(i);
      all[key] = local.getItem(key);
    }
    return JSON.stringify(all);
  };
  for (const name of ['setItem', 'removeItem', 'clear']) {
    const change = Storage.prototype[name];
    Storage.prototype[name] = function (...args) {
      const result = change.apply(this, args);
      if (this === local) post(items());
      return result;
    };
  }
})();)js";

// Every failure of this layer is a plain message error.
error::Error platform_error(std::string text) { return error::Error::message(std::move(text)); }

// A drag context held while a drag is followed, so a later drag cannot be taken for it.
class DragRef {
 public:
  // Holds nothing until reset is given a context.
  DragRef() = default;
  ~DragRef() { reset(); }
  DragRef(const DragRef&) = delete;
  DragRef& operator=(const DragRef&) = delete;

  // Takes a reference on the new context before dropping the old one, so reset(c) with the c
  // already held never frees c in between; reset() with no argument lets go of the drag.
  void reset(GdkDragContext* context = nullptr) {
    if (context != nullptr) g_object_ref(context);
    if (context_ != nullptr) g_object_unref(context_);
    context_ = context;
  }
  // An empty holder matches no context, not even a null one.
  bool is(GdkDragContext* context) const { return context_ != nullptr && context_ == context; }

 private:
  // An owned reference, or null.
  GdkDragContext* context_ = nullptr;
};

// The language tags for the web view, from GLib's list of the user's locale names, in that list's
// order.
std::vector<std::string> preferred_languages() {
  // "de_CH.UTF-8" -> "de-CH"; without this the web view's language is "C".
  std::vector<std::string> tags;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string tag(*name);
    // Cuts the codeset and the modifier: "sr_RS@latin" gives "sr_RS"; a name with neither stays
    // whole.
    tag = tag.substr(0, tag.find_first_of(".@"));
    // "C" and "POSIX" name no language, and a name that starts with '.' or '@' leaves nothing.
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    // Several locale names can give the same tag, such as "de_CH.UTF-8" and "de_CH"; it is kept
    // once, at its first place.
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

// The local paths of a uri-list selection; a URI that g_filename_from_uri cannot turn into a path
// is skipped, so the list can be shorter than what was dragged, or empty.
std::vector<std::string> file_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  // A negative length means the source delivered no data.
  if (selection == nullptr || gtk_selection_data_get_length(selection) < 0) return paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    // g_filename_from_uri returns a new string, which is copied and then freed.
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  // Frees the array together with each of its strings.
  g_strfreev(uris);
  return paths;
}

// Whether the drag's source lists text/uri-list among its targets.
bool offers_uri_list(GdkDragContext* context) {
  GdkAtom wanted = gdk_atom_intern_static_string(uri_list_target);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
  }
  return false;
}

// A new pixbuf that the caller unrefs, or null when the sizes disagree with the bytes: a 2×3 icon
// needs exactly 24 bytes of rgba.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's vector staying
  // alive.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf holds its own reference on the bytes.
  g_bytes_unref(bytes);
  return pixbuf;
}

// This desktop's usual key for a standard item; none for the items that have no key here.
struct Shortcut {
  guint key = 0;
  GdkModifierType modifiers{};
};

// Used both for the menu's accelerators and by is_page_edit_key, so the keys the window routes to
// the page are the same keys the menu shows.
std::optional<Shortcut> shortcut_for(Action action) {
  constexpr auto ctrl = GDK_CONTROL_MASK;
  switch (action) {
    case Action::Quit: return Shortcut{GDK_KEY_q, ctrl};
    case Action::Minimize: return Shortcut{GDK_KEY_m, ctrl};
    case Action::FullScreen: return Shortcut{GDK_KEY_F11, GdkModifierType(0)};
    case Action::Undo: return Shortcut{GDK_KEY_z, ctrl};
    case Action::Redo: return Shortcut{GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
    case Action::Cut: return Shortcut{GDK_KEY_x, ctrl};
    case Action::Copy: return Shortcut{GDK_KEY_c, ctrl};
    case Action::Paste: return Shortcut{GDK_KEY_v, ctrl};
    case Action::SelectAll: return Shortcut{GDK_KEY_a, ctrl};
    case Action::About:
    case Action::Hide:
    case Action::HideOthers:
    case Action::ShowAll: return std::nullopt;
  }
  // Reached only with a value outside Action's enumerators.
  return std::nullopt;
}

// The items that edit the page.
constexpr std::array page_edits = {Action::Undo, Action::Redo,  Action::Cut,
                                   Action::Copy, Action::Paste, Action::SelectAll};

// Whether the key press is one of the page edits' shortcuts, with exactly their modifiers.
bool is_page_edit_key(const GdkEventKey* event) {
  // Drops modifiers that are not part of accelerators, such as Num Lock, so Ctrl+C with Num Lock
  // on still matches Copy.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  // Shift turns the keyval upper case: Ctrl+Shift+Z arrives as 'Z' with Shift set, is lowered to
  // 'z', and matches Redo, while Ctrl+Z matches Undo.
  const guint key = gdk_keyval_to_lower(event->keyval);
  return std::any_of(page_edits.begin(), page_edits.end(), [&](Action action) {
    auto shortcut = shortcut_for(action);
    return shortcut && shortcut->key == key && shortcut->modifiers == modifiers;
  });
}

// A menu bar and the keys of its items.
struct MenuBarWidgets {
  // Null when no menu has been set; the window then shows none.
  GtkWidget* bar = nullptr;
  GtkAccelGroup* keys = nullptr;  // a reference handed to the window that shows the bar
};

class GtkPlatform;

// One GTK top-level window holding a vertical box: the menu bar at its top when this window holds
// the menu, and at most one web view filling the rest.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkPlatform& platform, WindowSpec spec);
  ~GtkWindowImpl() override;
  GtkWindowImpl(const GtkWindowImpl&) = delete;
  GtkWindowImpl& operator=(const GtkWindowImpl&) = delete;

  Status add_web_view(WebViewSpec spec) override;
  Status load(std::string_view address) override;
  Status run_script(std::string_view script) override;
  std::optional<std::size_t> monitor() const override;
  void set_full_screen(bool on) override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  bool full_screen() const { return full_screen_; }
  // The application's menu bar at the top of this window with its keys, replacing the one shown.
  void show_menu(MenuBarWidgets menu);

 private:
  void remove_menu();

  // Each callback's self is the window the signal was connected with; the destructor disconnects
  // every handler whose data is this window.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_storage_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint info, guint time, gpointer self);
  static gboolean deliver_leave(gpointer self);

  // Whether a navigation to the address may go ahead in the view.
  bool may_show(std::string_view address) const;
  void add_bridge_script(const char* source, const std::string& host_pattern);
  // The string a message carries, but only while the view shows a page of the bridge origin.
  std::optional<std::string> text_from_own_page(WebKitJavascriptResult* result) const;
  void cancel_pending_leave();

  // The platform that opened the window; the destructor removes the window from it.
  GtkPlatform& platform_;
  // Our own reference, taken in the constructor and dropped after the window is destroyed.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  // Held here as well as by the window until the bar is gone: its items disconnect from it as they go.
  GtkAccelGroup* menu_keys_ = nullptr;
  // Owned by the box it is packed into; destroyed together with the window.
  WebKitWebView* view_ = nullptr;
  // Our reference from webkit_user_content_manager_new, dropped in the destructor.
  WebKitUserContentManager* content_ = nullptr;
  std::function<void()> on_close_request_;
  // The address last given to load; may_show measures each navigation against it.
  std::string address_;
  // Messages from the page count only while the view's address is in this origin.
  std::optional<std::string> bridge_origin_;
  std::function<void(std::string)> on_message_;
  std::function<bool(const DragEvent&)> on_drag_;
  std::function<void(std::string)> on_storage_;
  // Follows the window-state events, so it tells what the window manager actually did, not what
  // set_full_screen asked for.
  bool full_screen_ = false;

  // File drags: GTK tells of a drop as a leave followed at once by the drop, and gives the paths
  // only when asked for them; a leave is therefore delivered only when no drop follows it.
  DragRef asking_;    // paths asked for, to tell whether a new drag carries files
  DragRef ours_;      // a drag of files that the handler took
  DragRef theirs_;    // a drag left to the web view
  DragRef dropping_;  // paths asked for at the drop
  // Where the drag last was: the data signal's own position is not used, so DragEnter and DragDrop
  // take these.
  int last_x_ = 0;
  int last_y_ = 0;
  // The idle source of a held-back leave, or 0 when none is waiting.
  guint pending_leave_ = 0;
};

// The GTK implementation of Platform: a queue drained on the main loop, the windows it opened, and
// the one menu bar.
class GtkPlatform final : public Platform {
 public:
  std::optional<std::filesystem::path> user_data_folder() const override;
  void post(Message message) override;
  Status set_menu(const MenuBar& menu) override;
  std::vector<Monitor> monitors() const override;
  Result<std::unique_ptr<Window>> open_window(WindowSpec spec) override;
  std::optional<std::string> pick_folder(std::string_view title) override;
  void run(LoopHandler& handler) override;
  // _exit runs no atexit handlers and no destructors of static objects.
  void end() override { _exit(0); }

  void forget(GtkWindowImpl* window);
  MenuBarWidgets build_menu_bar();
  // The first icon with a width given to any window; the About dialog's logo.
  const Icon* icon() const { return icon_.width > 0 ? &icon_ : nullptr; }
  // Keeps only the first usable icon it is given.
  void remember_icon(const Icon* icon) {
    if (icon != nullptr && icon_.width == 0) icon_ = *icon;
  }

 private:
  static gboolean drain_queue(gpointer self);
  static void on_menu_item(GtkMenuItem* item, gpointer self);
  void drain();
  void act(Action action);
  GtkWindowImpl* menu_window() const;

  // Guards queue_ and wake_pending_ only, as post runs on any thread; the other fields are touched
  // on the main thread alone.
  std::mutex queue_mutex_;
  std::deque<Message> queue_;
  // True while an idle drain is already scheduled, so a burst of posts schedules only one.
  bool wake_pending_ = false;
  // Set only while run is running; before that, messages stay queued.
  LoopHandler* handler_ = nullptr;
  // True while drain hands out messages, so that a drain started from a nested loop returns at
  // once.
  bool draining_ = false;

  // Not owned; each window removes itself through forget in its destructor.
  std::vector<GtkWindowImpl*> windows_;
  // The last opened window that asked to hold the menu; the menu's actions and the folder picker
  // use it.
  GtkWindowImpl* menu_holder_ = nullptr;
  // None until set_menu; a window that holds the menu before then shows no bar.
  std::optional<MenuBar> menu_;
  Icon icon_;
};

// ---- windows

GtkWindowImpl::GtkWindowImpl(GtkPlatform& platform, WindowSpec spec)
    : platform_(platform), on_close_request_(std::move(spec.on_close_request)) {
  // A top-level window is owned by GTK; ref_sink adds a reference of ours on top of that.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  // The inner size, as WindowSpec gives it.
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.size.width, spec.size.height);
  if (spec.icon != nullptr) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*spec.icon)) {
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      // gtk_window_set_icon keeps its own reference.
      g_object_unref(pixbuf);
    }
    platform_.remember_icon(spec.icon);
  }
  // The box stacks the menu bar above the web view.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // Close requests go to the shell's callback instead of closing the window.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  // Only the menu's window has the menu's accelerators, so only it needs the edit-key routing.
  if (spec.holds_menu) {
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    // With no menu set yet, build_menu_bar gives empty widgets and show_menu shows no bar.
    show_menu(platform_.build_menu_bar());
  }

  if (spec.full_screen_on) {
    GdkDisplay* display = gdk_display_get_default();
    // Null for an index with no monitor, and then the window opens as usual.
    if (GdkMonitor* target = gdk_display_get_monitor(display, int(*spec.full_screen_on))) {
      GdkRectangle area;
      gdk_monitor_get_geometry(target, &area);
      // Placed on the monitor first, for window managers that put a full-screen window where it stands.
      gtk_window_move(GTK_WINDOW(window_), area.x, area.y);
      gtk_window_fullscreen_on_monitor(GTK_WINDOW(window_), gdk_screen_get_default(), int(*spec.full_screen_on));
    }
  }
  // The web view is added later and shown on its own in add_web_view.
  gtk_widget_show_all(window_);
}

// Cancelling the held-back leave first keeps deliver_leave from running on a freed window.
GtkWindowImpl::~GtkWindowImpl() {
  cancel_pending_leave();
  platform_.forget(this);
  if (content_ != nullptr) {
    // Disconnected before anything is destroyed, so no signal fired during teardown reaches this
    // object.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  // The view is not unreffed: it goes with the window that holds it.
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  // Before the window is destroyed, as remove_menu still uses window_.
  remove_menu();
  gtk_widget_destroy(window_);
  // Drops the reference taken by ref_sink in the constructor.
  g_object_unref(window_);
}

// Takes over menu.keys' reference; the old bar and its keys are removed first, even when the new
// menu is empty.
void GtkWindowImpl::show_menu(MenuBarWidgets menu) {
  remove_menu();
  menu_bar_ = menu.bar;
  menu_keys_ = menu.keys;
  if (menu_bar_ == nullptr) return;
  // Attaching the group makes the item keys work anywhere in the window.
  gtk_window_add_accel_group(GTK_WINDOW(window_), menu_keys_);
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  // A replacement bar goes first in the box, above the web view.
  gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
  // The bar's items are built hidden.
  gtk_widget_show_all(menu_bar_);
}

// The bar is destroyed before its key group is removed and released, as its items disconnect from
// the group as they go.
void GtkWindowImpl::remove_menu() {
  if (menu_bar_ == nullptr) return;
  gtk_widget_destroy(menu_bar_);
  gtk_window_remove_accel_group(GTK_WINDOW(window_), menu_keys_);
  g_object_unref(menu_keys_);
  menu_bar_ = nullptr;
  menu_keys_ = nullptr;
}

// Only one view per window; the callbacks are stored before any page can send a message.
Status GtkWindowImpl::add_web_view(WebViewSpec spec) {
  if (view_ != nullptr) return fail(platform_error("the window already holds a web view"));
  bridge_origin_ = std::move(spec.bridge_origin);
  on_message_ = std::move(spec.on_message);
  on_drag_ = std::move(spec.on_drag);
  on_storage_ = std::move(spec.on_storage);

  content_ = webkit_user_content_manager_new();
  if (bridge_origin_) {
    // The allow-list cannot name a port; the handlers and the start script check the whole origin.
    std::string host_pattern = *bridge_origin_;
    if (auto colon = host_pattern.rfind(':'); colon != std::string::npos && colon > host_pattern.find("://") + 2) {
      host_pattern.erase(colon);
    }
    host_pattern += "/*";
    // The bridge exists only when someone listens: without on_message no handler is registered and
    // no window.ipc is defined.
    if (on_message_) {
      g_signal_connect(content_, "script-message-received::vireta", G_CALLBACK(on_script_message), this);
      webkit_user_content_manager_register_script_message_handler(content_, bridge_handler);
      add_bridge_script(bridge_script, host_pattern);
    }
    // The start script is limited to the host; as the view cannot limit it to the port, it checks
    // the origin itself.
    if (!spec.start_script.empty()) add_bridge_script(spec.start_script.c_str(), host_pattern);
    // The storage watch gets its own handler, so storage changes never reach on_message.
    if (on_storage_) {
      g_signal_connect(content_, "script-message-received::viretaStorage", G_CALLBACK(on_storage_message), this);
      webkit_user_content_manager_register_script_message_handler(content_, storage_handler);
      add_bridge_script(storage_watch_script, host_pattern);
    }
  }

  WebKitSettings* settings = webkit_settings_new();
  // No developer extras, so no inspector.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  // Without on_drag no drag signal is connected, and the view handles every drag itself.
  if (on_drag_) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }
  // Packed at the end, expanding and filling, it takes all the space below the bar.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // Through load, so address_ names this address and may_show lets its navigation pass.
  return load(spec.address);
}

Status GtkWindowImpl::load(std::string_view address) {
  if (view_ == nullptr) return fail(platform_error("the window holds no web view"));
  // Set before loading, so the navigation decision for this very address passes by equality, even
  // for an address that has no origin.
  address_ = std::string(address);
  webkit_web_view_load_uri(view_, address_.c_str());
  return {};
}

Status GtkWindowImpl::run_script(std::string_view script) {
  if (view_ == nullptr) return fail(platform_error("the window holds no web view"));
  // No callback: the script's result and any error are dropped. The length is given, so the view
  // does not need the text to end in a NUL.
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return {};
}

// The monitor's index, found by matching pointers in the display's list, the same order monitors()
// returns.
std::optional<std::size_t> GtkWindowImpl::monitor() const {
  // Null until the window is realized.
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* current = gdk_display_get_monitor_at_window(display, surface);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == current) return std::size_t(i);
  }
  return std::nullopt;
}

// Only a request to the window manager; full_screen_ changes once its window-state event arrives.
void GtkWindowImpl::set_full_screen(bool on) {
  if (on) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}

// The exact address last loaded, or any address of that address's origin; when origin_of gives no
// origin, only the exact address passes.
bool GtkWindowImpl::may_show(std::string_view address) const {
  if (address == address_) return true;
  auto origin = vireta_app::origin_of(address_);
  return origin && vireta_app::in_origin(address, *origin);
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The handler may release this window: call a copy, and touch nothing of it afterwards.
  auto request = static_cast<GtkWindowImpl*>(self)->on_close_request_;
  if (request) request();
  // TRUE stops GTK's default handling, which would destroy the window; it stays until its owner
  // releases it.
  return TRUE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // FALSE lets other handlers of the event run.
  static_cast<GtkWindowImpl*>(self)->full_screen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // The window's keys act before its focused widget. An editing key goes to the page first, as
  // with no menu: the page's handlers see it and a field edits itself. WebKit sends a key the
  // page leaves once more and then lets it pass: only that one reaches the menu's item.
  if (!is_page_edit_key(event)) return FALSE;
  if (gtk_window_propagate_key_event(GTK_WINDOW(widget), event)) return TRUE;
  // Never a second time to the view, which would take it anew.
  gtk_window_activate_key(GTK_WINDOW(widget), event);
  return TRUE;
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without a URI is refused, like any address may_show does not allow.
      if (uri != nullptr && window->may_show(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      // TRUE: the decision has been made here.
      return TRUE;
    }
    // Pages open no new windows, whatever the link or script asks.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // What the view cannot show is not saved as a download either.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
  }
  // Other decision types get WebKit's own handling.
  return FALSE;
}

gboolean GtkWindowImpl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE keeps the default context menu from appearing.
  return TRUE;
}

// A message from a page outside the bridge origin is dropped without a word.
void GtkWindowImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if (auto text = window->text_from_own_page(result)) window->on_message_(std::move(*text));
}

void GtkWindowImpl::on_storage_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if (auto items = window->text_from_own_page(result)) window->on_storage_(std::move(*items));
}

void GtkWindowImpl::add_bridge_script(const char* source, const std::string& host_pattern) {
  // Before any of the page's scripts, in the top frame only.
  const gchar* allow[] = {host_pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The content manager keeps its own reference.
  webkit_user_script_unref(script);
}

std::optional<std::string> GtkWindowImpl::text_from_own_page(WebKitJavascriptResult* result) const {
  // Any page of the view could reach the handler objects: only the server's own pages count.
  const gchar* uri = webkit_web_view_get_uri(view_);
  // Checks the view's current address; the scripts are injected in the top frame only.
  if (uri == nullptr || !bridge_origin_ || !vireta_app::in_origin(uri, *bridge_origin_)) return std::nullopt;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings count; both scripts post text, the bridge through String(message) and the storage
  // watch through JSON.stringify.
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  // Taken as bytes with their size, so a text holding NUL characters arrives whole.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// A new outside drag that offers uri-list has its paths asked for on its first motion and is
// refused until the handler answers DragEnter; after that it is ours or theirs for its whole life.
gboolean GtkWindowImpl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                       gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  // Drags that start in the program itself (the page's own) are the web view's.
  if (gtk_drag_get_source_widget(context) != nullptr || window->theirs_.is(context)) return FALSE;
  window->last_x_ = x;
  window->last_y_ = y;
  if (window->ours_.is(context)) {
    window->cancel_pending_leave();
    bool handled = window->on_drag_(DragOver{x, y});
    // COPY when the handler takes the position, no action otherwise, so the source knows whether a
    // drop here is wanted.
    gdk_drag_status(context, handled ? GDK_ACTION_COPY : GdkDragAction(0), time);
    // TRUE keeps the web view from handling the motion too.
    return TRUE;
  }
  if (!offers_uri_list(context)) {
    // Remembered, so its later motions go straight to the view.
    window->theirs_.reset(context);
    return FALSE;
  }
  // Asked once per drag; later motions while the answer is pending are only refused.
  if (!window->asking_.is(context)) {
    window->asking_.reset(context);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(uri_list_target), time);
  }
  gdk_drag_status(context, GdkDragAction(0), time);
  return TRUE;
}

// A leave of a drag not yet decided, or left to the view, only forgets it; a leave of ours is held
// back to idle, where on_drag_drop cancels it when a drop follows.
void GtkWindowImpl::on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if (window->asking_.is(context)) window->asking_.reset();
  if (window->theirs_.is(context)) window->theirs_.reset();
  if (!window->ours_.is(context)) return;
  window->cancel_pending_leave();
  // Replaces any leave still waiting.
  window->pending_leave_ = g_idle_add(deliver_leave, window);
}

gboolean GtkWindowImpl::deliver_leave(gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  // Cleared first, so cancel_pending_leave will not remove a source that has already run.
  window->pending_leave_ = 0;
  window->ours_.reset();
  window->on_drag_(DragLeave{});
  return G_SOURCE_REMOVE;
}

void GtkWindowImpl::cancel_pending_leave() {
  if (pending_leave_ != 0) g_source_remove(pending_leave_);
  pending_leave_ = 0;
}

// Only a drag the handler took is dropped here; any other drop is the view's.
gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if (!window->ours_.is(context)) return FALSE;
  window->cancel_pending_leave();
  window->dropping_.reset(context);
  window->last_x_ = x;
  window->last_y_ = y;
  // The paths arrive in on_drag_data, where dropping_ marks them as the drop's.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(uri_list_target), time);
  return TRUE;
}

void GtkWindowImpl::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                 guint, guint time, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  if (window->dropping_.is(context)) {
    // Stops the view's own handler from receiving data this window asked for.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    window->dropping_.reset();
    window->ours_.reset();
    bool handled = window->on_drag_(DragDrop{file_paths(selection), window->last_x_, window->last_y_});
    // Success is the handler's answer; FALSE asks no deletion, as the files are copied, not moved.
    gtk_drag_finish(context, handled, FALSE, time);
    // GTK's leave before the drop was held back; a drop the handler did not take ends the drag.
    if (!handled) window->on_drag_(DragLeave{});
    return;
  }
  if (window->asking_.is(context)) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    window->asking_.reset();
    // The handler's answer decides whether the rest of this drag is ours or the view's.
    if (window->on_drag_(DragEnter{file_paths(selection), window->last_x_, window->last_y_})) {
      window->ours_.reset(context);
    } else {
      window->theirs_.reset(context);
    }
  }
}

// ---- the platform

std::optional<std::filesystem::path> GtkPlatform::user_data_folder() const {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
  if (data_home != nullptr && data_home[0] == '/') return std::filesystem::path(data_home);
  const char* home = std::getenv("HOME");
  // An empty HOME counts as none.
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

void GtkPlatform::post(Message message) {
  std::lock_guard lock(queue_mutex_);
  // Any thread may be here; the lock covers only the queue and the wake flag.
  queue_.push_back(std::move(message));
  if (!wake_pending_) {
    wake_pending_ = true;
    // One idle drain for a burst of posts; g_idle_add_full may be called from any thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr);
  }
}

gboolean GtkPlatform::drain_queue(gpointer self) {
  static_cast<GtkPlatform*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void GtkPlatform::drain() {
  {
    std::lock_guard lock(queue_mutex_);
    // Cleared first, so a post made while messages are handled schedules another drain.
    wake_pending_ = false;
  }
  // While a message is handled (a modal folder picker runs its own loop) the rest wait for it.
  if (handler_ == nullptr || draining_) return;
  draining_ = true;
  for (;;) {
    // Each message is taken out under the lock and handled without it, so the handler may post
    // more.
    Message next;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The loop runs until the queue is empty, so messages that waited behind a nested loop are
    // handled here once the handler returns.
    handler_->on_message(next);
  }
  draining_ = false;
}

void GtkPlatform::run(LoopHandler& handler) {
  handler_ = &handler;
  // Drains what was posted before run began.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr);
  gtk_main();
  // Messages posted after this stay queued.
  handler_ = nullptr;
}

// In the display's monitor order, the same indexes that monitor() and WindowSpec::full_screen_on
// use.
std::vector<Monitor> GtkPlatform::monitors() const {
  std::vector<Monitor> list;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    list.push_back({area.x, area.y, area.width, area.height});
  }
  return list;
}

Result<std::unique_ptr<Window>> GtkPlatform::open_window(WindowSpec spec) {
  // Read before spec is moved into the window.
  bool holds_menu = spec.holds_menu;
  auto window = std::make_unique<GtkWindowImpl>(*this, std::move(spec));
  windows_.push_back(window.get());
  // A later menu window takes the role; the earlier one keeps the bar it shows.
  if (holds_menu) menu_holder_ = window.get();
  return window;
}

void GtkPlatform::forget(GtkWindowImpl* window) {
  std::erase(windows_, window);
  // With no holder left, menu actions do nothing and the picker has no parent.
  if (menu_holder_ == window) menu_holder_ = nullptr;
}

std::optional<std::string> GtkPlatform::pick_folder(std::string_view title) {
  GtkWindowImpl* parent = menu_window();
  std::string owned_title(title);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(owned_title.c_str(), parent ? parent->gtk_window() : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Photos live under the home folder; GTK would otherwise open on its list of recent files.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  std::optional<std::string> folder;
  // gtk_dialog_run runs a nested loop; drain's guard keeps queued messages waiting until this
  // returns.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path, and then no folder is returned.
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = chosen;
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  return folder;
}

// ---- the menu bar

Status GtkPlatform::set_menu(const MenuBar& menu) {
  // Kept, so a menu window opened later builds its bar from it.
  menu_ = menu;
  // A fresh bar each time; a failure cannot occur here, so the result is always success.
  if (GtkWindowImpl* holder = menu_window()) holder->show_menu(build_menu_bar());
  return {};
}

GtkWindowImpl* GtkPlatform::menu_window() const { return menu_holder_; }

// New widgets each call; the window that shows them takes the key group's reference.
MenuBarWidgets GtkPlatform::build_menu_bar() {
  if (!menu_) return {};
  GtkWidget* bar = gtk_menu_bar_new();
  GtkAccelGroup* keys = gtk_accel_group_new();
  for (const Menu& menu : *menu_) {
    GtkWidget* title = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    for (const MenuItem& item : menu.items) {
      if (!item.action) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      // Stored plus one, so 0, which g_object_get_data gives for no data, means no action:
      // Action::About, value 0, is stored as 1.
      g_object_set_data(G_OBJECT(entry), "vireta-action", GINT_TO_POINTER(int(*item.action) + 1));
      // No desktop counterpart: kept in the menu, disabled.
      if (*item.action == Action::HideOthers || *item.action == Action::ShowAll) {
        gtk_widget_set_sensitive(entry, FALSE);
      } else {
        g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), this);
        if (auto shortcut = shortcut_for(*item.action)) {
          // GTK_ACCEL_VISIBLE shows the key beside the item's label.
          gtk_widget_add_accelerator(entry, "activate", keys, shortcut->key, shortcut->modifiers, GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  return {bar, keys};
}

void GtkPlatform::on_menu_item(GtkMenuItem* item, gpointer self) {
  int code = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vireta-action"));
  // An item without a stored action does nothing.
  if (code > 0) static_cast<GtkPlatform*>(self)->act(Action(code - 1));
}

void GtkPlatform::act(Action action) {
  // Every action works on the menu's window and its web view.
  GtkWindowImpl* main = menu_window();
  if (main == nullptr) return;
  WebKitWebView* view = main->web_view();
  // Editing commands act on the view's focused editable content; without a view they do nothing.
  auto edit = [view](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case Action::About: {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), "Vireta");
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), VIRETA_VERSION);
      if (const Icon* logo = icon()) {
        if (GdkPixbuf* pixbuf = pixbuf_of(*logo)) {
          gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), pixbuf);
          g_object_unref(pixbuf);
        }
      }
      gtk_window_set_transient_for(GTK_WINDOW(about), main->gtk_window());
      gtk_window_set_modal(GTK_WINDOW(about), TRUE);
      // Modal and blocking, run in a nested loop until the dialog closes.
      gtk_dialog_run(GTK_DIALOG(about));
      gtk_widget_destroy(about);
      break;
    }
    case Action::Hide:
      // Hide iconifies each window this platform has open.
      for (GtkWindowImpl* window : windows_) gtk_window_iconify(window->gtk_window());
      break;
    case Action::HideOthers:
    case Action::ShowAll: break;
    // Ends the process at once, without returning here.
    case Action::Quit: end(); break;
    case Action::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Action::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Action::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Action::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Action::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Action::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Action::Minimize: gtk_window_iconify(main->gtk_window()); break;
    // Toggles from the state the window manager last reported.
    case Action::FullScreen: main->set_full_screen(!main->full_screen()); break;
  }
}

}  // namespace

Result<std::unique_ptr<Platform>> start() {
  // gtk_init_check fails instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return fail(error::Error::message("no display to open windows on"));
  // GTK took the user's locale for typing and file names; numbers and the core's own short
  // English texts (the system's error texts among them) stay as in the C locale.
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_MESSAGES, "C");
  // Set on the default web context before any view exists, so every view gets them.
  auto languages = preferred_languages();
  if (!languages.empty()) {
    std::vector<const gchar*> list;
    // The pointers point into languages, which lives until after the call; the list ends with a
    // null.
    for (const auto& tag : languages) list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), list.data());
  }
  return std::make_unique<GtkPlatform>();
}

}  // namespace platform
