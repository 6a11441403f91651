/*
 * Starts desktop helpers for the interface. open_address spawns xdg-open with the address as its
 * only argument and reaps the child on a detached thread without waiting for it. reveal_file asks
 * the file manager service on the session bus to show a file. Errors come back as Start when the
 * helper or bus cannot be reached and Refused when the path or the request is rejected. site_base
 * and ui_log_path derive an address and a log file path.
 */
#include "desktop.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace desktop {
namespace {

// Limit for the blocking ShowItems call, in milliseconds.
constexpr int file_manager_timeout_ms = 10'000;

// The child keeps only descriptors 0 to 2, gets SIGPIPE back at its default action and starts with
// an empty signal mask, since it would otherwise inherit these from this process.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The caller does not wait for the browser, yet the child must not stay a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid]() noexcept {
      int status = 0;
      // Only an interrupted wait is retried; any other failure ends the thread.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is reaped when the process ends.
  }
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// A failing GLib call may still leave no GError, which gives the fallback text.
std::string text_of(GError* error) { return error != nullptr ? error->message : "unknown error"; }

}  // namespace

// An empty or unset variable falls back to default_site_base; every trailing slash is stripped, so
// an address ending in "//" loses both.
std::string site_base() {
  const char* env = std::getenv("VIRETA_SITE_URL");
  std::string base = env != nullptr && *env != '\0' ? env : std::string(default_site_base);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::expected<void, Failure> open_address(std::string_view address) {
  SpawnSetup setup;
  std::string program = "xdg-open";
  std::string argument(address);
  // posix_spawnp needs mutable char pointers, so the name and address are copied into strings that
  // outlive the call.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number rather than setting errno.
  int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return std::unexpected(Failure{Failure::Start, std::strerror(rc)});
  reap_in_background(pid);
  return {};
}

std::expected<void, Failure> reveal_file(const std::filesystem::path& file) {
  std::error_code ec;
  // g_filename_to_uri accepts only absolute paths.
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) return std::unexpected(Failure{Failure::Refused, ec.message()});

  GError* raw_error = nullptr;
  // Each raw error is handed to the same owner, so whichever call fails, its GError is freed.
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!uri) return std::unexpected(Failure{Failure::Refused, text_of(error.get())});

  raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  error.reset(raw_error);
  if (!bus) return std::unexpected(Failure{Failure::Start, text_of(error.get())});

  const char* uris[] = {uri.get(), nullptr};
  raw_error = nullptr;
  // ShowItems takes the URI list and an empty startup id; the reply carries nothing used here and
  // is only released.
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, file_manager_timeout_ms, nullptr, &raw_error);
  error.reset(raw_error);
  if (reply == nullptr) return std::unexpected(Failure{Failure::Refused, text_of(error.get())});
  g_variant_unref(reply);
  return {};
}

}  // namespace desktop

namespace vireta_core {

// Example: "photos/library.db" gives "photos/ui.log", beside the library file.
std::filesystem::path ui_log_path(const std::filesystem::path& library_path) {
  return std::filesystem::path(library_path).replace_filename("ui.log");
}

}  // namespace vireta_core
