// Starting the hand-over jobs: the export into folders by number and the keyword sidecars.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "serve/routes.h"
#include "text.h"

namespace serve {
namespace {

// The home folder: HOME when it is an absolute path, else the account's own.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// The folder to export into: an absolute path as typed, "~" and "~/..." under the home folder.
// Any other text would name a folder under the server's working folder, which the photographer
// never sees, so it is refused with the sentence that asks for a folder.
Result<std::string> export_destination(std::string_view typed) {
  const auto refused = [] { return fail(error::Error::message("Scegli la cartella dove esportare.")); };
  if (typed.find('\0') != std::string_view::npos) return refused();
  if (typed.starts_with('/')) return std::string(typed);
  if (typed != "~" && !typed.starts_with("~/")) return refused();
  auto home = home_folder();
  if (!home) return refused();
  if (typed == "~") return home->string();
  return (*home / typed.substr(2)).string();
}

// The request's texts, trimmed, blank ones dropped; none when nothing is left (every number).
std::optional<std::vector<std::string>> requested_numbers(const nlohmann::json& body) {
  auto given = body.find("numbers");
  if (given == body.end() || !given->is_array()) return std::nullopt;
  std::vector<std::string> numbers;
  for (const auto& item : *given) {
    if (!item.is_string()) continue;
    auto trimmed = text::trim(item.get_ref<const std::string&>());
    if (!trimmed.empty()) numbers.emplace_back(trimmed);
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

export_::ExportKind requested_kind(const nlohmann::json& body) {
  const auto given = body.find("kind");
  const std::string kind = given != body.end() && given->is_string() ? given->get<std::string>() : std::string();
  if (kind == "jpeg") return export_::ExportKind::Jpeg;
  if (kind == "raw") return export_::ExportKind::Raw;
  if (kind == "looks") return export_::ExportKind::Looks;
  const auto with_looks = body.find("with_looks");
  const bool looks = with_looks != body.end() && with_looks->is_boolean() && with_looks->get<bool>();
  return looks ? export_::ExportKind::Looks : export_::ExportKind::Both;
}

}  // namespace

Result<Response> start_export(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto fields = text_fields(*body, "event_id", "destination");
  if (!fields) return fail(fields.error());
  auto& [event_id, typed_destination] = *fields;
  if (auto known = call.state.library.ensure_event(event_id); !known) return fail(known.error());
  auto destination = export_destination(typed_destination);
  if (!destination) return fail(destination.error());
  auto job = export_work(event_id, *destination, requested_numbers(*body), requested_kind(*body));
  return start_job(call, JobKind::Export, *destination, std::move(job));
}

Result<Response> start_xmp(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  if (auto known = call.state.library.ensure_event(*event_id); !known) return fail(known.error());
  return start_job(call, JobKind::Xmp, "", xmp_work(std::move(*event_id)));
}

}  // namespace serve
