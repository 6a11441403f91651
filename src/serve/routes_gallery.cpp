// Sharing an event's gallery: the two slots (phones and second screen), their start, stop and
// status, the QR code of the phones address, and the copy of the running addresses that the
// desktop shell reads from its own thread.

#include <map>
#include <mutex>

#include "serve/routes.h"
#include "text.h"

namespace serve {
namespace {

using nlohmann::json;

// Each server's running gallery addresses, by its slots. Read by the shell's thread; the slots'
// own mutex is never taken for it.
struct PublishedAddresses {
  std::mutex mutex;
  std::map<const Galleries*, std::vector<std::string>> urls;
};

PublishedAddresses& published() {
  // Never destroyed: gallery threads and the shell may still ask while the program ends.
  static auto* addresses = new PublishedAddresses;
  return *addresses;
}

void publish(const Galleries& galleries) {
  std::vector<std::string> urls;
  for (const auto* slot : {&galleries.screen, &galleries.phones}) {
    if (*slot) urls.push_back((*slot)->url());
  }
  auto& book = published();
  std::lock_guard lock(book.mutex);
  book.urls[&galleries] = std::move(urls);
}

json slot_json(const std::optional<gallery::GalleryShare>& slot) {
  if (!slot) return nullptr;
  return json{{"event_id", slot->event_id()}, {"url", slot->url()}};
}

Response status(const Galleries& galleries) {
  return ok_json({{"phones", slot_json(galleries.phones)}, {"screen", slot_json(galleries.screen)}});
}

const json* member(const json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto found = body.find(name);
  return found == body.end() ? nullptr : &*found;
}

bool where_is(const json& body, std::string_view slot) {
  const auto* where = member(body, "where");
  return where && where->is_string() && where->get_ref<const std::string&>() == slot;
}

// The studio's name, else the photographer's, as stored; none when both are blank.
std::optional<std::string> studio_text(const json& card) {
  for (const auto* key : {"studio_name", "photographer_name"}) {
    const auto* value = member(card, key);
    if (value && value->is_string() && !text::trim(value->get_ref<const std::string&>()).empty()) {
      return value->get<std::string>();
    }
  }
  return std::nullopt;
}

// Phones always get a watermark; the second screen only when the photographer asked for one
// and the card names someone.
std::optional<std::string> watermark_for(bool phones, const json& card) {
  auto named = studio_text(card);
  if (phones) return named.value_or("Preview");
  const auto* wanted = member(card, "watermark");
  if (named && wanted && wanted->is_boolean() && wanted->get<bool>()) return named;
  return std::nullopt;
}

Result<Response> qr_code(Galleries& galleries) {
  if (!galleries.phones) return fail(error::Error::message("La galleria per i telefoni non è attiva."));
  auto svg = gallery::qr_svg(galleries.phones->url());
  if (!svg) return fail(svg.error());
  auto type = header("Content-Type", "image/svg+xml");
  if (!type) return fail(type.error());
  auto cache = header("Cache-Control", "no-store");
  if (!cache) return fail(cache.error());
  return Response{200, {std::move(*type), std::move(*cache)}, std::move(*svg)};
}

Result<Response> start_gallery(const Call& call, Galleries& galleries) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  auto event_id = text_field(*body, "event_id");
  if (!event_id) return fail(event_id.error());
  bool phones = where_is(*body, "phones");
  auto card = call.state.library.studio_card();
  if (!card) return fail(card.error());
  auto& slot = phones ? galleries.phones : galleries.screen;
  // The old gallery stops before the new one starts, so the two never run side by side.
  slot.reset();
  publish(galleries);
  auto share = gallery::start(call.state.library_path, *event_id, phones, watermark_for(phones, *card),
                              call.state.phones_address);
  if (!share) return fail(share.error());
  slot.emplace(std::move(*share));
  publish(galleries);
  return status(galleries);
}

Result<Response> stop_gallery(const Call& call, Galleries& galleries) {
  auto body = parse_json(call.body);
  if (!body) return fail(body.error());
  bool phones = where_is(*body, "phones");
  bool screen = where_is(*body, "screen");
  if (!screen) galleries.phones.reset();
  if (!phones) galleries.screen.reset();
  publish(galleries);
  return status(galleries);
}

}  // namespace

Galleries::~Galleries() {
  auto& book = published();
  std::lock_guard lock(book.mutex);
  book.urls.erase(this);
}

bool is_gallery_address(std::string_view address) {
  auto& book = published();
  std::lock_guard lock(book.mutex);
  for (const auto& [owner, urls] : book.urls) {
    for (const auto& url : urls) {
      if (url == address) return true;
    }
  }
  return false;
}

std::optional<Result<Response>> gallery_route(const Call& call) {
  bool get = call.method == "GET";
  bool post = call.method == "POST";
  const auto& path = call.path;
  bool ours = (get && (path == "/api/gallery" || path == "/gallery-qr.svg")) ||
              (post && (path == "/api/gallery/start" || path == "/api/gallery/stop"));
  if (!ours) return std::nullopt;
  auto& galleries = *call.state.galleries;
  std::lock_guard lock(galleries.mutex);
  if (path == "/api/gallery") return status(galleries);
  if (path == "/gallery-qr.svg") return qr_code(galleries);
  if (path == "/api/gallery/start") return start_gallery(call, galleries);
  return stop_gallery(call, galleries);
}

}  // namespace serve
