// The client of the online reading service: one photo per request, reduced to a small JPEG and
// sent with the account's credentials; the answer becomes a decision under the event's rules, or
// the photo's failure, whose kind tells the caller whether to go on. A batch's photos travel in
// threads of their own, which share only what they borrow read-only.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cloud.h"
#include "http.h"
#include "image.h"
#include "library.h"
#include "text.h"
#include "thumbs.h"

namespace cloud {
namespace {

using nlohmann::json;

// The endpoint is appended to the credentials' base. When the base comes from
// take_credentials_from_environment, its trailing slashes are already removed, so the joined URL
// has a single slash before "api".
constexpr std::string_view analysis_path = "/api/v1/analysis";
// This is the prefix of kind-0 failures, raised when no answer's head arrived. The libcurl
// description follows its trailing space.
constexpr std::string_view not_called =
    "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. ";
constexpr std::string_view default_refusal = "Il servizio online ha rifiutato la richiesta.";
// This is the longest side, in pixels, of the image sent. A photo whose longest side is at or
// below it is not resized after decoding.
constexpr std::uint32_t sent_longest_side = 1024;
constexpr int sent_quality = 80;

// The kind is what concerns_photo_only and to_error read to decide whether the online work goes on
// and how the failure is reported.
Asked failure(int kind, std::string message) { return std::unexpected(Failure{kind, std::move(message)}); }

// The variable's value, removed from the environment so that no child process inherits it.
std::optional<std::string> take_environment(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken;
  // An empty value counts as unset, but the variable is removed from the environment either way.
  if (value != nullptr && *value != '\0') taken = std::string(value);
  ::unsetenv(name);
  return taken;
}

bool loopback_host(const std::string& host) {
  // The bracketed form is how libcurl's host part returns the IPv6 loopback.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// One URL part as libcurl reads it, the parser that the request itself will use.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A part the URL lacks, such as a user, gives nullopt. base_allowed relies on this.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  // The copy is taken before curl_free releases libcurl's buffer.
  std::string copy(text);
  curl_free(text);
  return copy;
}

// Compact, keys in alphabetical order; motorcycle racing is sent by leaving "discipline" out.
std::string request_body(const Credentials& credentials, std::span<const std::uint8_t> jpeg,
                         recognize::Discipline discipline) {
  // nlohmann::json objects keep their keys sorted, so the dump lists device_id, discipline,
  // image_base64 and key in that order, whatever order they were inserted.
  json body{
      {"device_id", credentials.device},
      {"image_base64", text::base64(jpeg)},
      {"key", std::string(credentials.key.for_request())},
  };
  if (discipline != recognize::Discipline::Moto) body["discipline"] = discipline.as_str();
  // An indent of -1 gives output with no newlines. The replace handler substitutes invalid UTF-8
  // in any string instead of throwing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The code and the status are independent: a transfer may fail after the status line arrived. For
// that reason ask looks at the status first.
struct Exchange {
  CURLcode code = CURLE_OK;
  // 0 when no answer's head arrived.
  long status = 0;
  std::string body;
  // This is set only when the code is not CURLE_OK.
  std::string description;
};

// One POST, no redirect followed, the whole exchange within the time limit.
Exchange post(const Credentials& credentials, const std::string& body) {
  Exchange exchange;
  auto easy = http::new_easy();
  if (!easy) {
    // With no handle, the exchange looks like a transport failure with status 0, which ask reports
    // as kind 0.
    exchange.code = CURLE_FAILED_INIT;
    exchange.description = curl_easy_strerror(exchange.code);
    return exchange;
  }
  // It is zeroed so that an empty first byte means libcurl wrote no detailed message during
  // perform.
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string url = credentials.base + std::string(analysis_path);
  // "Expect:" keeps libcurl from adding a header of its own and waiting for the service's go-ahead.
  http::HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // release hands the list to curl_slist_append, which returns the new head. reset takes that head
  // back, so HeaderList frees the whole list.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // ask_each runs requests on several threads, so libcurl is told not to use signals for its
  // timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The limit covers the whole transfer, from connecting to the last byte of the answer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(credentials.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy POSTFIELDS. The caller's body string outlives curl_easy_perform, which
  // returns before post does.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, http::append_to_string);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange.body);
  exchange.code = curl_easy_perform(c);
  // The response code stays 0 when no head arrived, which is the case ask reports as "not called".
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.status);
  if (exchange.code != CURLE_OK) exchange.description = error_text[0] ? error_text : curl_easy_strerror(exchange.code);
  return exchange;
}

Asked refused(long status, const std::string& body) {
  std::string message(default_refusal);
  // Parsing does not throw. A body that is not JSON yields a discarded value, which is not an
  // object, so the default message stays.
  auto answer = json::parse(body, nullptr, false);
  if (answer.is_object()) {
    auto given = answer.find("error");
    if (given != answer.end() && given->is_string()) message = given->get<std::string>();
  }
  // A 413 gives kind 2, which concerns the photo alone. A 401 or 403 gives kind 4, and a 402 or
  // 429 gives kind 1; to_error turns both into cloud failures. Any other status of 400 or more,
  // such as 503, gives kind 3.
  switch (status) {
    case 400:
    case 413:
    // Only the photo-level kind gets the sentence saying no number was assigned.
    case 422: return failure(2, message + " Nessun numero è stato assegnato.");
    case 401:
    case 403: return failure(4, std::move(message));
    case 402:
    case 429: return failure(1, std::move(message));
    default: return failure(3, std::move(message));
  }
}

// This returns null for a non-object or a missing member, so lookups on a malformed answer never
// throw.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A value that is not a boolean, such as the string "true", counts as absent.
bool flag_or(const json* value, bool absent) { return value && value->is_boolean() ? value->get<bool>() : absent; }

std::optional<std::string> scene_of(const json& answer) {
  const auto* scene = member(answer, "scene");
  if (!scene || !scene->is_string()) return std::nullopt;
  const auto& text = scene->get_ref<const std::string&>();
  // Any scene name other than these three is dropped, as if none were given.
  if (text == "people" || text == "race" || text == "pack") return text;
  return std::nullopt;
}

Answer answer_of(const json& answer, const recognize::EventRules& rules) {
  const auto* model = member(answer, "model");
  const std::string engine = model && model->is_string() ? model->get<std::string>() : "cloud";
  // When manual_review is missing, every number goes to review. Only an explicit false lets clear
  // candidates be confirmed.
  const bool all_to_review = flag_or(member(answer, "manual_review"), true);
  std::vector<std::string> confirmed;
  std::vector<std::string> review;
  if (const auto* candidates = member(answer, "candidates"); candidates && candidates->is_array()) {
    for (const auto& candidate : *candidates) {
      const auto* number = member(candidate, "number");
      if (!number || !number->is_string()) continue;
      // A missing clear flag means clear. So with manual_review false, {"number":"12"} is
      // confirmed and {"number":"7","clear":false} goes to review.
      const bool clear = flag_or(member(candidate, "clear"), true);
      (all_to_review || !clear ? review : confirmed).push_back(number->get<std::string>());
    }
  }
  auto scene = scene_of(answer);
  // A "pack" scene drops the review numbers, so only the confirmed numbers reach
  // from_cloud_numbers.
  if (scene == "pack") review.clear();
  auto decision = recognize::from_cloud_numbers(confirmed, review, engine, rules);
  decision.scene = std::move(scene);
  return Answer{std::move(decision)};
}

// The fitting box of a photo larger than the limit, in 32-bit float as the service's other
// clients compute it: 6048 x 4024 gives 1023 x 681, where double precision would give 1024.
image::Size sent_box(image::Size full) {
  const float scale = static_cast<float>(sent_longest_side) / static_cast<float>(std::max(full.width, full.height));
  const float width = static_cast<float>(full.width) * scale;
  const float height = static_cast<float>(full.height) * scale;
  // The casts truncate toward zero. The floor of 1 keeps a very thin photo, such as 10000 x 5,
  // from getting a side of zero pixels.
  return {static_cast<std::uint32_t>(std::max(width, 1.0f)), static_cast<std::uint32_t>(std::max(height, 1.0f))};
}

}  // namespace

error::Error to_error(const Failure& failure) {
  // Kinds 1 and 4 come from statuses 401, 402, 403 and 429. Every other kind becomes a plain
  // message.
  if (failure.kind == 1 || failure.kind == 4) return error::Error::cloud_failure(failure.message);
  return error::Error::message(failure.message);
}

bool base_allowed(std::string_view base) {
  // The URL is parsed with libcurl, the same parser the request uses, so the host checked here is
  // the host contacted.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return false;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  // A URL that carries user information is refused, as is one with no scheme or no host.
  if (!scheme || !host || url_part(url.get(), CURLUPART_USER)) return false;
  return *scheme == "https" || (*scheme == "http" && loopback_host(*host));
}

std::optional<Credentials> take_credentials_from_environment() {
  // All three variables are taken before any check, so none is left in the environment even when
  // online reading is turned off.
  auto base = take_environment("VIRETA_CLOUD_URL");
  auto key = take_environment("VIRETA_CLOUD_KEY");
  auto device = take_environment("VIRETA_CLOUD_DEVICE");
  if (!base && !key && !device) return std::nullopt;
  if (!base || !key || !device) {
    std::cerr << "lettura online spenta: servono VIRETA_CLOUD_URL, VIRETA_CLOUD_KEY e VIRETA_CLOUD_DEVICE\n";
    return std::nullopt;
  }
  while (base->ends_with('/')) base->pop_back();
  if (!base_allowed(*base)) {
    std::cerr << "lettura online spenta: VIRETA_CLOUD_URL deve essere https, o http verso 127.0.0.1\n";
    return std::nullopt;
  }
  return Credentials{std::move(*base), AccountKey(std::move(*key)), std::move(*device)};
}

Asked ask(const Credentials& credentials, std::span<const std::uint8_t> jpeg, const recognize::EventRules& rules) {
  // An empty JPEG is kind 2 and concerns only that photo.
  if (jpeg.empty()) return failure(2, "Nessun JPEG da mandare. Il RAW non viene caricato.");
  const auto exchange = post(credentials, request_body(credentials, jpeg, rules.discipline));
  if (exchange.status == 0) return failure(0, std::string(not_called) + exchange.description);
  // A refusal is judged by its status even if the transfer then broke, because refused needs only
  // the status to choose a kind.
  if (exchange.status >= 400) return refused(exchange.status, exchange.body);
  // A transfer cut after a success status is kind 0, because its body cannot be relied on.
  if (exchange.code != CURLE_OK) return failure(0, "Risposta interrotta: " + exchange.description);
  auto answer = json::parse(exchange.body, nullptr, false);
  if (answer.is_discarded()) return failure(2, "La risposta del modello non è JSON. Nessun numero è stato assegnato.");
  return answer_of(answer, rules);
}

Result<std::vector<std::uint8_t>> reduced_jpeg(const std::filesystem::path& readable_image) {
  auto format = image::format_of_extension(readable_image);
  if (!format) return fail(error::Error::image(readable_image.string() + ": unsupported image format"));
  // Reading is capped at 2^30 bytes.
  auto bytes = image::read_bytes(readable_image, std::uint64_t{1} << 30);
  if (!bytes) return fail(error::Error::image(readable_image.string() + ": " + bytes.error().display()));
  // The orientation is read from the original bytes but applied last, so the rotation works on the
  // reduced image.
  auto orientation = thumbs::orientation_in(*bytes);
  if (!orientation) return fail(error::Error::image(readable_image.string() + ": " + orientation.error().display()));
  // Decoded at the smallest scale that still covers the box, then resized once.
  auto decoded = image::decode_reduced(*bytes, *format, sent_longest_side);
  if (!decoded) return fail(decoded.error());
  auto img = image::to_rgb8(decoded->image);
  const auto full = decoded->full;
  if (std::max(full.width, full.height) > sent_longest_side) {
    const auto box = sent_box(full);
    // The final size comes from image::fit_size within the float-computed box.
    const auto size = image::fit_size(full, box.width, box.height);
    img = image::resize_exact(img, size.width, size.height);
  }
  return image::encode_jpeg(thumbs::apply_orientation(std::move(img), *orientation), sent_quality);
}

std::vector<Asked> ask_each(std::size_t count, const std::function<Asked(std::size_t)>& ask_one) {
  std::vector<std::future<Asked>> threads;
  threads.reserve(count);
  // Each index gets its own thread immediately, with no limit on how many run at once.
  for (std::size_t i = 0; i < count; ++i) threads.push_back(std::async(std::launch::async, ask_one, i));
  std::vector<Asked> results;
  results.reserve(count);
  // The results come back in index order, whatever order the threads finish in.
  for (auto& thread : threads) {
    try {
      results.push_back(thread.get());
    } catch (...) {
      // An exception thrown by a task becomes a kind-2 failure of that photo alone.
      results.push_back(failure(2, "errore interno"));
    }
  }
  return results;
}

std::vector<Asked> ask_batch(const Credentials& credentials, const recognize::EventRules& rules,
                             std::span<const Result<std::filesystem::path>> photos) {
  // The lambda borrows credentials, rules and photos by reference. They outlive the threads
  // because ask_each takes every future before returning.
  return ask_each(photos.size(), [&](std::size_t i) -> Asked {
    const auto& photo = photos[i];
    // A photo with no readable image, or whose reduction failed, is a kind-2 failure and is read
    // locally later.
    if (!photo) return failure(2, photo.error().display());
    auto jpeg = reduced_jpeg(*photo);
    if (!jpeg) return failure(2, jpeg.error().display());
    return ask(credentials, *jpeg, rules);
  });
}

std::vector<std::string> take_batch(std::deque<std::string>& queue) {
  std::vector<std::string> batch;
  // This takes at most batch_size ids from the front: fewer when the queue runs short, and none
  // when it is empty.
  while (batch.size() < batch_size && !queue.empty()) {
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return batch;
}

std::vector<Result<std::filesystem::path>> prepare_photos(library::Library& library,
                                                          std::span<const std::string> asset_ids) {
  std::vector<Result<std::filesystem::path>> photos;
  photos.reserve(asset_ids.size());
  // Failures stay in place, so photos[i] matches asset_ids[i], and read_batch_online pairs results
  // with sent by that index.
  for (const auto& id : asset_ids) photos.push_back(library.readable_image(id, library::ImageUse::ReadNumbers));
  return photos;
}

}  // namespace cloud
