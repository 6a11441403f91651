// The shell on the real GTK + WebKitGTK platform, on a virtual display with a window manager
// (tests/desktop/with_display.sh): the page bridge and its origin, the view's navigation,
// a real file drop from another program, the folder picker, the menu words and the loop.
// Pages come from a small HTTP server of the test on 127.0.0.1.

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "desktop.h"
#include "platform.h"
#include "serve.h"
#include "shell.h"
#include "support/tempdir.h"
#include "vision.h"

namespace {

using namespace std::chrono_literals;
using platform::From;

// Serves the test's pages and records what the pages send back.
class PageServer {
 public:
  PageServer() {
    server_.Get(R"(/page/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      auto page = pages_.find(req.matches[1]);
      if (page == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(page->second, "text/html; charset=utf-8");
    });
    server_.Post(R"(/report/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      reports_.emplace_back(req.matches[1], req.body);
      res.set_content("{}", "application/json");
    });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      res.set_content("<!DOCTYPE html><p>elsewhere</p>", "text/html");
    });
    // One request per connection: the view's idle keep-alive connections would hold up stop().
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string other_origin() const { return "http://localhost:" + std::to_string(port_); }
  std::string add(const std::string& name, const std::string& html) {
    std::lock_guard lock(mutex_);
    pages_[name] = html;
    return origin() + "/page/" + name;
  }
  std::vector<std::pair<std::string, std::string>> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::optional<std::string> report(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& [n, body] : reports_) {
      if (n == name) return body;
    }
    return std::nullopt;
  }
  bool requested(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(requests_.begin(), requests_.end(), path) != requests_.end();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> reports_;
};

// The page's reports go back to the test server; `report(name, value)` is defined in every page.
std::string page_html(const std::string& body_script) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>"
         "function report(name, value) { return fetch('/report/' + name, {method: 'POST', body: String(value)}); }"
         "</script></head><body style=\"margin:0;height:100vh\"><script>" +
         body_script + "</script></body></html>";
}

class Recorder final : public platform::LoopHandler {
 public:
  void on_message(const platform::Message& message) override {
    messages.push_back(message);
    on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread;
  }
  std::vector<platform::Message> messages;
  std::thread::id main_thread = std::this_thread::get_id();
  bool on_main_thread = true;
};

// Runs the platform's loop until the condition holds or the time is up; answers the condition.
bool run_until(platform::Platform& platform, platform::LoopHandler& handler, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 20s) {
  struct Watch {
    const std::function<bool()>* done;
    std::chrono::steady_clock::time_point until;
  } watch{&done, std::chrono::steady_clock::now() + limit};
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        if ((*w->done)() || std::chrono::steady_clock::now() > w->until) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  platform.run(handler);
  return done();
}

void settle(platform::Platform& platform, platform::LoopHandler& handler, std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  run_until(
      platform, handler, [until] { return std::chrono::steady_clock::now() > until; }, time + 1s);
}

GtkWindow* toplevel_titled(std::string_view title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w != nullptr; w = w->next) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t != nullptr && title == t) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

template <class T>
void collect(GtkWidget* widget, GType type, std::vector<T*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) out.push_back(reinterpret_cast<T*>(widget));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) collect(GTK_WIDGET(c->data), type, out);
    g_list_free(children);
  }
}

// Where the widget's top-left corner is on the screen.
std::pair<int, int> screen_position(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  gint x = 0, y = 0, dx = 0, dy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &dx, &dy);
  return {x + dx, y + dy};
}

int mapped_toplevels() {
  int count = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      ++count;
    }
  }
  g_list_free(all);
  return count;
}

WebKitWebView* web_view_of(GtkWindow* window) {
  std::vector<WebKitWebView*> views;
  collect(GTK_WIDGET(window), WEBKIT_TYPE_WEB_VIEW, views);
  return views.empty() ? nullptr : views.front();
}

std::vector<std::string> menu_labels(GtkWidget* menu_shell) {
  std::vector<std::string> labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  for (GList* i = items; i != nullptr; i = i->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
      labels.emplace_back("---");
    } else {
      std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      if (!gtk_widget_get_sensitive(GTK_WIDGET(i->data))) label += " (off)";
      labels.push_back(label);
    }
  }
  g_list_free(items);
  return labels;
}

// Each item of the bar's menus with the key its label shows beside it: "Quit Vireta: Ctrl+Q", or the
// label alone for an item with none.
std::vector<std::string> menu_shortcuts(GtkWidget* menu_bar) {
  std::vector<std::string> shown;
  GList* titles = gtk_container_get_children(GTK_CONTAINER(menu_bar));
  for (GList* t = titles; t != nullptr; t = t->next) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
      auto* item = GTK_WIDGET(i->data);
      std::string entry = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      // The label shows the keys of its item's own accelerators.
      auto* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item)));
      if (gtk_accel_label_get_accel_widget(label) != item) entry += " (label shows no keys)";
      GList* closures = gtk_widget_list_accel_closures(item);
      for (GList* c = closures; c != nullptr; c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key =
            group == nullptr
                ? nullptr
                : gtk_accel_group_find(
                      group, [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; },
                      closure);
        if (key == nullptr || (key->accel_flags & GTK_ACCEL_VISIBLE) == 0) continue;
        gchar* keys = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
        entry += std::string(": ") + keys;
        g_free(keys);
      }
      g_list_free(closures);
      shown.push_back(entry);
    }
    g_list_free(items);
  }
  g_list_free(titles);
  return shown;
}

// The item of the window's menu bar that has that label; none while the bar shows no such item.
GtkMenuItem* menu_item(GtkWindow* window, std::string_view label) {
  std::vector<GtkMenuBar*> bars;
  collect(GTK_WIDGET(window), GTK_TYPE_MENU_BAR, bars);
  GtkMenuItem* found = nullptr;
  for (GtkMenuBar* bar : bars) {
    GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* t = titles; t != nullptr; t = t->next) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
      for (GList* i = items; i != nullptr; i = i->next) {
        const gchar* shown =
            GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        if (shown != nullptr && label == shown) found = GTK_MENU_ITEM(i->data);
      }
      g_list_free(items);
    }
    g_list_free(titles);
  }
  return found;
}

// Runs an X command line (xdotool) beside the loop, without a shell, for a minute at most: a
// command waiting for a window manager that never acts (xdotool's --sync) must not hold the test.
class Beside {
 public:
  explicit Beside(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "--kill-after=5", "60"});
    thread_ = std::thread([argv = std::move(argv)] {
      std::vector<gchar*> args;
      for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
      args.push_back(nullptr);
      g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
    });
  }
  ~Beside() { thread_.join(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  std::thread thread_;
};

// Runs xdotool with the actions given, to its end.
void xdotool(std::vector<std::string> actions) {
  actions.insert(actions.begin(), "xdotool");
  const Beside acting(std::move(actions));
}

// Shell text that waits (30 s at most) for the window with exactly that title and sets $w to it.
// A search that meets a window going away fails, so it is tried again.
std::string find_window(const std::string& title) {
  return "w=; for i in $(seq 150); do w=$(xdotool search --name '^" + title +
         "$' 2>/dev/null | head -n 1); [ -n \"$w\" ] && break; sleep 0.2; done; ";
}

class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    if (shared_platform() == nullptr) GTEST_FAIL() << "no display: run under tests/desktop/with_display.sh";
  }
  platform::Platform& platform() { return *shared_platform(); }

  PageServer server;

 private:
  // One toolkit per process, kept to its end as the program keeps it.
  static platform::Platform* shared_platform() {
    static platform::Platform* platform = [] {
      auto started = platform::start();
      return started ? std::move(*started).release() : nullptr;
    }();
    return platform;
  }
};

std::unique_ptr<platform::Window> open_page(platform::Platform& platform, const std::string& address,
                                            std::optional<std::string> bridge_origin) {
  platform::WindowSpec spec;
  spec.title = "page under test";
  spec.size = {640, 480};
  auto window = platform.open_window(std::move(spec));
  EXPECT_TRUE(window);
  platform::WebViewSpec view;
  view.address = address;
  view.bridge_origin = std::move(bridge_origin);
  view.on_message = [&platform](std::string text) { platform.post({From::Page, std::move(text)}); };
  EXPECT_TRUE((*window)->add_web_view(std::move(view)));
  return std::move(*window);
}

TEST_F(Desktop, OtherThreadsWakeTheLoopWithTextsInOrder) {
  Recorder recorder;
  std::thread sender([this] {
    for (int i = 0; i < 200; ++i) platform().post({From::Shell, std::to_string(i)});
  });
  EXPECT_TRUE(run_until(platform(), recorder, [&] { return recorder.messages.size() == 200; }));
  sender.join();
  ASSERT_EQ(recorder.messages.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(recorder.messages[i].text, std::to_string(i));
  EXPECT_TRUE(recorder.on_main_thread);
}

TEST_F(Desktop, TheBridgeIsALockedIpcForTheServersOwnOrigin) {
  auto address = server.add("bridge", page_html(R"(
    window.ipc.postMessage('log:one');
    try { window.ipc = {postMessage() {}}; } catch (e) {}
    try { delete window.ipc; } catch (e) {}
    try { window.ipc.postMessage = () => {}; } catch (e) {}
    window.ipc.postMessage('log:two "é"');
    window.ipc.postMessage(42);
    report('done', typeof window.ipc);
  )"));
  Recorder recorder;
  auto window = open_page(platform(), address, server.origin());
  ASSERT_TRUE(run_until(platform(), recorder, [&] { return server.report("done") && recorder.messages.size() >= 3; }));
  settle(platform(), recorder, 200ms);
  ASSERT_EQ(recorder.messages.size(), 3u);
  EXPECT_EQ(recorder.messages[0].text, "log:one");
  EXPECT_EQ(recorder.messages[1].text, "log:two \"é\"");
  EXPECT_EQ(recorder.messages[2].text, "42");
  for (const auto& m : recorder.messages) EXPECT_EQ(m.from, From::Page);
}

TEST_F(Desktop, PagesOfAnotherOriginHaveNoBridge) {
  server.add("foreign", page_html(R"(
    report('ipc', typeof window.ipc).then(() => {
      try { window.webkit.messageHandlers.vireta.postMessage('log:forged'); } catch (e) {}
      setTimeout(() => report('done', 1), 300);
    });
  )"));
  Recorder recorder;
  // The view was given the other origin's address, so it shows it; the bridge is the server's only.
  auto window = open_page(platform(), server.other_origin() + "/page/foreign", server.origin());
  ASSERT_TRUE(run_until(platform(), recorder, [&] { return server.report("done").has_value(); }));
  settle(platform(), recorder, 200ms);
  EXPECT_EQ(server.report("ipc"), "undefined");
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Desktop, TheViewStaysOnItsOriginAndOpensNoWindows) {
  auto port = server.origin().substr(server.origin().rfind(':') + 1);
  auto address = server.add("navigate", page_html(R"(
    const other = 'http://localhost:)" + port + R"(';
    const frame = document.createElement('iframe');
    frame.src = other + '/framed';
    document.body.appendChild(frame);
    window.open(other + '/popup');
    window.open('/popup-same');
    setTimeout(() => { location.href = other + '/elsewhere'; }, 100);
    setTimeout(() => report('still-here', location.href), 1200);
  )"));
  Recorder recorder;
  auto window = open_page(platform(), address, server.origin());
  ASSERT_TRUE(run_until(platform(), recorder, [&] { return server.report("still-here").has_value(); }));
  EXPECT_EQ(server.report("still-here"), address);
  for (const char* path : {"/elsewhere", "/popup", "/popup-same", "/framed"}) {
    EXPECT_FALSE(server.requested(path)) << path;
  }
  EXPECT_EQ(mapped_toplevels(), 1);
}

TEST_F(Desktop, InspectorAndContextMenuAreOff) {
  auto address = server.add("plain", page_html("report('loaded', 1);"));
  Recorder recorder;
  auto window = open_page(platform(), address, server.origin());
  ASSERT_TRUE(run_until(platform(), recorder, [&] { return server.report("loaded").has_value(); }));
  GtkWindow* gtk = toplevel_titled("page under test");
  ASSERT_NE(gtk, nullptr);
  WebKitWebView* view = web_view_of(gtk);
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));

  gtk_window_present(gtk);
  settle(platform(), recorder, 300ms);
  auto [x, y] = screen_position(GTK_WIDGET(view));
  {
    Beside click({"xdotool", "mousemove", std::to_string(x + 100), std::to_string(y + 100), "click", "3"});
    settle(platform(), recorder, 800ms);
  }
  settle(platform(), recorder, 500ms);
  std::vector<GtkMenu*> menus;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    if (gtk_widget_get_mapped(GTK_WIDGET(w->data))) collect(GTK_WIDGET(w->data), GTK_TYPE_MENU, menus);
  }
  g_list_free(all);
  EXPECT_TRUE(menus.empty());
}

// The shell on the real platform, with the test's page in place of the server's.
class ShellOnDesktop : public Desktop {
 protected:
  void open_shell(const std::string& script) {
    auto address = server.add("shell", page_html(R"(
      window.viretaDragging = (on) => report('dragging', on);
      window.overs = 0;
      window.viretaDragOver = (x, y) => report('over', ++window.overs + ' ' + x + ',' + y);
      window.viretaDropped = (paths, x, y) => report('dropped', JSON.stringify({paths, x, y}));
      window.viretaSetFolder = (path) => report('folder', path);
      window.viretaGalleryClosed = () => report('gallery-closed', 1);
    )" + script));
    vireta_app::Services services;
    services.is_gallery_address = [this](std::string_view address) { return address == gallery_address; };
    services.icon = vireta_app::window_icon(
        {reinterpret_cast<const std::uint8_t*>(desktop::icon_png.data()), desktop::icon_png.size()});
    shell = std::make_unique<vireta_app::Shell>(platform(), dir / "ui.log", std::move(services));
    ASSERT_TRUE(shell->open_main(address, server.origin()));
    main = toplevel_titled("Vireta");
    ASSERT_NE(main, nullptr);
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return run_until(platform(), *shell, done, limit);
  }

  testsupport::TempDir dir;
  std::string gallery_address;
  std::unique_ptr<vireta_app::Shell> shell;
  GtkWindow* main = nullptr;
};

TEST_F(ShellOnDesktop, MainWindowHasItsTitleSizeIconAndEnglishMenu) {
  open_shell("report('loaded', 1);");
  ASSERT_TRUE(wait_for([&] { return server.report("loaded").has_value(); }));
  EXPECT_NE(gtk_window_get_icon(main), nullptr);
  WebKitWebView* view = web_view_of(main);
  ASSERT_NE(view, nullptr);
  GtkAllocation box;
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(main)), &box);
  EXPECT_EQ(box.width, 1120);
  EXPECT_EQ(box.height, 780);

  std::vector<GtkMenuBar*> bars;
  collect(GTK_WIDGET(main), GTK_TYPE_MENU_BAR, bars);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(menu_labels(GTK_WIDGET(bars[0])), (std::vector<std::string>{"Vireta", "Edit", "Window"}));
}

TEST_F(ShellOnDesktop, TheStandardItemsShowTheirKeysInEveryLanguage) {
  open_shell("report('loaded', 1);");
  ASSERT_TRUE(wait_for([&] { return server.report("loaded").has_value(); }));
  auto shortcuts = [&] {
    std::vector<GtkMenuBar*> bars;
    collect(GTK_WIDGET(main), GTK_TYPE_MENU_BAR, bars);
    return bars.size() == 1 ? menu_shortcuts(GTK_WIDGET(bars[0])) : std::vector<std::string>{};
  };
  EXPECT_EQ(shortcuts(), (std::vector<std::string>{"About Vireta", "Hide Vireta", "Hide Others", "Show All",
                                                   "Quit Vireta: Ctrl+Q", "Undo: Ctrl+Z", "Redo: Shift+Ctrl+Z",
                                                   "Cut: Ctrl+X", "Copy: Ctrl+C", "Paste: Ctrl+V", "Select All: Ctrl+A",
                                                   "Minimize: Ctrl+M", "Enter Full Screen: F11"}));
  shell->on_message({From::Page, "lang:de"});
  EXPECT_EQ(shortcuts(),
            (std::vector<std::string>{"Über Vireta", "Vireta ausblenden", "Andere ausblenden", "Alle einblenden",
                                      "Vireta beenden: Ctrl+Q", "Widerrufen: Ctrl+Z", "Wiederholen: Shift+Ctrl+Z",
                                      "Ausschneiden: Ctrl+X", "Kopieren: Ctrl+C", "Einsetzen: Ctrl+V",
                                      "Alles auswählen: Ctrl+A", "Im Dock ablegen: Ctrl+M", "Vollbildmodus: F11"}));
}

// The window's own keys act in the real window, whatever the page does with them.
TEST_F(ShellOnDesktop, F11TurnsFullScreenOnAndOffAndCtrlMMinimizes) {
  open_shell(R"(
    document.addEventListener('keydown', (event) => event.preventDefault());
    report('loaded', 1);
  )");
  ASSERT_TRUE(wait_for([&] { return server.report("loaded").has_value(); }));
  auto state = [&] {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main));
    return surface == nullptr ? GdkWindowState(0) : gdk_window_get_state(surface);
  };
  auto press = [&](const std::string& keys, GdkWindowState flag, bool on) {
    Beside key({"sh", "-c", find_window("Vireta") + "xdotool windowactivate --sync \"$w\" sleep 0.3 key " + keys});
    EXPECT_TRUE(wait_for([&] { return ((state() & flag) != 0) == on; })) << keys;
  };
  press("F11", GDK_WINDOW_STATE_FULLSCREEN, true);
  press("F11", GDK_WINDOW_STATE_FULLSCREEN, false);
  press("ctrl+m", GDK_WINDOW_STATE_ICONIFIED, true);
}

TEST_F(ShellOnDesktop, FullScreenOnAndOff) {
  open_shell("window.ipc.postMessage('fullscreen-on'); report('sent', 1);");
  auto full_screen = [&] {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main));
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  };
  EXPECT_TRUE(wait_for(full_screen));
  shell->on_message({From::Page, "fullscreen-off"});
  EXPECT_TRUE(wait_for([&] { return !full_screen(); }));
}

TEST_F(ShellOnDesktop, TheUsersCloseOfTheGalleryWindowTellsThePage) {
  gallery_address = server.add("gallery", page_html("report('gallery-shown', 1);"));
  open_shell("window.ipc.postMessage('lang:it'); window.ipc.postMessage('gallery-window:" + gallery_address + "');");
  ASSERT_TRUE(wait_for([&] { return server.report("gallery-shown").has_value(); }));
  GtkWindow* gallery = toplevel_titled("Vireta · Galleria");
  ASSERT_NE(gallery, nullptr);
  // One monitor, which holds the main window: an ordinary window.
  GtkAllocation box;
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(gallery)), &box);
  EXPECT_EQ(box.width, 1100);
  EXPECT_EQ(box.height, 760);
  {
    Beside close({"wmctrl", "-F", "-c", "Vireta · Galleria"});
    EXPECT_TRUE(wait_for([&] { return server.report("gallery-closed").has_value(); }));
  }
  EXPECT_EQ(shell->gallery_window(), nullptr);
  EXPECT_EQ(toplevel_titled("Vireta · Galleria"), nullptr);
  EXPECT_NE(toplevel_titled("Vireta"), nullptr);
}

TEST_F(ShellOnDesktop, LangMessageRebuildsTheMenuWords) {
  open_shell("window.ipc.postMessage('lang:de'); report('sent', 1);");
  ASSERT_TRUE(wait_for([&] { return server.report("sent").has_value(); }));
  settle(platform(), *shell, 300ms);
  std::vector<GtkMenuBar*> bars;
  collect(GTK_WIDGET(main), GTK_TYPE_MENU_BAR, bars);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(menu_labels(GTK_WIDGET(bars[0])), (std::vector<std::string>{"Vireta", "Bearbeiten", "Fenster"}));
  std::vector<std::vector<std::string>> submenus;
  GList* items = gtk_container_get_children(GTK_CONTAINER(bars[0]));
  for (GList* i = items; i != nullptr; i = i->next) {
    submenus.push_back(menu_labels(gtk_menu_item_get_submenu(GTK_MENU_ITEM(i->data))));
  }
  g_list_free(items);
  ASSERT_EQ(submenus.size(), 3u);
  EXPECT_EQ(submenus[0], (std::vector<std::string>{"Über Vireta", "---", "Vireta ausblenden", "Andere ausblenden (off)",
                                                   "Alle einblenden (off)", "---", "Vireta beenden"}));
  EXPECT_EQ(submenus[1], (std::vector<std::string>{"Widerrufen", "Wiederholen", "---", "Ausschneiden", "Kopieren",
                                                   "Einsetzen", "Alles auswählen"}));
  EXPECT_EQ(submenus[2], (std::vector<std::string>{"Im Dock ablegen", "Vollbildmodus"}));
}

// The page's language replaces the menu bar with its keys, at the start and at each change. The
// run fails on any GLib or GTK warning or critical (main): the window comes and goes cleanly with
// the third bar, whose items act.
TEST_F(ShellOnDesktop, TheMenuReplacedAtEachLanguageActsAndGoesWithTheWindowCleanly) {
  open_shell("window.ipc.postMessage('lang:de'); window.ipc.postMessage('lang:fr');");
  const vireta_app::Words& french = vireta_app::words_for("fr");
  ASSERT_TRUE(wait_for([&] { return menu_item(main, french.fullscreen) != nullptr; }));
  auto state = [&] {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main));
    return surface == nullptr ? GdkWindowState(0) : gdk_window_get_state(surface);
  };
  auto choose = [&](std::string_view label, GdkWindowState flag, bool on) {
    gtk_menu_item_activate(menu_item(main, label));
    EXPECT_TRUE(wait_for([&] { return ((state() & flag) != 0) == on; })) << label;
  };
  choose(french.fullscreen, GDK_WINDOW_STATE_FULLSCREEN, true);
  choose(french.fullscreen, GDK_WINDOW_STATE_FULLSCREEN, false);
  choose(french.minimize, GDK_WINDOW_STATE_ICONIFIED, true);
  shell.reset();
  EXPECT_EQ(toplevel_titled("Vireta"), nullptr);
}

nlohmann::json json_of(const std::optional<std::string>& text) {
  return nlohmann::json::parse(text.value_or(""), nullptr, false);
}

// The Edit menu's keys reach the page first, as they would with no menu: the page sees them and
// the field's own editing answers them.
TEST_F(ShellOnDesktop, TheEditKeysActOnTheFocusedFieldAsWithoutTheMenu) {
  open_shell(R"(
    const field = document.createElement('input');
    document.body.appendChild(field);
    const seen = [];
    field.addEventListener('keydown', (event) => {
      if (event.ctrlKey && event.key.length === 1) {
        seen.push((event.shiftKey ? 'shift+' : '') + 'ctrl+' + event.key.toLowerCase());
      }
    });
    field.addEventListener('input', () => seen.push(field.value));
    window.reportSeen = () => report('seen', JSON.stringify(seen));
    field.focus();
    report('loaded', 1);
  )");
  ASSERT_TRUE(wait_for([&] { return server.report("loaded").has_value(); }));
  auto done = dir / "keys-done";
  {
    Beside keys({"sh", "-c",
                 find_window("Vireta") +
                     "xdotool windowactivate --sync \"$w\" sleep 0.5 type --delay 40 'bib 42' && "
                     "xdotool sleep 0.3 key ctrl+a sleep 0.3 key ctrl+x sleep 0.3 key ctrl+v sleep 0.3 key ctrl+v "
                     "sleep 0.3 key ctrl+z sleep 0.3 key ctrl+shift+z sleep 0.5; touch \"$0\"",
                 done.string()});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(done); }, 60s));
  }
  (void)shell->main_window()->run_script("window.reportSeen();");
  ASSERT_TRUE(wait_for([&] { return server.report("seen").has_value(); }));
  auto seen = json_of(server.report("seen"));
  ASSERT_TRUE(seen.is_array());
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[5], "bib 42") << seen;
  EXPECT_EQ(nlohmann::json(std::vector(seen.begin() + 6, seen.end())),
            (nlohmann::json{"ctrl+a", "ctrl+x", "", "ctrl+v", "bib 42", "ctrl+v", "bib 42bib 42", "ctrl+z", "bib 42",
                            "shift+ctrl+z", "bib 42bib 42"}))
      << seen;
}

// A port used before left items of its own in the origin's storage; the page's items kept by the
// earlier run replace them in the first page, and what the page changes is kept for the next run.
TEST_F(ShellOnDesktop, TheKeptItemsComeBackInTheFirstPageAndTheChangesAreKept) {
  {
    auto stale = open_page(platform(), server.add("stale", page_html(R"(
      localStorage.setItem('vireta.lang', 'fr');
      localStorage.setItem('vireta.stale', 'x');
      localStorage.setItem('other', 'y');
      report('stale', 1);
    )")),
                           std::nullopt);
    Recorder recorder;
    ASSERT_TRUE(run_until(platform(), recorder, [&] { return server.report("stale").has_value(); }));
  }
  const std::string note = "</script>\"'\\ \u2028 é ${x}";
  std::ofstream(dir / "page-storage.json")
      << nlohmann::json{{"vireta.lang", "de"}, {"vireta.note", note}, {"vireta.count", 3}, {"other", "z"}}.dump();

  open_shell(R"(
    const items = () => JSON.stringify(Object.fromEntries(
        Object.keys(localStorage).sort().map((key) => [key, localStorage.getItem(key)])));
    if (performance.getEntriesByType('navigation')[0].type !== 'reload') {
      report('first', items()).then(() => {
        localStorage.setItem('vireta.lang', 'nl');
        localStorage.setItem('vireta.event', 'e2');
        localStorage.setItem('unrelated', 'u');
        location.reload();
      });
    } else {
      report('reloaded', items());
    }
  )");
  ASSERT_TRUE(wait_for([&] { return server.report("reloaded").has_value(); }));
  EXPECT_EQ(json_of(server.report("first")),
            (nlohmann::json{{"other", "y"}, {"vireta.lang", "de"}, {"vireta.note", note}}));
  // A reload keeps what the page stored.
  EXPECT_EQ(
      json_of(server.report("reloaded")),
      (nlohmann::json{
          {"other", "y"}, {"unrelated", "u"}, {"vireta.event", "e2"}, {"vireta.lang", "nl"}, {"vireta.note", note}}));
  vireta_app::PageItems kept{{"vireta.event", "e2"}, {"vireta.lang", "nl"}, {"vireta.note", note}};
  EXPECT_TRUE(wait_for([&] { return vireta_app::read_page_items(dir / "page-storage.json") == kept; }));
}

// An item the page refuses, past its storage's limit, stops none of the items after it, and its
// older value does not stay; the next change the page makes keeps them.
TEST_F(ShellOnDesktop, AnItemThePageRefusesStopsNoneOfTheOthers) {
  {
    // The origin's other items fill its storage (5 MB) nearly up.
    auto full = open_page(platform(), server.add("full", page_html(R"(
      localStorage.setItem('filler', 'f'.repeat(4800000));
      localStorage.setItem('vireta.big', 'old');
      report('full', 1);
    )")),
                          std::nullopt);
    Recorder recorder;
    ASSERT_TRUE(run_until(platform(), recorder, [&] { return server.report("full").has_value(); }));
  }
  std::ofstream(dir / "page-storage.json")
      << nlohmann::json{{"vireta.big", std::string(500000, 'b')}, {"vireta.lang", "de"}}.dump();

  open_shell(R"(
    report('first', JSON.stringify({big: localStorage.getItem('vireta.big'), lang: localStorage.getItem('vireta.lang')}))
        .then(() => localStorage.removeItem('filler'));
  )");
  ASSERT_TRUE(wait_for([&] { return server.report("first").has_value(); }));
  EXPECT_EQ(json_of(server.report("first")), (nlohmann::json{{"big", nullptr}, {"lang", "de"}}));
  vireta_app::PageItems kept{{"vireta.lang", "de"}};
  EXPECT_TRUE(wait_for([&] { return vireta_app::read_page_items(dir / "page-storage.json") == kept; }));
}

// The page's storage text holds half of a character cut in two, which the shell cannot read:
// the kept file stays byte for byte.
TEST_F(ShellOnDesktop, AStorageTextWithHalfACharacterLeavesTheKeptFileAsItWas) {
  const std::string kept = R"({"vireta.event":"e1","vireta.lang":"de"})";
  std::ofstream(dir / "page-storage.json") << kept;
  open_shell(R"(
    localStorage.setItem('other', '\ud83d');
    localStorage.setItem('vireta.lang', 'nl');
    report('changed', 1);
  )");
  ASSERT_TRUE(wait_for([&] { return server.report("changed").has_value(); }));
  settle(platform(), *shell, 300ms);
  std::ifstream in(dir / "page-storage.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
}

TEST_F(ShellOnDesktop, APageOnAnotherPortNeitherGetsNorChangesTheKeptItems) {
  std::ofstream(dir / "page-storage.json") << R"({"vireta.lang":"de"})";
  PageServer other;
  auto address = other.add("foreign", page_html(R"(
    report('found', localStorage.getItem('vireta.lang')).then(() => {
      localStorage.setItem('vireta.lang', 'fr');
      report('changed', 1);
    });
  )"));
  shell = std::make_unique<vireta_app::Shell>(platform(), dir / "ui.log", vireta_app::Services{});
  // The view is given that address, so it shows it; the items belong to the server's origin only.
  ASSERT_TRUE(shell->open_main(address, server.origin()));
  ASSERT_TRUE(wait_for([&] { return other.report("changed").has_value(); }));
  settle(platform(), *shell, 300ms);
  EXPECT_EQ(other.report("found"), "null");
  EXPECT_EQ(vireta_app::read_page_items(dir / "page-storage.json"), (vireta_app::PageItems{{"vireta.lang", "de"}}));
}

TEST_F(ShellOnDesktop, AFileDropFromAnotherProgramReachesThePageIntact) {
  std::filesystem::create_directories(dir / "race day" / "it's \"final\"");
  std::ofstream(dir / "race day" / "a,b #1.jpg") << "x";
  std::vector<std::string> paths = {(dir / "race day" / "it's \"final\"").string(),
                                    (dir / "race day" / "a,b #1.jpg").string()};
  open_shell("report('loaded', 1);");
  ASSERT_TRUE(wait_for([&] { return server.report("loaded").has_value(); }));
  gtk_window_move(main, 300, 100);
  ASSERT_TRUE(wait_for([&] {
    gint frame_x = 0, frame_y = 0;
    gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(main)), &frame_x, &frame_y);
    return frame_x == 300 && frame_y == 100;
  }));

  std::vector<std::string> source = {std::string(VIRETA_DRAG_SOURCE), "20", "20"};
  source.insert(source.end(), paths.begin(), paths.end());
  GPid source_pid = 0;
  gint source_says = -1;
  {
    std::vector<gchar*> argv;
    for (auto& a : source) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &source_pid,
                                         nullptr, &source_says, nullptr, nullptr));
  }
  ASSERT_TRUE(g_unix_set_fd_nonblocking(source_says, TRUE, nullptr));
  auto source_dragging = [&, said = std::string()]() mutable {
    char chunk[64];
    for (ssize_t n; (n = read(source_says, chunk, sizeof chunk)) > 0;) said.append(chunk, std::size_t(n));
    return said.find("drag began") != std::string::npos;
  };
  auto [x, y] = screen_position(GTK_WIDGET(web_view_of(main)));
  // The page's latest report of the pointer over it ("x,y") with its number.
  auto last_over = [&] {
    std::pair<int, std::string> last{0, ""};
    for (const auto& [name, body] : server.reports()) {
      const auto space = body.find(' ');
      if (name == "over" && std::stoi(body.substr(0, space)) > last.first) {
        last = {std::stoi(body.substr(0, space)), body.substr(space + 1)};
      }
    }
    return last;
  };
  auto pointer = [&](int to_x, int to_y) {
    xdotool({"mousemove", std::to_string(x + to_x), std::to_string(y + to_y)});
  };
  {
    // Pressed on the source's button and moved past its drag's threshold.
    const Beside press({"sh", "-c",
                        find_window("drag source") +
                            "xdotool windowactivate --sync \"$w\" mousemove --window \"$w\" 100 60 mousedown 1 "
                            "mousemove_relative 10 10 mousemove_relative 20 20"});
  }
  EXPECT_TRUE(wait_for(source_dragging)) << "the source began no drag";
  pointer(200, 150);
  EXPECT_TRUE(wait_for([&] { return server.report("dragging").has_value(); })) << "the page heard of no drag";
  // The source sends a move only once the view has answered the one before: each move waits
  // for the page to hear of the one before, and the pointer stirs until the page has it where
  // it is let go.
  for (int step = 0; step < 20 && server.report("dragging") && last_over().second != "240,160"; ++step) {
    const int heard = last_over().first;
    pointer(239 + step % 2, 160);
    if (!wait_for([&] { return last_over().first > heard; })) break;
  }
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(wait_for([&] { return server.report("dropped").has_value(); }));
  settle(platform(), *shell, 500ms);
  kill(source_pid, SIGTERM);
  g_spawn_close_pid(source_pid);
  close(source_says);

  ASSERT_TRUE(server.report("dropped"));
  auto dropped = nlohmann::json::parse(*server.report("dropped"));
  EXPECT_EQ(dropped["paths"], nlohmann::json(paths));
  EXPECT_EQ(dropped["x"], 240);
  EXPECT_EQ(dropped["y"], 160);
  EXPECT_EQ(server.report("dragging"), "true");
  EXPECT_TRUE(server.report("over").has_value());
  // GTK's leave before the drop is not passed on: the drag ended with the drop.
  auto reports = server.reports();
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.first == "dragging"; }), 1);
}

// Cancels the modal folder picker from inside the test after its time: the picker runs a loop
// of its own, which no limit of the test's loop ends.
class PickerDeadline {
 public:
  explicit PickerDeadline(std::chrono::seconds after)
      : source_(g_timeout_add_seconds(guint(after.count()), cancel_picker, this)) {}
  ~PickerDeadline() {
    if (!fired_) g_source_remove(source_);
  }
  PickerDeadline(const PickerDeadline&) = delete;
  PickerDeadline& operator=(const PickerDeadline&) = delete;

 private:
  static gboolean cancel_picker(gpointer self) {
    static_cast<PickerDeadline*>(self)->fired_ = true;
    if (GtkWindow* picker = toplevel_titled("Photos folder")) {
      ADD_FAILURE() << "the folder picker was still open: cancelled";
      gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_REMOVE;
  }

  bool fired_ = false;
  guint source_;
};

TEST_F(ShellOnDesktop, FolderPickerAnswersThroughThePageCallback) {
  std::filesystem::create_directories(dir / "photos of \"sunday\"");
  std::string folder = (dir / "photos of \"sunday\"").string();
  const PickerDeadline deadline(45s);
  {
    // Types the folder into the picker's location field once the picker is up, then accepts it.
    Beside person({"sh", "-c",
                   find_window("Photos folder") +
                       "xdotool windowactivate --sync \"$w\" sleep 0.8 key ctrl+l "
                       "sleep 0.8 type --delay 60 \"$0\" && sleep 0.8 && xdotool key Return; "
                       // A picker still open after that is closed, so the test fails rather than waits.
                       "for i in $(seq 20); do xdotool search --name '^Photos folder$' >/dev/null 2>&1 || exit 0; "
                       "sleep 0.5; done; wmctrl -F -c 'Photos folder'",
                   folder + "/"});
    open_shell("window.ipc.postMessage('pick-folder');");
    EXPECT_TRUE(wait_for([&] { return server.report("folder").has_value(); }, 30s));
  }
  EXPECT_EQ(server.report("folder"), folder);
}

// On Xorg's dummy driver with two monitors (tests/desktop/with_two_monitors.sh).
class TwoMonitors : public ShellOnDesktop {
 protected:
  void gallery_opens_on_the_other_monitor(std::size_t main_monitor) {
    auto monitors = platform().monitors();
    if (monitors.size() < 2) GTEST_SKIP() << "one monitor: run under tests/desktop/with_two_monitors.sh";
    gallery_address = server.add("gallery", page_html("report('gallery-shown', 1);"));
    open_shell("report('loaded', 1);");
    ASSERT_TRUE(wait_for([&] { return server.report("loaded").has_value(); }));
    gtk_window_move(main, monitors[main_monitor].x + 40, monitors[main_monitor].y + 10);
    ASSERT_TRUE(wait_for([&] { return shell->main_window()->monitor() == main_monitor; }));

    shell->on_message({From::Page, "gallery-window:" + gallery_address});
    const platform::Monitor& other = monitors[1 - main_monitor];
    auto full_screen_on_other = [&] {
      GtkWindow* gallery = toplevel_titled("Vireta · Gallery");
      GdkWindow* surface = gallery != nullptr ? gtk_widget_get_window(GTK_WIDGET(gallery)) : nullptr;
      if (surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) == 0) return false;
      GdkRectangle frame;
      gdk_window_get_frame_extents(surface, &frame);
      return frame.x == other.x && frame.y == other.y && frame.width == other.width && frame.height == other.height;
    };
    EXPECT_TRUE(wait_for([&] { return server.report("gallery-shown") && full_screen_on_other(); }));
    EXPECT_EQ(shell->main_window()->monitor(), main_monitor);
  }
};

TEST_F(TwoMonitors, GalleryFillsTheRightMonitorWhenTheMainWindowIsOnTheLeft) { gallery_opens_on_the_other_monitor(0); }

TEST_F(TwoMonitors, GalleryFillsTheLeftMonitorWhenTheMainWindowIsOnTheRight) { gallery_opens_on_the_other_monitor(1); }

// The real page of the real server in the shell: the second-screen gallery and the rider
// screen's full screen, driven through the page's own controls.
// The folder of the server's library. The server runs until the process ends, as in the program, so
// main removes the folder and leaves without static destructors, which would tear down what the
// server's threads may still be using.
std::optional<testsupport::TempDir>& server_folder() {
  static std::optional<testsupport::TempDir> folder;
  return folder;
}

class ShellWithServer : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(page_address().empty());
    // The page opens the library's first event at its start; its sharing controls act on it.
    ASSERT_FALSE(first_event().empty());
    open_shell(page_address());
  }
  // The shell on the page of the server at that address, once the page has started.
  void open_shell(const std::string& address) {
    vireta_app::Services services;
    services.is_gallery_address = [](std::string_view address) { return serve::is_gallery_address(address); };
    shell = std::make_unique<vireta_app::Shell>(platform(), dir / "ui.log", std::move(services));
    auto starts = page_starts();
    ASSERT_TRUE(shell->open_main(address, address.substr(0, address.size() - 1)));
    main = toplevel_titled("Vireta");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(wait_for([&] { return page_starts() > starts; }, 60s));
  }
  void TearDown() override {
    (void)call("POST", "/api/rider/stop", R"({"pin":"2468"})");
    (void)call("POST", "/api/gallery/stop", "{}");
  }

  static const std::filesystem::path& library_path() {
    static const std::filesystem::path path = [] {
      server_folder().emplace();
      return server_folder()->path() / "library.sqlite";
    }();
    return path;
  }
  // One server for the whole process, as the program runs one.
  static const std::string& page_address() {
    static const std::string address = [] {
      auto started = serve::serve_background(library_path(), "http://127.0.0.1:9",
                                             []() -> Result<std::string> { return std::string("127.0.0.1"); });
      return started ? *started : std::string();
    }();
    return address;
  }
  static nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = "") {
    return call_on(page_address(), method, path, body);
  }
  // A call to the server at that page address, with its token.
  static nlohmann::json call_on(const std::string& address, const std::string& method, const std::string& path,
                                const std::string& body = "") {
    httplib::Client client(address.substr(0, address.size() - 1));
    static std::map<std::string, std::string> tokens;
    std::string& token = tokens[address];
    if (token.empty()) {
      auto page = client.Get("/");
      auto at = page ? page->body.find("name=\"vireta-token\" content=\"") : std::string::npos;
      if (at != std::string::npos) token = page->body.substr(at + 29, page->body.find('"', at + 29) - at - 29);
    }
    httplib::Headers headers{{"X-Vireta-Token", token}};
    auto answer = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
    if (!answer) return nullptr;
    return nlohmann::json::parse(answer->body, nullptr, false);
  }
  // The library's first event, made if there is none; answers its id.
  static std::string first_event() {
    auto events = call("GET", "/api/events");
    if (!events.is_object() || events["events"].empty()) (void)call("POST", "/api/events", R"({"name":"Gara"})");
    events = call("GET", "/api/events");
    if (!events.is_object() || events["events"].empty()) return "";
    return events["events"][0].value("id", "");
  }
  static std::string screen_url() {
    auto status = call("GET", "/api/gallery");
    return status.is_object() && status["screen"].is_object() ? status["screen"]["url"].get<std::string>() : "";
  }

  bool logged(const std::string& text) { return logged_after(text).has_value(); }
  int page_starts() {
    std::ifstream log(dir / "ui.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(" started, view ") != std::string::npos;
    return count;
  }
  // The page's value of the expression once it is a text that is not empty (20 s at most).
  std::optional<std::string> page_value(const std::string& expression) {
    auto label = "value-" + std::to_string(++values_asked) + " ";
    run("(async () => { for (let i = 0; i < 400; i += 1) { const value = String((() => " + expression +
        ")() ?? ''); if (value) { window.viretaLog('" + label +
        "' + value); return; } await new Promise((resolve) => setTimeout(resolve, 50)); } })();");
    if (!wait_for([&] { return logged(label); }, 30s)) return std::nullopt;
    return logged_after(label);
  }
  // What follows the text on the last line of the page's log that holds it.
  std::optional<std::string> logged_after(const std::string& text) {
    std::ifstream log(dir / "ui.log");
    std::string line;
    std::optional<std::string> found;
    while (std::getline(log, line)) {
      if (auto at = line.find(text); at != std::string::npos) found = line.substr(at + text.size());
    }
    return found;
  }
  void run(const std::string& script) {
    webkit_web_view_evaluate_javascript(web_view_of(main), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return run_until(platform(), *shell, done, limit);
  }
  bool full_screen() {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main));
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  std::string gallery_shows() {
    auto* window = shell->gallery_window();
    if (window == nullptr) return "";
    GList* all = gtk_window_list_toplevels();
    std::string uri;
    for (GList* w = all; w != nullptr; w = w->next) {
      const gchar* title = gtk_window_get_title(GTK_WINDOW(w->data));
      if (title == nullptr || std::string_view(title).rfind("Vireta · ", 0) != 0) continue;
      WebKitWebView* view = web_view_of(GTK_WINDOW(w->data));
      const gchar* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
      if (shown != nullptr) uri = shown;
    }
    g_list_free(all);
    return uri;
  }

  testsupport::TempDir dir;
  std::unique_ptr<vireta_app::Shell> shell;
  GtkWindow* main = nullptr;
  int values_asked = 0;
};

// The program closed and started again on the same library: its server listens on another port, so
// the page's origin and its storage are new, and the page comes back as the user left it.
TEST_F(ShellWithServer, TheChosenLanguageAndTheOpenEventComeBackAfterARestart) {
  // Two events, so that the one left open is not the one the page opens by itself.
  if (call("GET", "/api/events")["events"].size() < 2) (void)call("POST", "/api/events", R"({"name":"Seconda"})");
  auto events = call("GET", "/api/events")["events"];
  ASSERT_GE(events.size(), 2u);
  std::string left_open = events[1]["id"];
  auto first_language = page_value("document.documentElement.lang");
  ASSERT_TRUE(first_language);
  // A language other than the one the page starts in, which follows the system's.
  struct Choice {
    std::string code;
    std::string settings;
  };
  const Choice chosen = *first_language == "de" ? Choice{"nl", "Instellingen"} : Choice{"de", "Einstellungen"};
  const vireta_app::Words& words = vireta_app::words_for(chosen.code);

  auto starts = page_starts();
  run("{ const select = document.querySelector('#language-select'); select.value = '" + chosen.code +
      "'; select.dispatchEvent(new Event('change')); }");
  ASSERT_TRUE(wait_for([&] { return page_starts() > starts; }, 60s));
  ASSERT_EQ(&shell->words(), &words);
  run("document.querySelector('#home-tiles .event-tile[data-drop-event=\"" + left_open + "\"]').click();");
  ASSERT_EQ(page_value("document.querySelector('#top-event').hidden ? '' : 'open'"), "open");

  shell.reset();
  auto restarted = serve::serve_background(library_path(), "http://127.0.0.1:9",
                                           []() -> Result<std::string> { return std::string("127.0.0.1"); });
  ASSERT_TRUE(restarted);
  ASSERT_NE(*restarted, page_address());
  open_shell(*restarted);
  if (HasFatalFailure()) return;

  EXPECT_EQ(page_value("document.documentElement.lang"), chosen.code);
  EXPECT_EQ(page_value("document.querySelector('#settings-open').textContent"), chosen.settings);
  EXPECT_EQ(&shell->words(), &words);
  std::vector<GtkMenuBar*> bars;
  collect(GTK_WIDGET(main), GTK_TYPE_MENU_BAR, bars);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(menu_labels(GTK_WIDGET(bars[0])),
            (std::vector<std::string>{"Vireta", std::string(words.edit), std::string(words.window)}));
  // The phones' gallery is shared from the open event.
  run("document.querySelector('#share-phones').click();");
  auto shared = [&] {
    auto phones = call_on(*restarted, "GET", "/api/gallery")["phones"];
    return phones.is_object() ? phones.value("event_id", "") : "";
  };
  EXPECT_TRUE(wait_for([&] { return !shared().empty(); }));
  EXPECT_EQ(shared(), left_open);
  (void)call_on(*restarted, "POST", "/api/gallery/stop", "{}");
}

TEST_F(ShellWithServer, TheSecondScreenIsOneWindowOnTheRunningGallery) {
  run("document.querySelector('#share-screen').click();");
  ASSERT_TRUE(wait_for([&] { return !screen_url().empty() && gallery_shows() == screen_url(); }));
  auto first = screen_url();
  GtkWindow* gallery = nullptr;
  for (auto title : {"Vireta · Galleria", "Vireta · Gallery"}) {
    if (gallery == nullptr) gallery = toplevel_titled(title);
  }
  ASSERT_NE(gallery, nullptr);
  auto monitors = platform().monitors();
  if (monitors.size() < 2) {
    GtkAllocation box;
    gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(gallery)), &box);
    EXPECT_EQ(box.width, 1100);
    EXPECT_EQ(box.height, 760);
  } else {
    // Full screen on the monitor that does not hold the main window.
    const auto& other = monitors[shell->main_window()->monitor().value_or(0) == 0 ? 1 : 0];
    EXPECT_TRUE(wait_for([&] {
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(gallery));
      if (surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) == 0) return false;
      GdkRectangle frame;
      gdk_window_get_frame_extents(surface, &frame);
      return frame.x == other.x && frame.y == other.y && frame.width == other.width && frame.height == other.height;
    }));
  }

  // A second press: the same window, on the new gallery's address.
  run("document.querySelector('#share-screen').click();");
  ASSERT_TRUE(wait_for([&] { return screen_url() != first && gallery_shows() == screen_url(); }));
  EXPECT_EQ(mapped_toplevels(), 2);

  // Closing the window stops the gallery; its address, the page's own and other schemes open nothing.
  auto last = screen_url();
  {
    Beside close({"wmctrl", "-c", gtk_window_get_title(gallery)});
    EXPECT_TRUE(wait_for([&] { return screen_url().empty(); }));
  }
  EXPECT_EQ(shell->gallery_window(), nullptr);
  for (const auto& address : {last, page_address(), std::string("javascript:alert(1)"),
                              std::string("file:///etc/passwd"), std::string("http://127.0.0.1:9/")}) {
    shell->on_message({From::Page, "gallery-window:" + address});
    settle(platform(), *shell, 300ms);
    EXPECT_EQ(shell->gallery_window(), nullptr) << address;
  }
  EXPECT_EQ(mapped_toplevels(), 1);
}

TEST_F(ShellWithServer, ThePinDialogTurnsTheRiderScreenOnFullScreenAndTheExitTurnsItOff) {
  if (call("POST", "/api/rider/stop", "{}").value("error", "") == "non trovato") GTEST_SKIP() << "no rider routes yet";
  EXPECT_FALSE(full_screen());
  run("document.querySelector('#rider-start').click(); document.querySelector('#pin-input').value = '2468';"
      "document.querySelector('#pin-form').requestSubmit();");
  ASSERT_TRUE(wait_for([&] { return full_screen(); }));
  EXPECT_EQ(call("GET", "/api/rider")["active"], true);
  run("document.querySelector('#rider-exit').click(); document.querySelector('#pin-input').value = '2468';"
      "document.querySelector('#pin-form').requestSubmit();");
  ASSERT_TRUE(wait_for([&] { return !full_screen(); }));
  EXPECT_EQ(call("GET", "/api/rider")["active"], false);
}

// The people tab of the real page with two people already found on the first event's photos and
// the stand-in face models in the library, so nothing is scanned or downloaded.
class PeopleWithServer : public ShellWithServer {
 protected:
  void SetUp() override {
    ASSERT_FALSE(page_address().empty());
    event_id = first_event();
    ASSERT_FALSE(event_id.empty());
    ASSERT_TRUE(ran({VIRETA_FIXTURES, "face-models", vision::model_dir(library_path()).string()}));
    ASSERT_TRUE(ran({"sqlite3", "-cmd", ".timeout 5000", library_path().string(), people_sql()}));
    ShellWithServer::SetUp();
  }

  // Two people seen twice each: "fd-from" on photos 1 and 2, "fd-into" on photos 3 and 4. The
  // library lasts as long as the process, so a repeated run finds the photos there and puts the
  // people it merged back as they were.
  std::string people_sql() const {
    auto e = "'" + event_id + "'";
    std::string now = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
    std::string text = "BEGIN;\n";
    for (int n = 1; n <= 4; ++n) {
      auto id = "'fd-" + std::to_string(n) + "'";
      text += "INSERT OR IGNORE INTO assets (id, event_id, content_hash, import_status, created_at) VALUES (" + id +
              ", " + e + ", " + id + ", 'indexed', " + now + ");\n";
      text +=
          "INSERT OR IGNORE INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) "
          "VALUES (" +
          id + ", " + id + ", 'original', '/nowhere/fd.jpg', 'present', 'FD_" + std::to_string(n) +
          ".jpg', '.jpg', 1);\n";
    }
    text += "UPDATE assets SET faces_scanned = 1 WHERE event_id = " + e + ";\n";
    for (auto [person, first] : {std::pair{"fd-from", 1}, std::pair{"fd-into", 3}}) {
      text += std::string("INSERT OR REPLACE INTO people (id, event_id, created_at) VALUES ('") + person + "', " + e +
              ", " + now + ");\n";
      for (int n = first; n < first + 2; ++n) {
        text += std::string("INSERT OR REPLACE INTO faces (id, asset_id, person_id, box_json, score, embedding) ") +
                "VALUES ('" + person + "-" + std::to_string(n) + "', 'fd-" + std::to_string(n) + "', '" + person +
                "', '[0,0,10,10]', 0.9, x'00');\n";
      }
    }
    return text + "COMMIT;\n";
  }

  static bool ran(std::vector<std::string> argv) {
    std::vector<gchar*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gint status = 0;
    return g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                        nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
  }

  nlohmann::json people() { return call("GET", "/api/people?event=" + event_id); }

  std::string event_id;
};

// The view's drag, held from its start so the test can ask it what the place under the pointer
// answered.
using HeldDrag = std::unique_ptr<GdkDragContext, decltype(&g_object_unref)>;
void hold_drag(GtkWidget*, GdkDragContext* context, gpointer held) {
  static_cast<HeldDrag*>(held)->reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
}

TEST_F(PeopleWithServer, AFaceDraggedOntoAnotherTileWithThePointerMergesTheTwoPeople) {
  ASSERT_EQ(people()["people"].size(), 2u);
  // The shell's drag messages are logged if they come; the page is taken to the people tab and
  // says where the face and the other tile are.
  run("const eventTile = '#home-tiles .event-tile[data-drop-event=\"" + event_id + "\"]';" + R"(
    for (const name of ['viretaDragging', 'viretaDragOver', 'viretaDropped']) {
      const passOn = window[name];
      window[name] = (...args) => { window.viretaLog('face-drag shell ' + name); return passOn(...args); };
    }
    (async () => {
      const until = async (find) => {
        for (let i = 0; i < 400; i += 1) {
          const found = find();
          if (found) return found;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        throw new Error('not shown: ' + find);
      };
      (await until(() => document.querySelector(eventTile))).click();
      (await until(() => !document.querySelector('#steps-row').hidden && document.querySelectorAll('#steps .step-pill')[3])).click();
      (await until(() => document.querySelector('#gallery-tabs [data-tab="people"]'))).click();
      // Measured once the faces' pictures have come or failed: until then the tiles change their size.
      const pictures = () => [...document.querySelectorAll('#people-list img')];
      await until(() => pictures().length > 0 && pictures().every((picture) => picture.complete));
      const face = await until(() => document.querySelector('#people-list [data-person="fd-from"] .face-cover'));
      const tile = await until(() => document.querySelector('#people-list [data-person="fd-into"] .num-meta'));
      const middle = (element) => {
        const box = element.getBoundingClientRect();
        return Math.round(box.left + box.width / 2) + ' ' + Math.round(box.top + box.height / 2);
      };
      window.viretaLog('face-drag at ' + middle(face) + ' ' + middle(tile) + ' .');
    })().catch((error) => window.viretaLog('face-drag failed ' + error));
  )");
  ASSERT_TRUE(wait_for([&] { return logged("face-drag at ") || logged("face-drag failed"); }, 30s));
  ASSERT_FALSE(logged("face-drag failed")) << *logged_after("face-drag failed");
  int face_x = 0, face_y = 0, tile_x = 0, tile_y = 0;
  ASSERT_EQ(std::sscanf(logged_after("face-drag at ")->c_str(), "%d %d %d %d", &face_x, &face_y, &tile_x, &tile_y), 4);

  gtk_window_present(main);
  settle(platform(), *shell, 500ms);
  WebKitWebView* view = web_view_of(main);
  auto [x, y] = screen_position(GTK_WIDGET(view));
  HeldDrag drag(nullptr, g_object_unref);
  const gulong begun_watch = g_signal_connect(view, "drag-begin", G_CALLBACK(hold_drag), &drag);
  run(R"(for (const name of ['dragenter', 'dragover']) {
    document.addEventListener(name, (event) => {
      const place = event.target.closest('#people-list [data-person="fd-into"]') ? 'over the tile' : 'elsewhere';
      window.viretaLog('face-drag seen ' + place);
    }, true);
  })");
  auto text = [](int value) { return std::to_string(value); };
  auto drag_events_seen = [&] {
    std::ifstream log(dir / "ui.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(" face-drag seen ") != std::string::npos;
    return count;
  };
  const auto over_tile = [&] { return logged("face-drag seen over the tile"); };
  // GTK drops only where the place under the pointer has already said it takes the drag; a release
  // before that answer has come back from the page cancels the drag, and no drop event is sent.
  // The log line above is written as the event reaches the page, before the tile's own handler
  // has answered.
  const auto tile_takes_it = [&] {
    return drag != nullptr && gdk_drag_context_get_dest_window(drag.get()) != nullptr &&
           gdk_drag_context_get_selected_action(drag.get()) == GDK_ACTION_MOVE;
  };
  // Each step waits for the one before to be taken: on a slow computer the drag may start after the
  // pointer has moved on, and the view takes a motion only once the page has answered the one
  // before. The page learns where the pointer is only at a later motion, so the pointer stirs
  // within the tile, as a hand does, until the page has the face over it.
  xdotool({"mousemove", text(x + face_x), text(y + face_y), "mousedown", "1", "mousemove_relative", "4", "4",
           "mousemove_relative", "8", "8"});
  EXPECT_TRUE(wait_for([&] { return drag != nullptr; })) << "the view began no drag";
  g_signal_handler_disconnect(view, begun_watch);
  for (int step = 0; step < 20 && drag != nullptr && !over_tile(); ++step) {
    const int seen = drag_events_seen();
    xdotool({"mousemove", text(x + tile_x + step % 2), text(y + tile_y)});
    // A motion the view was not yet ready for is lost: the next one is taken.
    (void)wait_for([&] { return drag_events_seen() > seen; }, 5s);
  }
  EXPECT_TRUE(over_tile()) << "the page saw no face over the tile";
  EXPECT_TRUE(wait_for(tile_takes_it)) << "the tile did not take the face";
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(wait_for([&] { return people()["people"].size() == 1; }));
  auto left = people()["people"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "fd-into");
  EXPECT_EQ(left[0]["photos"], 4);

  run("window.viretaLog('face-drag overlay ' + document.querySelector('#drop-overlay').hidden + ' .');");
  ASSERT_TRUE(wait_for([&] { return logged("face-drag overlay "); }));
  EXPECT_EQ(logged_after("face-drag overlay "), "true .");
  EXPECT_FALSE(logged("face-drag shell ")) << *logged_after("face-drag shell ");
}

// Every GLib or GTK warning or critical fails the test it comes in, or the run when it comes
// between tests: each tells of a fault of the shell's or of the display the tests set up.
GLogWriterOutput fail_on_warnings(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    gchar* line = g_log_writer_format_fields(level, fields, count, FALSE);
    ADD_FAILURE() << "GLib said: " << g_strstrip(line);
    g_free(line);
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_log_set_writer_func(fail_on_warnings, nullptr, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  int failed = RUN_ALL_TESTS();
  server_folder().reset();
  std::fflush(nullptr);
  _exit(failed);
}
