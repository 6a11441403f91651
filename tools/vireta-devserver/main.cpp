// vireta-devserver DATA_DIR [--phones-address=ADDRESS]: the real API server on the library in
// DATA_DIR (created when missing), started the way the desktop program starts it. Prints the page
// address on one line and runs until killed; the page and integration tests drive it.
// --phones-address puts a phones gallery on that IPv4 address instead of the computer's network
// address; "none" makes it find no network.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "serve.h"

namespace {

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "vireta-devserver: %s\n", text.c_str());
  std::fflush(stderr);
  // Server threads may already run: no static destructors under them.
  _exit(1);
}

gallery::AddressChooser phones_address(std::string_view option) {
  constexpr std::string_view name = "--phones-address=";
  if (!option.starts_with(name)) stop("usage: vireta-devserver DATA_DIR [--phones-address=ADDRESS]");
  std::string address(option.substr(name.size()));
  if (address == "none") return [] { return gallery::choose_lan_address({}); };
  return [address]() -> Result<std::string> { return address; };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) stop("usage: vireta-devserver DATA_DIR [--phones-address=ADDRESS]");
  auto phones = argc == 3 ? phones_address(argv[2]) : gallery::AddressChooser(gallery::lan_address);
  std::filesystem::path folder(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) stop(folder.string() + ": " + ec.message());

  auto page = serve::serve_background(folder / "library.sqlite", std::move(phones));
  if (!page) stop(page.error().display());
  std::printf("%s\n", page->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
