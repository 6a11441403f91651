// Vireta, the desktop program: the shell around the local API server and its page.

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <span>

#include "cloud.h"
#include "desktop.h"
#include "faces.h"
#include "platform.h"
#include "serve.h"
#include "shell.h"

namespace {

std::span<const std::uint8_t> icon_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(desktop::icon_png.data()), desktop::icon_png.size()};
}

[[noreturn]] void stop(const error::Error& error) {
  std::fprintf(stderr, "%s\n", error.display().c_str());
  // Server threads may already run: no static destructors under them.
  _exit(1);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // Before the toolkit starts its threads, which makes changing the environment unsafe.
  auto cloud_credentials = cloud::take_credentials_from_environment();

  auto platform = platform::start();
  if (!platform) stop(error::Error::message("la finestra non si è aperta: " + platform.error().display()));

  vireta_app::Services services;
  services.start_server = [cloud_credentials](const std::filesystem::path& library) {
    return serve::serve_background(library, std::string(faces::published_hub), gallery::lan_address, {},
                                   serve::default_rider_lockout, cloud_credentials);
  };
  services.is_gallery_address = [](std::string_view address) { return serve::is_gallery_address(address); };
  services.open_in_browser = [](const std::string& address) { (void)desktop::open_address(address); };
  services.site_base = desktop::site_base();
  services.icon = vireta_app::window_icon(icon_bytes());

  auto stopped = vireta_app::start(**platform, std::move(services));
  if (!stopped) stop(stopped.error());
  _exit(0);
}
