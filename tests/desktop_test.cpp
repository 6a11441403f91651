// The desktop helpers: the browser and file-manager requests, the site address and the UI
// log's place.

#include "desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fake_program.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::ScopedEnv;

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool wait_for_file(const std::filesystem::path& path) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(path) && read_file(path).ends_with("end\n")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SiteBase, BuiltInUnlessTheEnvironmentNamesOne) {
  {
    ScopedEnv unset("VIRETA_SITE_URL", nullptr);
    EXPECT_EQ(desktop::site_base(), "https://vireta.example");
  }
  ScopedEnv set("VIRETA_SITE_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(desktop::site_base(), "http://127.0.0.1:9");
}

TEST(UiLogPath, BesideTheLibrary) {
  EXPECT_EQ(vireta_core::ui_log_path("/data/Vireta/library.sqlite"), "/data/Vireta/ui.log");
  EXPECT_EQ(vireta_core::ui_log_path("Vireta/library.sqlite"), "Vireta/ui.log");
}

TEST(OpenAddress, TheAddressIsOneArgumentAndNothingElseIsInherited) {
  testsupport::TempDir reports;
  auto report = reports / "report";
  testsupport::FakeProgram browser(
      "xdg-open", "{ printf '%s\\n' \"$#\" \"$1\"; ls /proc/$$/fd; grep '^SigIgn' /proc/$$/status; echo end; } > \"" +
                      report.string() + "\"\n");
  int inheritable[2];
  ASSERT_EQ(pipe(inheritable), 0);

  const std::string address = "https://site.test/a b?x=\"1\";$(touch /tmp/no)&y='2'";
  ASSERT_TRUE(desktop::open_address(address));
  ASSERT_TRUE(wait_for_file(report));
  close(inheritable[0]);
  close(inheritable[1]);

  std::istringstream lines(read_file(report));
  std::string count, argument;
  std::getline(lines, count);
  std::getline(lines, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, address);
  std::vector<std::string> rest;
  for (std::string line; std::getline(lines, line);) rest.push_back(line);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), std::to_string(inheritable[0])), 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), std::to_string(inheritable[1])), 0);
  // SIGPIPE (bit 13, 0x1000) is at its default in the child, though ignored here.
  auto sig_ign = std::find_if(rest.begin(), rest.end(), [](const std::string& l) { return l.starts_with("SigIgn"); });
  ASSERT_NE(sig_ign, rest.end());
  EXPECT_EQ(std::stoull(sig_ign->substr(sig_ign->find_first_of("0123456789abcdef")), nullptr, 16) & 0x1000, 0u);
}

TEST(OpenAddress, AProgramThatCannotStartIsAStartFailure) {
  testsupport::TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  auto opened = desktop::open_address("https://site.test/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().stage, desktop::Failure::Start);
  EXPECT_EQ(opened.error().text, "No such file or directory");
}

// A file manager on a private session bus that records the items it was asked to show.
class FileManagerStub {
 public:
  explicit FileManagerStub(bool refuse) : refuse_(refuse) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return owned_; });
  }
  ~FileManagerStub() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  FileManagerStub(const FileManagerStub&) = delete;
  FileManagerStub& operator=(const FileManagerStub&) = delete;

  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* interface_xml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
      "</method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* stub = static_cast<FileManagerStub*>(self);
    if (g_strcmp0(method, "ShowItems") != 0 || stub->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show");
      return;
    }
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
    {
      std::lock_guard lock(stub->mutex_);
      for (const gchar** uri = uris; *uri != nullptr; ++uri) stub->shown_.emplace_back(*uri);
    }
    g_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_name(GDBusConnection*, const gchar*, gpointer self) {
    auto* stub = static_cast<FileManagerStub*>(self);
    std::lock_guard lock(stub->mutex_);
    stub->owned_ = true;
    stub->ready_.notify_all();
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              on_name, nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool refuse_;
  GTestDBus* bus_ = nullptr;
  std::string address_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

bool has_dbus_daemon() { return std::filesystem::exists("/usr/bin/dbus-daemon"); }

TEST(RevealFile, AsksTheFileManagerToShowTheFile) {
  if (!has_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
  FileManagerStub stub(false);
  ASSERT_TRUE(desktop::reveal_file("/photos/race day/a\"b#1 è.jpg"));
  EXPECT_EQ(stub.shown(), std::vector<std::string>{"file:///photos/race%20day/a%22b%231%20%C3%A8.jpg"});
}

TEST(RevealFile, ARefusalOrNoFileManagerIsRefused) {
  if (!has_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
  {
    FileManagerStub stub(true);
    auto shown = desktop::reveal_file("/photos/a.jpg");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().stage, desktop::Failure::Refused);
  }
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  auto shown = desktop::reveal_file("/photos/a.jpg");
  g_test_dbus_down(bus);
  g_object_unref(bus);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().stage, desktop::Failure::Refused);
}

TEST(RevealFile, NoSessionBusIsAStartFailure) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vireta-test-bus");
  auto shown = desktop::reveal_file("/photos/a.jpg");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().stage, desktop::Failure::Start);
}

}  // namespace
