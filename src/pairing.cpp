#include "pairing.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <system_error>

#include "text.h"

namespace pairing {
namespace {

constexpr std::array<std::string_view, 9> kRawExtensions = {"cr2", "cr3", "nef", "nrw", "arw",
                                                            "dng", "raf", "orf", "rw2"};
constexpr std::array<std::string_view, 3> kRasterExtensions = {"jpg", "jpeg", "png"};

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;  // raw bytes, case kept
};

// Splits the last component at its last dot; a dot in first place starts a hidden name, not an extension.
std::optional<NameParts> split_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return NameParts{name, std::nullopt};
  return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

bool is_one_of(const std::optional<std::string>& ext, std::span<const std::string_view> list) {
  return ext && std::ranges::find(list, *ext) != list.end();
}

}  // namespace

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  auto parts = split_name(path);
  if (!parts || !parts->extension || parts->extension->empty()) return std::nullopt;
  if (!text::is_valid_utf8(*parts->extension)) return std::nullopt;
  return text::lower_ascii(*parts->extension);
}

bool is_raw(const std::filesystem::path& path) { return is_one_of(extension_of(path), kRawExtensions); }

bool is_supported(const std::filesystem::path& path) {
  auto ext = extension_of(path);
  return is_one_of(ext, kRawExtensions) || is_one_of(ext, kRasterExtensions);
}

std::optional<std::string> logical_pair_key(const std::filesystem::path& path) {
  if (!is_supported(path)) return std::nullopt;
  auto parts = split_name(path);
  if (!parts) return std::nullopt;
  // A bare file name lives in the current folder; keying it there lets "a.jpg" and "./a.jpg" agree.
  std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(parent, ec);
  if (ec) folder = parent;
  // Names that are not UTF-8 would be stored with replacement characters and could collide.
  if (!text::is_valid_utf8(folder.native()) || !text::is_valid_utf8(parts->stem)) return std::nullopt;
  return folder.native() + "|" + text::lower_ascii(parts->stem);
}

}  // namespace pairing
