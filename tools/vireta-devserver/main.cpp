// vireta-devserver [--face-models-base URL] DATA_DIR: the real API server on the library in
// DATA_DIR (created when missing), started the way the desktop program starts it. Prints the page
// address on one line and runs until killed; the page and integration tests drive it. Face models
// come from URL, by default from a loopback address that refuses at once: it never downloads them.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  std::string face_models_base(serve::no_face_models_hub);
  if (argc == 4 && std::string_view(argv[1]) == "--face-models-base") {
    face_models_base = argv[2];
  } else if (argc != 2) {
    stop("usage: vireta-devserver [--face-models-base URL] DATA_DIR");
  }
  std::filesystem::path folder(argv[argc - 1]);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) stop(folder.string() + ": " + ec.message());

  auto page = serve::serve_background(folder / "library.sqlite", face_models_base);
  if (!page) stop(page.error().display());
  std::printf("%s\n", page->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
