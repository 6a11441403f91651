/*
 * Starts a private D-Bus daemon, then on its own thread connects to it, registers an object with
 * the ShowItems method and claims the file manager's well-known name; the constructor blocks until
 * that name is owned, so a test never calls before it is served. Calls are answered on that
 * thread's main loop, and the URIs are recorded under the mutex; shown() returns a copy. The
 * destructor quits the loop and joins the thread, which gives up the name and closes the
 * connection, then takes the bus down.
 */
#pragma once
// The desktop's file manager for tests: it owns its D-Bus name on a private session bus, which
// the process's session bus address then points at.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A file manager on a private session bus that records the items it was asked to show.
class FileManagerStub {
 public:
  // With refuse set, every call is answered with an error.
  explicit FileManagerStub(bool refuse) : refuse_(refuse) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a name acquired before the wait begins.
    ready_.wait(lock, [this] { return owned_; });
  }
  ~FileManagerStub() {
    // loop_ is always set here: serve() creates it before claiming the name, and the constructor
    // does not return until the name is owned.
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
  // Declares one method taking an array of strings and a string, matching the "(^a&s&s)" format
  // read in on_call.
  static constexpr const char* interface_xml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
      "</method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* stub = static_cast<FileManagerStub*>(self);
    // Any other method, or any call while refusing, gets a generic D-Bus error so the caller's
    // failure path runs.
    if (g_strcmp0(method, "ShowItems") != 0 || stub->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "cannot show");
      return;
    }
    const gchar** uris = nullptr;
    const gchar* startup = nullptr;
    // "^a&s" yields an array of pointers into the variant's own strings, so only the array is
    // freed, not the strings.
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
    // Pushing a new context as this thread's default makes the connection and name callbacks
    // dispatch on this loop, not on the global default context.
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
    // on_name runs once the name is acquired and releases the constructor; no handler is given for
    // losing it.
    guint name = g_bus_own_name_on_connection(connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              on_name, nullptr, this, nullptr);
    // Runs until the destructor quits it; cleanup then undoes the setup in reverse order.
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

}  // namespace testsupport
