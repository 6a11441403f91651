/*
 * Writes XMP sidecars that list keywords beside each original. write_sidecar derives the path,
 * builds the packet with sidecar_xml, and checks the existing entry with lstat. A missing file is
 * created new; a plain file is rewritten only when it is UTF-8 and holds kMarker. Every write goes
 * through a temporary file in the same folder and is then put in place.
 */
#include "xmp.h"

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <vector>

#include "files.h"
#include "text.h"

namespace xmp {
namespace {

namespace fs = std::filesystem;

// Below 0x20 only tab, line feed and carriage return pass; above, only U+FFFE and U+FFFF are
// refused.
bool xml_allows(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xFFFE && c != 0xFFFF;
}

// A view over the same bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads in 64 KiB pieces and stops at the first piece shorter than full. A file of exactly 64 KiB
// therefore takes a second read that returns 0 bytes.
Result<std::string> read_whole(int fd) {
  std::string content;
  std::vector<std::uint8_t> piece(64 * 1024);
  for (;;) {
    auto got = files::read_full(fd, piece);
    if (!got) return fail(got.error());
    content.append(reinterpret_cast<const char*>(piece.data()), *got);
    if (*got < piece.size()) return content;
  }
}

// The content when it is UTF-8 text that can be read; none otherwise (it is then left alone).
std::optional<std::string> readable_text(const fs::path& sidecar) {
  auto fd = files::open_regular(sidecar, false);
  if (!fd) return std::nullopt;
  auto content = read_whole(fd->get());
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Written whole under a hidden name beside it, then put in place: a failure keeps what was there.
Status write_packet(const fs::path& sidecar, std::string_view packet, bool replace, mode_t mode) {
  // A bare file name has an empty parent, so the current folder is used instead.
  auto temp = files::TempFile::create_in(sidecar.parent_path().empty() ? fs::path(".") : sidecar.parent_path());
  if (!temp) return fail(temp.error());
  if (auto written = files::write_all(temp->fd(), bytes_of(packet)); !written) return written;
  // A rewrite keeps the old sidecar's permission bits; mode & 07777 drops the file-type bits from
  // st_mode. A newly created sidecar keeps whatever mode the temporary file was given.
  if (replace && ::fchmod(temp->fd(), mode & 07777) != 0) return fail(error::Error::io_errno(errno));
  return replace ? temp->publish_replacing(sidecar) : temp->publish_new(sidecar);
}

}  // namespace

// The apostrophe is passed through unchanged, as are all other bytes, including multi-byte UTF-8.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Characters XML refuses are dropped, while allowed ones are copied as their own bytes.
std::string xml_clean(std::string_view text) {
  return text::map_chars(text, [](std::string& out, char32_t c, std::string_view bytes) {
    if (xml_allows(c)) out += bytes;
  });
}

std::string sidecar_xml(const std::vector<std::string>& keywords) {
  std::string xml =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"Vireta\">\n"
      "<dc:subject><rdf:Bag>";
  for (const auto& keyword : keywords) xml += "<rdf:li>" + escape(keyword) + "</rdf:li>";
  xml +=
      "</rdf:Bag></dc:subject>\n"
      "</rdf:Description>\n"
      "</rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>\n";
  return xml;
}

// "IMG_1.CR2" becomes "IMG_1.xmp", "a.b.jpg" becomes "a.b.xmp", and ".hidden" or "notes" becomes
// ".hidden.xmp" or "notes.xmp". Only the file name changes; the folder stays.
fs::path sidecar_path(const fs::path& original) {
  const std::string name = original.filename().native();
  const auto dot = name.rfind('.');
  fs::path sidecar = original;
  if (dot == std::string::npos || dot == 0) {
    sidecar.replace_filename(name + ".xmp");
  } else {
    sidecar.replace_filename(name.substr(0, dot) + ".xmp");
  }
  return sidecar;
}

// lstat does not follow a symbolic link, so a link is seen as not a plain file. Any lstat error
// other than ENOENT is returned. An absent sidecar is published as new.
Result<Outcome> write_sidecar(const fs::path& original, const std::vector<std::string>& keywords) {
  const fs::path sidecar = sidecar_path(original);
  const std::string packet = sidecar_xml(keywords);
  struct stat info {};
  if (::lstat(sidecar.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(error::Error::io_errno(errno));
    if (auto created = write_packet(sidecar, packet, false, 0); !created) return fail(created.error());
    return Outcome::Written;
  }
  if (!S_ISREG(info.st_mode)) return fail(error::Error::message("not a plain file: " + sidecar.string()));
  auto content = readable_text(sidecar);
  // A file that cannot be opened or read, is not UTF-8, or lacks the marker belongs to someone
  // else and is skipped, not treated as an error.
  if (!content || content->find(kMarker) == std::string::npos) return Outcome::Skipped;
  if (auto refreshed = write_packet(sidecar, packet, true, info.st_mode); !refreshed) return fail(refreshed.error());
  return Outcome::Written;
}

}  // namespace xmp
