// The image routes: thumbnails, large views and face tiles, always files inside the library's
// thumbnail folder, after a check of the id in the path.

#include "edit.h"
#include "serve/routes.h"

namespace serve {
namespace {

// Every large view asks view_image for this one size; the request cannot change it.
constexpr std::uint32_t view_size = 1600;

// Only hex digits of either case and '-' pass. No '/', '.' or '%' can appear, so an id cannot step
// out of the thumbnail folder.
bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// The id after the route's prefix; ids are never decoded, so an escaped id fails the check.
Result<std::string_view> path_id(std::string_view path, std::string_view route_prefix) {
  // The prefix is removed by its length and is not compared with the path. A malformed id is
  // answered as a missing photo, not as a bad request.
  auto id = path.substr(route_prefix.size());
  if (!asset_id_ok(id)) return fail(error::Error::asset_not_found());
  return id;
}

Result<Response> plain_thumbnail(library::Library& library, std::string_view asset_id) {
  auto thumb = library.thumbnail_path(asset_id);
  if (!thumb) return fail(thumb.error());
  if (!*thumb) return fail(error::Error::asset_not_found());
  return image_response(library.thumbs_dir(), **thumb);
}

Result<Response> thumbnail_to_try(library::Library& library, std::string_view asset_id, std::string_view look) {
  auto file = library.try_look_thumbnail(asset_id, look);
  if (!file) return fail(file.error());
  return image_response(library.thumbs_dir(), *file);
}

}  // namespace

bool asset_id_ok(std::string_view id) {
  // An id must be between 1 and 79 characters long.
  if (id.empty() || id.size() > 79) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

Result<Response> thumb_response(library::Library& library, std::string_view asset_id) {
  auto file = library.look_thumbnail(asset_id);
  if (!file) return fail(file.error());
  if (!*file) return fail(error::Error::asset_not_found());
  return image_response(library.thumbs_dir(), **file);
}

Result<Response> view_response(library::Library& library, std::string_view asset_id, std::string_view query) {
  // When "original" is present in the query the look is left off. When it is absent, the view has
  // the photo's look.
  bool with_look = !query_value(query, "original");
  auto file = library.view_image(asset_id, view_size, with_look);
  if (!file) return fail(file.error());
  return image_response(library.thumbs_dir(), *file);
}

Result<Response> face_tile(const Call& call) {
  auto id = path_id(call.path, "/faces/");
  if (!id) return fail(id.error());
  const auto& root = call.state.library.thumbs_dir();
  // The file name is built from the checked id, so it stays inside the faces folder under the
  // thumbnail folder.
  return image_response(root, root / "faces" / (std::string(*id) + ".jpg"));
}

Result<Response> thumbnail(const Call& call) {
  auto id = path_id(call.path, "/thumbs/");
  if (!id) return fail(id.error());
  auto& library = call.state.library;
  auto wanted = query_value(call.query, "try");
  // try=none gives the thumbnail with no look. A known preset name gives a preview of that look.
  // Anything else, including an unknown name or no try at all, gives the thumbnail with its stored
  // look.
  if (wanted == "none") return plain_thumbnail(library, *id);
  if (wanted && edit::is_preset(*wanted)) return thumbnail_to_try(library, *id, *wanted);
  return thumb_response(library, *id);
}

Result<Response> large_view(const Call& call) {
  auto id = path_id(call.path, "/view/");
  if (!id) return fail(id.error());
  return view_response(call.state.library, *id, call.query);
}

}  // namespace serve
