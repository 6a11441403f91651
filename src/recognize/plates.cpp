// Number plates and bibs: bright compact areas wider than high, each read as one line of text.

#include <glib.h>

#include <algorithm>
#include <cstdint>

#include "pool.h"
#include "recognize.h"
#include "recognize/common.h"
#include "text.h"

namespace recognize {
namespace {

constexpr std::uint32_t search_width = 320;
constexpr std::uint8_t bright_grey = 190;
constexpr std::size_t min_pixels = 30;
constexpr std::int64_t min_height = 6;
constexpr std::int64_t min_width = 8;
constexpr float min_fill = 0.5f;
constexpr float min_aspect = 1.15f;
constexpr float max_aspect = 6.0f;

constexpr float margin_share = 0.18f;
constexpr std::int32_t min_margin = 2;
// A crop smaller than this after the margins would lose the digits: the whole box is read instead.
constexpr std::int32_t min_inner_side = 12;

constexpr unsigned single_line_mode = 7;
constexpr unsigned raw_line_mode = 13;
constexpr float agreed_confidence = 90.0f;
constexpr float disputed_confidence = 45.0f;

constexpr std::string_view plate_failed = "Tesseract non ha letto la tabella. Nessun numero è stato assegnato.";

// One 4-connected area of set pixels on the search copy.
struct Component {
  std::size_t pixels = 0;
  std::uint32_t min_x, min_y, max_x, max_y;
};

Component fill_component(const std::vector<std::uint8_t>& set, std::vector<std::uint8_t>& visited, std::uint32_t w,
                         std::uint32_t h, std::size_t start, std::vector<std::size_t>& stack) {
  Component c{0, std::uint32_t(start % w), std::uint32_t(start / w), std::uint32_t(start % w),
              std::uint32_t(start / w)};
  visited[start] = 1;
  stack.assign(1, start);
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const std::uint32_t x = std::uint32_t(i % w), y = std::uint32_t(i / w);
    ++c.pixels;
    c.min_x = std::min(c.min_x, x);
    c.max_x = std::max(c.max_x, x);
    c.min_y = std::min(c.min_y, y);
    c.max_y = std::max(c.max_y, y);
    const auto visit = [&](std::size_t j) {
      if (set[j] && !visited[j]) {
        visited[j] = 1;
        stack.push_back(j);
      }
    };
    if (x > 0) visit(i - 1);
    if (x + 1 < w) visit(i + 1);
    if (y > 0) visit(i - w);
    if (y + 1 < h) visit(i + w);
  }
  return c;
}

bool plate_like(const Component& c) {
  const std::int64_t bw = std::int64_t(c.max_x) - c.min_x + 1;
  const std::int64_t bh = std::int64_t(c.max_y) - c.min_y + 1;
  if (c.pixels < min_pixels || bh < min_height || bw < min_width) return false;
  const float fill = float(c.pixels) / float(bw * bh);
  const float aspect = float(bw) / float(bh);
  return fill >= min_fill && aspect >= min_aspect && aspect <= max_aspect;
}

// The part of the box worth reading: without its rim, unless that leaves too little.
Box crop_of(const Box& b) {
  const std::int32_t pad_x = std::max(std::int32_t(float(b.width) * margin_share), min_margin);
  const std::int32_t pad_y = std::max(std::int32_t(float(b.height) * margin_share), min_margin);
  if (b.width - 2 * pad_x >= min_inner_side && b.height - 2 * pad_y >= min_inner_side)
    return Box{b.x + pad_x, b.y + pad_y, b.width - 2 * pad_x, b.height - 2 * pad_y};
  return b;
}

image::Image cut(const image::Image& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  image::Image out{std::uint32_t(x1 - x0), std::uint32_t(y1 - y0), img.channels, {}};
  out.pixels.resize(out.stride() * out.height);
  for (std::int64_t y = y0; y < y1; ++y) {
    const auto* row = img.pixels.data() + std::size_t(y) * img.stride() + std::size_t(x0) * img.channels;
    std::copy_n(row, out.stride(), out.pixels.data() + std::size_t(y - y0) * out.stride());
  }
  return out;
}

// The crop of one candidate as PNG bytes; none when it lies outside the image.
Result<std::optional<std::vector<std::uint8_t>>> crop_png(const image::Image& img, const Box& box) {
  const Box c = crop_of(box);
  const std::int64_t x0 = std::max<std::int64_t>(c.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(c.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t(c.x) + c.width, 0), img.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t(c.y) + c.height, 0), img.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  auto png = image::encode_png(cut(img, x0, y0, x1, y1), image::PngWriting::Fast);
  if (!png) return fail(png.error());
  return std::optional(std::move(*png));
}

// The words of plain OCR output, split at Unicode white space.
std::vector<std::string> words_of(std::string_view out) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = out.data(); p < out.data() + out.size();) {
    const char* next = g_utf8_next_char(p);
    if (text::is_white_space(g_utf8_get_char(p))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(p, std::size_t(next - p));
    }
    p = next;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The pieces of one word worth passing to the rules: times, fractions and decimals give none.
std::vector<std::string> pieces_of(std::string_view word) {
  std::string w(text::trim(word));
  std::ranges::transform(w, w.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  const std::size_t first = w.find_first_not_of('|');
  if (first == std::string::npos) return {};
  w = w.substr(first, w.find_last_not_of('|') - first + 1);
  if (w.find_first_of("/:") != std::string::npos) return {};
  if (w.ends_with('.')) w.pop_back();
  if (w.find('.') != std::string::npos) return {};
  return engine_tokens(w);
}

void add_new(std::vector<std::string>& list, const std::string& item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(item);
}

Result<internal::CropTokens> read_crop(std::span<const std::uint8_t> png, const EventRules& rules,
                                       const OcrOptions& options) {
  auto line = plate_tokens(png, single_line_mode, rules, options);
  if (!line) return fail(line.error());
  auto raw = plate_tokens(png, raw_line_mode, rules, options);
  if (!raw) return fail(raw.error());
  internal::CropTokens tokens{std::move(*line), false};
  tokens.agreed = tokens.list == *raw && tokens.list.size() == 1;
  if (!tokens.agreed)
    for (const auto& t : *raw) add_new(tokens.list, t);
  return tokens;
}

void add_observations(PlateReading& reading, const Box& box, internal::CropTokens tokens, std::uint32_t width,
                      std::uint32_t height) {
  if (tokens.list.empty()) return;
  reading.boxes.push_back(box);
  const float cx = float(box.x) + float(box.width) * 0.5f;
  const float cy = float(box.y) + float(box.height) * 0.5f;
  for (auto& t : tokens.list) {
    Observation o;
    o.text = std::move(t);
    o.box = box;
    o.confidence = tokens.agreed ? agreed_confidence : disputed_confidence;
    o.bright = true;
    o.near_edge = internal::near_edge(cx, cy, width, height);
    o.corroborated = tokens.agreed;
    reading.observations.push_back(std::move(o));
  }
}

}  // namespace

std::vector<Box> find_plate_boxes(const image::Image& upright) {
  if (upright.empty()) return {};
  const std::uint32_t w = search_width;
  const std::uint32_t h = std::max<std::uint32_t>(std::uint32_t(std::uint64_t(upright.height) * w / upright.width), 1);
  const image::Image grey = image::to_grey8(image::resize_exact(upright, w, h));

  std::vector<std::uint8_t> set(std::size_t(w) * h), visited(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) set[i] = grey.pixels[i] >= bright_grey;

  const float sx = float(upright.width) / float(w);
  const float sy = float(upright.height) / float(h);
  std::vector<Box> boxes;
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!set[i] || visited[i]) continue;
    const Component c = fill_component(set, visited, w, h, i, stack);
    if (!plate_like(c)) continue;
    const std::uint32_t bw = c.max_x - c.min_x + 1, bh = c.max_y - c.min_y + 1;
    boxes.push_back(Box{std::int32_t(float(c.min_x) * sx), std::int32_t(float(c.min_y) * sy),
                        std::int32_t(float(bw) * sx) + 1, std::int32_t(float(bh) * sy) + 1});
  }
  return boxes;
}

std::vector<std::string> engine_tokens(std::string_view word) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : word) {
    if (g_ascii_isalnum(c)) {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(std::exchange(piece, {}));
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

Result<std::vector<std::string>> plate_tokens(std::span<const std::uint8_t> png, unsigned mode, const EventRules& rules,
                                              const OcrOptions& options) {
  process::Spec spec = internal::spec_for(options, {"stdin", "stdout", "--oem", "1", "--psm", std::to_string(mode)});
  spec.input = png;
  spec.err = process::Sink::Discard;
  auto exit = internal::run(spec, options);
  if (!exit) return fail(exit.error());
  if (!exit->success()) return fail(error::Error::message(std::string(plate_failed)));

  std::vector<std::string> numbers;
  for (const auto& word : words_of(text::lossy_utf8(exit->out)))
    for (const auto& piece : pieces_of(word))
      if (auto n = rules.read_number(piece)) add_new(numbers, *n);
  return numbers;
}

Result<PlateReading> read_plates(const image::Image& upright, const EventRules& rules, const OcrOptions& options) {
  internal::PlateRuns runs = internal::cut_plates(upright);
  if (options.workers == nullptr) {
    runs.read_one_after_another(rules, options);
  } else {
    pool::Group group(*options.workers);
    runs.submit(group, rules, options);
    group.wait();
  }
  return runs.reading({upright.width, upright.height});
}

namespace internal {

PlateRuns cut_plates(const image::Image& upright) {
  PlateRuns runs;
  runs.boxes = find_plate_boxes(upright);
  for (const Box& box : runs.boxes) {
    runs.crops.push_back(crop_png(upright, box));
    if (!runs.crops.back()) break;  // the reading fails here; later candidates are not read
  }
  runs.tokens.assign(runs.crops.size(), fail(error::Error::message(std::string(interrupted))));
  return runs;
}

void PlateRuns::read_one_after_another(const EventRules& rules, const OcrOptions& options) {
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i] || !*crops[i]) continue;
    tokens[i] = read_crop(**crops[i], rules, options);
    if (!tokens[i]) return;  // the first failure ends the reading
  }
}

void PlateRuns::submit(pool::Group& group, const EventRules& rules, const OcrOptions& options) {
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i] || !*crops[i]) continue;
    group.submit([this, i, &rules, &options] { tokens[i] = read_crop(**crops[i], rules, options); });
  }
}

Result<PlateReading> PlateRuns::reading(image::Size upright) {
  PlateReading reading;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i]) return fail(crops[i].error());
    if (!*crops[i]) continue;
    if (!tokens[i]) return fail(tokens[i].error());
    add_observations(reading, boxes[i], std::move(*tokens[i]), upright.width, upright.height);
  }
  return reading;
}

}  // namespace internal
}  // namespace recognize
