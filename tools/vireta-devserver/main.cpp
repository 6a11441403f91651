// vireta-devserver DATA_DIR [--face-models-base URL] [--phones-address=ADDRESS]
// [--rider-lockout-seconds=N]: the real API
// server on the library in DATA_DIR (created when missing), started the way the desktop program
// starts it. Prints the page address on one line and runs until killed; the page and integration
// tests drive it. Options may come before or after DATA_DIR.
//   --face-models-base URL     where missing face models come from; by default a loopback address
//                              that refuses at once, so it never downloads them
//   --phones-address=ADDRESS   puts a phones gallery on that IPv4 address instead of the
//                              computer's network address; "none" makes it find no network
//   --rider-lockout-seconds=N  how long the rider screen refuses its PIN after a restart and after
//                              too many wrong ones (60 by default), so tests need not wait a minute
// VIRETA_DEVSERVER_VISION may name a JSON file that overrides the local number reader's model table
// and waits: {"files": [{"name", "size", "sha256"}], "limits": {"health_deadline_ms", ...}}.
// VIRETA_CLOUD_URL, VIRETA_CLOUD_KEY and VIRETA_CLOUD_DEVICE are taken as the desktop program takes
// them: read and removed from the environment first thing.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cloud.h"
#include "serve.h"

namespace {

constexpr const char* kUsage =
    "usage: vireta-devserver DATA_DIR [--face-models-base URL] [--phones-address=ADDRESS] "
    "[--rider-lockout-seconds=N]";

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "vireta-devserver: %s\n", text.c_str());
  std::fflush(stderr);
  // Server threads may already run: no static destructors under them.
  _exit(1);
}

gallery::AddressChooser phones_address(std::string address) {
  if (address == "none") return [] { return gallery::choose_lan_address({}); };
  return [address]() -> Result<std::string> { return address; };
}

struct Options {
  std::optional<std::filesystem::path> folder;
  std::string face_models_base{serve::no_face_models_hub};
  gallery::AddressChooser phones = gallery::lan_address;
  std::chrono::seconds rider_lockout = serve::default_rider_lockout;
};

std::chrono::seconds lockout_seconds(std::string_view digits) {
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) stop(kUsage);
  return std::chrono::seconds(seconds);
}

Options parse(int argc, char** argv) {
  Options options;
  constexpr std::string_view phones_option = "--phones-address=";
  constexpr std::string_view lockout_option = "--rider-lockout-seconds=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--face-models-base" && i + 1 < argc) {
      options.face_models_base = argv[++i];
    } else if (arg.starts_with(phones_option)) {
      options.phones = phones_address(std::string(arg.substr(phones_option.size())));
    } else if (arg.starts_with(lockout_option)) {
      options.rider_lockout = lockout_seconds(arg.substr(lockout_option.size()));
    } else if (!arg.starts_with("--") && !options.folder) {
      options.folder = arg;
    } else {
      stop(kUsage);
    }
  }
  if (!options.folder) stop(kUsage);
  return options;
}

// The reader's parameters with the overrides of VIRETA_DEVSERVER_VISION.
vision::Config vision_config() {
  vision::Config config;
  const char* path = std::getenv("VIRETA_DEVSERVER_VISION");
  if (path == nullptr) return config;
  std::ifstream in(path);
  auto given = nlohmann::json::parse(in, nullptr, false);
  if (!given.is_object()) stop(std::string(path) + ": not a JSON object");
  try {
    if (given.contains("files")) {
      config.files.clear();
      for (const auto& file : given["files"]) {
        vision::ModelFile model{file.at("name").get<std::string>(), file.at("size").get<std::uint64_t>()};
        if (file.contains("sha256")) model.sha256 = file["sha256"].get<std::string>();
        config.files.push_back(std::move(model));
      }
    }
    auto limits = given.value("limits", nlohmann::json::object());
    auto wait = [&limits](const char* name, std::chrono::milliseconds& value) {
      if (limits.contains(name)) value = std::chrono::milliseconds(limits[name].get<long>());
    };
    wait("health_deadline_ms", config.limits.health_deadline);
    wait("health_probe_ms", config.limits.health_probe);
    wait("health_pause_ms", config.limits.health_pause);
    wait("reading_ms", config.limits.reading);
    wait("download_connect_ms", config.limits.download_connect);
    wait("download_wait_ms", config.limits.download_wait);
    wait("device_listing_ms", config.limits.device_listing);
  } catch (const nlohmann::json::exception& e) {
    stop(std::string(path) + ": " + e.what());
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  auto cloud_credentials = cloud::take_credentials_from_environment();
  auto options = parse(argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(*options.folder, ec);
  if (ec) stop(options.folder->string() + ": " + ec.message());

  auto page = serve::serve_background(*options.folder / "library.sqlite", std::move(options.face_models_base),
                                      std::move(options.phones), vision_config(), options.rider_lockout,
                                      std::move(cloud_credentials));
  if (!page) stop(page.error().display());
  std::printf("%s\n", page->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
