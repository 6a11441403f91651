// The settings screen's routes, the studio card, and the state of the local number reader.

#include "serve/routes.h"
#include "vision.h"

namespace serve {
namespace {

using nlohmann::json;

// id is what the client sends back; name is what the screen shows.
struct Preset {
  std::string_view id;
  std::string_view name;
};

// In the order the settings screen lists them.
constexpr Preset presets[] = {
    {"auto", "Auto"},  {"vivid", "Vivace"}, {"sport", "Pista"},
    {"warm", "Caldo"}, {"cool", "Freddo"},  {"bw", "Bianco e nero"},
};

// Builds one {id, name} object for each preset, keeping the order of presets.
json preset_list() {
  auto list = json::array();
  for (const auto& preset : presets) list.push_back({{"id", preset.id}, {"name", preset.name}});
  return list;
}

}  // namespace

// Gives the library path, the presets, the stored settings and the program version in one answer.
// It fails only when the settings cannot be read.
Result<Response> settings_read(const Call& call) {
  auto settings = call.state.library.settings();
  if (!settings) return fail(settings.error());
  return ok_json({
      {"library_path", call.state.library_path.string()},
      {"presets", preset_list()},
      {"settings", std::move(*settings)},
      {"version", program_version},
  });
}

Result<Response> settings_save(const Call& call) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  // A body that is not an object, or has no "settings", passes JSON null to save_settings.
  json form = body->is_object() && body->contains("settings") ? (*body)["settings"] : json(nullptr);
  if (auto saved = call.state.library.save_settings(form); !saved) return fail(saved.error());
  return ok_response();
}

// The library builds the card, and it is sent back unchanged.
Result<Response> studio_card(const Call& call) {
  auto card = call.state.library.studio_card();
  if (!card) return fail(card.error());
  return ok_json(*card);
}

// bytes is the reader's total size, check is JSON null when no check was saved, engine says
// whether the server binary was found, and ready says whether the model in the library's model
// directory is usable.
Result<Response> model_state(const Call& call) {
  const auto& library_path = call.state.library_path;
  auto check = vision::saved_computer_check(library_path);
  return ok_json({
      {"bytes", call.state.vision.total_bytes()},
      {"check", check ? std::move(*check) : json(nullptr)},
      {"engine", vision::server_binary().has_value()},
      {"ready", vision::model_ready(vision::model_dir(library_path), call.state.vision)},
  });
}

// Both answer the job status at once; the body must be JSON even though nothing of it is read.
Result<Response> start_model_download(const Call& call) {
  // The parsed body is thrown away; only a parse failure matters here.
  if (auto body = parse_json(call.body); !body) return fail(body.error());
  // The download goes into the model directory under the library path.
  return start_job(call, JobKind::Model, "", model_work(vision::model_dir(call.state.library_path), call.state.vision));
}

Result<Response> start_computer_check(const Call& call) {
  if (auto body = parse_json(call.body); !body) return fail(body.error());
  return start_job(call, JobKind::Check, "", check_work(call.state.library_path, call.state.vision));
}

}  // namespace serve
