#pragma once
// XMP keyword sidecars: a small packet beside an original, same name, extension "xmp", whose
// subject list holds race numbers and rider details. A sidecar is ours when it carries our
// marker; only ours is ever rewritten.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace library {

struct XmpReport {
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;  // another program's sidecars, and files that are not UTF-8 text
  // The sidecars not written, then one line for each photo left without because its files are gone.
  std::vector<std::string> errors{};
  std::uint64_t unreachable = 0;  // photos whose files are gone
};

}  // namespace library

namespace xmp {

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a sidecar holds that marks it as written by this program.
inline constexpr std::string_view kMarker = "xmp:CreatorTool=\"Vireta\"";

// & < > and the double quotation mark as entities; everything else unchanged.
std::string escape(std::string_view text);
// The text without the characters XML 1.0 does not allow (control characters but tab, line feed
// and carriage return; U+FFFE and U+FFFF); invalid UTF-8 becomes U+FFFD.
std::string xml_clean(std::string_view text);
// The nine-line packet with the keywords escaped, in order.
std::string sidecar_xml(const std::vector<std::string>& keywords);
// The original's path with the part of its name after the last dot replaced by "xmp"; a name
// without a dot, or whose only dot comes first, gets ".xmp" appended.
std::filesystem::path sidecar_path(const std::filesystem::path& original);

enum class Outcome { Written, Skipped };
// Creates the sidecar, or rewrites it when it is ours; another program's is left alone. A folder,
// a symbolic link or a device at the path is "not a plain file: {}", never followed.
Result<Outcome> write_sidecar(const std::filesystem::path& original, const std::vector<std::string>& keywords);

}  // namespace xmp
