#include "page_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "files.h"

namespace vireta_app {
namespace {

// Session storage lasts as long as the window and survives the page's reloads, so it tells the
// first page of a window from those after it.
constexpr std::string_view restored_mark = "vireta.restored";

// Called with the page's origin, the kept items, the page's prefix and the mark.
constexpr std::string_view restore_function = R"js(((origin, kept, prefix, mark) => {
  if (location.origin !== origin) return;
  let local;
  let keys;
  try {
    if (sessionStorage.getItem(mark) !== null) return;
    sessionStorage.setItem(mark, '1');
    local = localStorage;
    keys = Array.from({ length: local.length }, (_, i) => local.key(i));
  } catch {
    // A storage that cannot be used: the page starts as on a library never opened.
    return;
  }
  // Item by item: one the page refuses (past its storage's limit) stops none of the others.
  const remove = (key) => {
    try {
      local.removeItem(key);
    } catch {}
  };
  for (const key of keys) {
    if (key.startsWith(prefix) && !Object.hasOwn(kept, key)) remove(key);
  }
  for (const [key, value] of Object.entries(kept)) {
    try {
      local.setItem(key, value);
    } catch {
      // Nor does an older value of a refused item stay in its place.
      remove(key);
    }
  }
}))js";

// In ASCII: JSON is also a JavaScript literal, and nothing in the text can end the literal early.
std::string ascii_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool is_missing(const error::Error& error) { return error.kind() == error::Kind::Io && error.code() == ENOENT; }

// The whole file, refused by its size before a byte is read when it passes the limit.
Result<std::string> read_kept_text(const std::filesystem::path& file) {
  auto fd = files::open_regular(file);
  if (!fd) return fail(fd.error());
  struct stat status {};
  if (fstat(fd->get(), &status) != 0) return fail(error::Error::io_errno(errno));
  if (std::uint64_t(status.st_size) > page_storage_limit) {
    return fail(error::Error::message("larger than " + std::to_string(page_storage_limit) + " bytes"));
  }
  // A file that grows meanwhile is read only to the size it had.
  std::string text(std::size_t(status.st_size), '\0');
  auto count = files::read_full(fd->get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!count) return fail(count.error());
  text.resize(*count);
  return text;
}

}  // namespace

std::filesystem::path page_storage_file(const std::filesystem::path& data_folder) {
  return data_folder / "page-storage.json";
}

Result<PageItems> page_items(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return fail(error::Error::message("no JSON object"));
  PageItems items;
  for (const auto& [key, value] : parsed.items()) {
    if (key.starts_with(page_key_prefix) && value.is_string()) items.emplace(key, value.get<std::string>());
  }
  return items;
}

Result<PageItems> read_page_items(const std::filesystem::path& file) {
  auto text = read_kept_text(file);
  if (!text && is_missing(text.error())) return PageItems{};
  if (!text) return fail(text.error());
  return page_items(*text);
}

Status write_page_items(const std::filesystem::path& file, const PageItems& items) {
  auto temp = files::TempFile::create_in(file.parent_path());
  if (!temp) return fail(temp.error());
  std::string text = ascii_json(nlohmann::json(items));
  std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = files::write_all(temp->fd(), bytes); !written) return written;
  return temp->publish_replacing(file);
}

std::string restore_page_items_script(std::string_view origin, const PageItems& items) {
  auto arguments = nlohmann::json::array({std::string(origin), items, page_key_prefix, restored_mark});
  return std::string(restore_function) + "(..." + ascii_json(arguments) + ");";
}

}  // namespace vireta_app
