// One question to the model server: the streamed chat-completions request and the tokens of its
// answer turned into the race numbers read, with their confidences.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "text.h"
#include "vision.h"
#include "vision/http.h"

namespace vision {
namespace {

using nlohmann::json;

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(unsigned char c) { return ascii_letter(c) || ascii_digit(c); }

// Accepts one optional leading '+' followed only by ASCII digits, so "+007" gives 7. Empty text, a
// lone "+", any other character, or a value above 4294967295 gives nothing. The limit is checked
// after every digit, so the 64-bit value cannot overflow.
std::optional<std::uint32_t> unsigned_integer(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned char c : name) {
    if (!ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A run of letters and digits being collected, with the smallest probability that carried it.
struct Run {
  std::string text;
  // Starts at 1.0 and is only ever lowered.
  float confidence = 1.0f;
};

// rules.read_number decides whether the collected text counts as a number. Rejected text is
// dropped, and the run is reset either way.
void finish(Run& run, const recognize::EventRules& rules, Reading& reading) {
  if (run.text.empty()) return;
  if (auto number = rules.read_number(run.text)) reading.entries.push_back({std::move(*number), run.confidence});
  run = Run{};
}

// The streamed answer, read as it comes.
struct Stream {
  // A reference: the rules must outlive the stream.
  const recognize::EventRules& rules;
  std::string pending{};  // bytes of a line not yet ended
  std::string answer{};   // the joined text pieces
  // Each token's confidence is exp(logprob), or 0 when no logprob came.
  std::vector<Token> tokens{};
  std::optional<error::Error> failure{};
  bool done = false;     // "[DONE]" seen
  bool stopped = false;  // a crowd: the rest is not awaited
};

// A last token that ends in a letter or digit may continue in the next token. In that case the
// last entry is dropped: with tokens "12, 3" the "3" could still become "34", so only 12 is kept.
Reading partial_reading(const Stream& stream) {
  auto reading = reading_from_tokens(stream.tokens, stream.rules);
  if (!stream.tokens.empty() && !stream.tokens.back().text.empty() &&
      ascii_alnum(static_cast<unsigned char>(stream.tokens.back().text.back())) && !reading.entries.empty())
    reading.entries.pop_back();
  return reading;
}

error::Error unreadable(std::string_view why) {
  return error::Error::model_server("Risposta illeggibile dal lettore: " + std::string(why));
}

// A missing path yields null and is ignored. A logprob of -0.01 becomes a confidence of about
// 0.990.
void take_event(Stream& stream, const json& event) {
  if (auto content = event.value(json::json_pointer("/choices/0/delta/content"), json()); content.is_string())
    stream.answer += content.get<std::string>();
  auto pieces = event.value(json::json_pointer("/choices/0/logprobs/content"), json());
  if (!pieces.is_array()) return;
  for (const auto& piece : pieces) {
    if (!piece.is_object() || !piece.contains("token") || !piece["token"].is_string()) continue;
    float confidence = 0.0f;
    if (auto logprob = piece.find("logprob"); logprob != piece.end() && logprob->is_number())
      confidence = static_cast<float>(std::exp(logprob->get<double>()));
    stream.tokens.push_back({piece["token"].get<std::string>(), confidence});
  }
}

// One line of the answer; false once the reading is over.
bool take_line(Stream& stream, std::string line) {
  // Removes the CR of lines that end in CRLF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) {
    stream.failure = unreadable("stream did not contain valid UTF-8");
    return false;
  }
  // Lines that do not start with "data: ", such as blank separators, are skipped and reading goes
  // on.
  if (line.size() < 6 || !line.starts_with("data: ")) return true;
  auto payload = std::string(text::trim(std::string_view(line).substr(6)));
  if (payload == "[DONE]") {
    stream.done = true;
    return false;
  }
  json event;
  try {
    event = json::parse(payload);
  } catch (const json::exception& e) {
    stream.failure = unreadable(e.what());
    return false;
  }
  take_event(stream, event);
  // The partial reading is checked after every event. Once it looks like a crowd, returning false
  // makes the write callback abort the transfer, and stopped tells read_once the abort was
  // intended.
  if (partial_reading(stream).looks_like_a_crowd()) {
    stream.stopped = true;
    return false;
  }
  return true;
}

// Appends the bytes to pending and passes each complete line to take_line, keeping any unfinished
// tail. For example, a chunk "data: {…}\ndata: {" handles the first line and keeps "data: {".
std::size_t take_stream_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& stream = *static_cast<Stream*>(user);
  std::size_t length = size * count;
  stream.pending.append(data, length);
  std::size_t start = 0;
  for (auto end = stream.pending.find('\n'); end != std::string::npos; end = stream.pending.find('\n', start)) {
    std::string line = stream.pending.substr(start, end - start);
    start = end + 1;
    // CURL_WRITEFUNC_ERROR makes curl abort the transfer.
    if (!take_line(stream, std::move(line))) return CURL_WRITEFUNC_ERROR;
  }
  stream.pending.erase(0, start);
  return length;
}

}  // namespace

// Keeps the order of first appearance and merges repeats at their highest confidence. For example,
// [7 at 0.6, 12 at 0.9, 7 at 0.8] becomes [7 at 0.8, 12 at 0.9].
Reading Reading::distinct() const {
  Reading kept;
  std::map<std::string, std::size_t, std::less<>> at;
  for (const auto& entry : entries) {
    auto [found, fresh] = at.try_emplace(entry.number, kept.entries.size());
    if (fresh)
      kept.entries.push_back(entry);
    else
      kept.entries[found->second].confidence = std::max(kept.entries[found->second].confidence, entry.confidence);
  }
  return kept;
}

std::vector<std::string> Reading::names() const {
  std::vector<std::string> texts;
  for (const auto& entry : entries) texts.push_back(entry.number);
  return texts;
}

// Names that are not plain unsigned integers are left out.
std::vector<std::uint32_t> integers_of(std::span<const std::string> names) {
  std::vector<std::uint32_t> values;
  for (const auto& name : names) {
    if (auto value = unsigned_integer(name)) values.push_back(*value);
  }
  return values;
}

// A reading looks like a crowd when it has more than 8 entries or repeats one number 3 times. It
// also does when three consecutive integers appear among its distinct numbers, such as 21, 22, 23.
// The sums use 64 bits so 4294967295 cannot wrap.
bool Reading::looks_like_a_crowd() const {
  if (entries.size() > 8) return true;
  std::map<std::string_view, int> seen;
  for (const auto& entry : entries) {
    if (++seen[entry.number] >= 3) return true;
  }
  auto names_seen = distinct().names();
  auto values = integers_of(names_seen);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (std::size_t i = 0; i + 2 < values.size(); ++i) {
    if (std::uint64_t(values[i]) + 1 == values[i + 1] && std::uint64_t(values[i]) + 2 == values[i + 2]) return true;
  }
  return false;
}

// Runs of ASCII letters and digits continue across token boundaries. A digit lowers the run's
// confidence to its token's confidence; letters do too in aviation only. For example, tokens "1"
// at 0.9 and "2" at 0.7 followed by "," give "12" at 0.7. Any other character ends the run, except
// a dash in aviation after a letter, as in "I-ABCD".
Reading reading_from_tokens(std::span<const Token> tokens, const recognize::EventRules& rules) {
  bool aviation = rules.discipline == recognize::Discipline::Aviation;
  Reading reading;
  Run run;
  for (const auto& token : tokens) {
    for (unsigned char c : token.text) {
      if (ascii_alnum(c)) {
        run.text.push_back(static_cast<char>(c));
        if (ascii_digit(c) || aviation) run.confidence = std::min(run.confidence, token.confidence);
      } else if (c == '-' && aviation &&
                 std::any_of(run.text.begin(), run.text.end(), [](unsigned char r) { return ascii_letter(r); })) {
        run.text.push_back('-');
      } else {
        finish(run, rules, reading);
      }
    }
  }
  finish(run, rules, reading);
  return reading;
}

std::string_view prompt_for(recognize::Discipline discipline) {
  using recognize::Discipline;
  // Moto gets its own prompt, Auto, Kart, Rally and Motocross share one, Aviation has its own, and
  // every other discipline gets the general sports prompt.
  switch (discipline.value()) {
    case Discipline::Moto:
      return "This is a motorsport photo. Which race numbers are painted on the motorcycles or riders (front plate, "
             "side panel, fairing, bib)? Ignore sponsor logos, lap boards, timing screens and engine sizes. Answer "
             "only with the numbers you can actually read, separated by commas, or NONE.";
    case Discipline::Auto:
    case Discipline::Kart:
    case Discipline::Rally:
    case Discipline::Motocross:
      return "This is a motorsport photo. Which race numbers are painted on the vehicles or worn by the competitors "
             "(front plate, side panel, door, bonnet, bib)? Ignore sponsor logos, lap boards and timing screens. "
             "Answer only with the numbers you can actually read, separated by commas, or NONE.";
    case Discipline::Aviation:
      return "This is an aviation photo. Which aircraft registrations or air-race numbers are painted on the aircraft? "
             "A registration is the country's letters, a dash, then letters or digits. Ignore airline names, logos "
             "and other text. Answer only with the registrations or numbers you can actually read, separated by "
             "commas, or NONE.";
    default:
      return "This is a sports photo. Which competition numbers do the athletes wear or carry (bib, number plate on "
             "the bike, helmet, swim cap, saddle cloth, body marking, the back of a leotard)? Ignore event names, "
             "years, distances, sponsor logos, timing clocks and scores on scoreboards. Answer only with the numbers "
             "you can actually read, separated by commas, or NONE.";
  }
}

// Sends the prompt and the image as a base64 data URL in a streamed request. It asks for logprobs
// of the chosen token only, temperature 0, and at most 48 tokens. The replace handler substitutes
// invalid UTF-8 in the prompt or model name instead of throwing.
std::string request_body(std::string_view model, std::string_view prompt, std::span<const std::uint8_t> jpeg) {
  json content = json::array({
      json{{"text", prompt}, {"type", "text"}},
      json{{"image_url", {{"url", "data:image/jpeg;base64," + text::base64(jpeg)}}}, {"type", "image_url"}},
  });
  json body{
      {"logprobs", true},
      {"max_tokens", 48},
      {"messages", json::array({json{{"content", std::move(content)}, {"role", "user"}}})},
      {"model", model},
      {"stream", true},
      {"temperature", 0},
      {"top_logprobs", 1},
  };
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Reading> VisionServer::read_once(std::span<const std::uint8_t> jpeg, const recognize::EventRules& rules) const {
  auto not_answered = [](std::string_view why) {
    return fail(error::Error::model_server("Il lettore dei numeri non ha risposto: " + std::string(why)));
  };
  // Proxies are turned off whenever child_ is set.
  auto curl = detail::new_curl(base_url_ + "/v1/chat/completions", child_ != nullptr);
  if (!curl) return not_answered(curl.error().display());
  CURL* c = curl->get();
  auto body = request_body(model_, prompt_for(rules.discipline), jpeg);
  detail::CurlHeaders headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // The header list stays owned by headers and is freed after the request.
  if (api_key_) headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + *api_key_).c_str()));
  Stream stream{rules};
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy POSTFIELDS, so body must live until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The time limit covers the whole request, streaming included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.reading.count()));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_stream_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
  CURLcode done = curl_easy_perform(c);
  // A failure found in the stream takes precedence over curl's code.
  if (stream.failure) return fail(*stream.failure);
  // After "[DONE]" or a crowd stop, the aborted transfer is expected and is not an error.
  if (done != CURLE_OK && !stream.stopped && !stream.done) {
    std::string why = message[0] != '\0' ? message : curl_easy_strerror(done);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Once the answer began, a failure is one of reading it.
    if (status == 0 || status >= 400) return not_answered(why);
    return fail(unreadable(why));
  }
  // A final line without a trailing newline is read once the transfer has ended normally.
  if (done == CURLE_OK && !stream.pending.empty() && !stream.done) {
    take_line(stream, std::exchange(stream.pending, {}));
    if (stream.failure) return fail(*stream.failure);
  }
  // Without logprobs, the joined answer becomes one token with confidence 0, so every number found
  // in it carries 0.
  if (stream.tokens.empty()) stream.tokens.push_back({stream.answer, 0.0f});
  return reading_from_tokens(stream.tokens, rules);
}

}  // namespace vision
