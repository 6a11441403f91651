#include "page_storage.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>

#include "files.h"

namespace vireta_app {
namespace {

// Session storage lasts as long as the window and survives the page's reloads, so it tells the
// first page of a window from those after it.
constexpr std::string_view restored_mark = "vireta.restored";

// Called with the page's origin, the kept items, the page's prefix and the mark.
constexpr std::string_view restore_function = R"js(((origin, kept, prefix, mark) => {
  if (location.origin !== origin) return;
  try {
    if (sessionStorage.getItem(mark) !== null) return;
    sessionStorage.setItem(mark, '1');
    const keys = Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i));
    for (const key of keys) {
      if (key.startsWith(prefix) && !Object.hasOwn(kept, key)) localStorage.removeItem(key);
    }
    for (const [key, value] of Object.entries(kept)) localStorage.setItem(key, value);
  } catch {
    // A storage that cannot be used: the page starts as on a library never opened.
  }
}))js";

// In ASCII: JSON is also a JavaScript literal, and nothing in the text can end the literal early.
std::string ascii_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path page_storage_file(const std::filesystem::path& data_folder) {
  return data_folder / "page-storage.json";
}

PageItems page_items(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  PageItems items;
  if (!parsed.is_object()) return items;
  for (const auto& [key, value] : parsed.items()) {
    if (key.starts_with(page_key_prefix) && value.is_string()) items.emplace(key, value.get<std::string>());
  }
  return items;
}

PageItems read_page_items(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return page_items(text);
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
