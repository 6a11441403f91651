// Showing a photo's file in the file manager.

#include <algorithm>
#include <system_error>

#include "serve/routes.h"

namespace serve {
namespace {

// The photo's original file, else its first file.
Result<library::FileRecord> shown_file(library::Library& library, std::string_view asset_id) {
  // An empty file list is answered as asset not found, the same as an unknown photo.
  auto files = library.files_for(asset_id);
  if (!files) return fail(files.error());
  if (files->empty()) return fail(error::Error::asset_not_found());
  // The first file with the role "original"; when there is none, the first file listed.
  auto original = std::find_if(files->begin(), files->end(), [](const auto& f) { return f.role == "original"; });
  return original != files->end() ? *original : files->front();
}

}  // namespace

Result<Response> reveal_photo_file(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto asset_id = text_field(*body, "asset_id");
  if (!asset_id) return fail(asset_id.error());
  auto file = shown_file(call.state.library, *asset_id);
  if (!file) return fail(file.error());
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be checked counts as missing.
  if (!std::filesystem::is_regular_file(file->path, ec)) {
    return fail(error::Error::message("Il file non è più in quella cartella."));
  }
  // The file is shown only after it is confirmed to still exist as a regular file.
  if (auto shown = reveal_in_finder(file->path); !shown) return fail(shown.error());
  return ok_response();
}

}  // namespace serve
