// The local reader: the OCR program run on the whole photo and on its plate areas.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "files.h"
#include "grammar.h"
#include "pool.h"
#include "recognize.h"
#include "recognize/common.h"
#include "text.h"
#include "thumbs.h"

namespace recognize {
namespace {

constexpr std::string_view not_installed =
    "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato.";
constexpr std::string_view no_answer = "Tesseract non ha risposto. Nessun numero è stato assegnato.";

constexpr unsigned sparse_text_mode = 11;
constexpr unsigned single_block_mode = 6;
// The passes make each part of the photo black and white by its own surroundings, not by one level
// for the whole photo: with snow, a white sky or banners in the frame, one level puts a plate's
// paper on the dark side with its digits, and the passes read none of them.
constexpr std::string_view local_threshold = "thresholding_method=2";
constexpr double bright_luma = 165.0;

// The program's own copy: in the bundle's resources, or in a "tesseract" folder beside the program.
std::optional<OcrCommand> own_copy(const std::filesystem::path& own_program) {
  const std::filesystem::path folder = own_program.parent_path();
  if (folder.empty() || !folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  const std::filesystem::path resources = folder.parent_path() / "Resources" / "tesseract";
  const std::filesystem::path beside = folder / "tesseract";
  const std::array<OcrCommand, 2> copies = {
      {{resources / "bin" / "tesseract", resources / "tessdata"}, {beside / "tesseract.exe", beside / "tessdata"}}};
  for (const auto& copy : copies)
    if (files::is_regular_file_now(copy.program)) return copy;
  return std::nullopt;
}

using internal::SeenPhoto;

// What the whole-photo passes read: the photo's own file when the reading sees it as it is, else
// an upright PNG copy of what the reading sees, sent on standard input. No file is written, so a
// full or read-only temporary folder cannot fail a photo.
struct PassImage {
  std::filesystem::path file;     // empty when the copy is sent
  std::vector<std::uint8_t> png;  // the copy
};

Result<PassImage> pass_image(const std::filesystem::path& path, const SeenPhoto& seen) {
  if (!seen.scaled() && seen.orientation == 1) return PassImage{path, {}};
  auto png = image::encode_png(seen.pixels, image::PngWriting::Fast);
  // The copy is ours: failing to write it (short of memory) is never the photo's fault.
  if (!png) return fail(error::Error::internal(png.error().text()));
  return PassImage{{}, std::move(*png)};
}

Result<std::vector<Word>> pass_words(const PassImage& image, unsigned mode, const OcrOptions& options) {
  return image.file.empty() ? tesseract_words(image.png, mode, options) : tesseract_words(image.file, mode, options);
}

// A box of the seen photo in pixels of the upright photo, rounded outward.
Box in_upright_pixels(const Box& b, const SeenPhoto& seen) {
  if (!seen.scaled()) return b;
  const auto to_int = [](double v) {
    return std::int32_t(
        std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  const double left = std::floor(double(b.x) * seen.scale_x), top = std::floor(double(b.y) * seen.scale_y);
  const double right = std::ceil((double(b.x) + b.width) * seen.scale_x);
  const double bottom = std::ceil((double(b.y) + b.height) * seen.scale_y);
  return Box{to_int(left), to_int(top), std::max(to_int(right - left), 1), std::max(to_int(bottom - top), 1)};
}

struct Passes {
  std::vector<Word> sparse;
  std::vector<Word> block;
};

// The whole-photo passes and the plate runs of one photo, made one after another or side by side.
struct Runs {
  // A run not made holds an internal error, never seen: passes() takes the failure that kept it back.
  Result<std::vector<Word>> sparse = fail(error::Error::internal());
  Result<std::vector<Word>> block = fail(error::Error::internal());
  internal::PlateRuns plates;

  // The passes, or the first failure of the sparse pass, then of the block pass.
  Result<Passes> passes() {
    if (!sparse) return fail(sparse.error());
    if (!block) return fail(block.error());
    return Passes{std::move(*sparse), std::move(*block)};
  }
};

// One after another: the block pass only after the sparse pass succeeded, the plates only after
// both, the raw-line run of the plates only after their single-line run succeeded.
void run_one_after_another(Runs& runs, const PassImage& image, const EventRules& rules, const OcrOptions& options) {
  runs.sparse = pass_words(image, sparse_text_mode, options);
  if (runs.sparse) runs.block = pass_words(image, single_block_mode, options);
  if (runs.sparse && runs.block) runs.plates.read_one_after_another(rules, options);
}

// Side by side on the workers: every run is made, and the failures are then taken in the order
// above, so the reading is the same. The longest runs start first: the block pass, ahead of the
// runs of photos prepared earlier (on a busy scene it takes several times as long as any other
// run, and it would otherwise be the last to end), then the sparse pass and the plates.
void run_side_by_side(Runs& runs, const PassImage& image, const EventRules& rules, const OcrOptions& options) {
  pool::Group group(*options.workers);
  group.submit_first([&] { runs.block = pass_words(image, single_block_mode, options); });
  group.submit([&] { runs.sparse = pass_words(image, sparse_text_mode, options); });
  runs.plates.submit(group, rules, options);
  group.wait();
}

template <class Item>
void add_distinct(std::vector<Item>& list, Item item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

bool centre_inside(float cx, float cy, const Box& b) {
  return float(b.x) <= cx && cx <= float(b.x) + float(b.width) && float(b.y) <= cy &&
         cy <= float(b.y) + float(b.height);
}

bool is_bright(const image::Image& rgb, const Word& w) {
  const std::int64_t x0 = std::max<std::int64_t>(w.left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(w.top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(w.left) + w.width, rgb.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(w.top) + w.height, rgb.height);
  if (x1 <= x0 || y1 <= y0) return false;
  double sum = 0;
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint8_t* p = rgb.pixels.data() + std::size_t(y) * rgb.stride() + std::size_t(x0) * 3;
    for (std::int64_t x = x0; x < x1; ++x, p += 3) sum += 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
  return sum / double((x1 - x0) * (y1 - y0)) >= bright_luma;
}

std::vector<Observation> word_observations(const Passes& passes, const image::Image& rgb,
                                           const std::vector<Box>& plate_boxes, const EventRules& rules) {
  std::vector<std::string> accepted;
  for (const auto& w : passes.sparse)
    if (auto n = rules.read_number(w.text)) add_distinct(accepted, std::move(*n));
  std::vector<std::string> corroborating;
  for (const auto& w : passes.block) {
    std::string t = grammar::normalize_token(w.text);
    if (std::ranges::find(accepted, t) != accepted.end()) add_distinct(corroborating, std::move(t));
  }

  std::vector<Observation> out;
  for (const auto& w : passes.sparse) {
    const float cx = float(w.left) + float(w.width) * 0.5f;
    const float cy = float(w.top) + float(w.height) * 0.5f;
    if (std::ranges::any_of(plate_boxes, [&](const Box& b) { return centre_inside(cx, cy, b); })) continue;
    auto number = rules.read_number(w.text);
    if (!number) continue;
    Observation o;
    o.text = std::move(*number);
    o.box = Box{w.left, w.top, w.width, w.height};
    o.confidence = w.confidence;
    o.near_edge = internal::near_edge(cx, cy, rgb.width, rgb.height);
    o.bright = !o.near_edge && is_bright(rgb, w);
    o.corroborated = std::ranges::find(corroborating, grammar::normalize_token(w.text)) != corroborating.end();
    out.push_back(std::move(o));
  }
  if (std::ranges::count_if(out, &Observation::near_edge) >= 3)
    for (auto& o : out) o.edge_crowd = o.near_edge;
  return out;
}

// What `decode` gives, made on the decoding threads when the options name them.
template <class Decode>
auto decoded(const OcrOptions& options, Decode decode) -> decltype(decode()) {
  if (options.decoders == nullptr) return decode();
  return pool::run_on(*options.decoders, decode);
}

// What the OCR runs need of the decoded photo. The photo is held as the reading sees it, at most
// the photo side, for the brightness of the words the passes find.
struct Prepared {
  SeenPhoto seen;
  PassImage pass_image;
  internal::PlateRuns plates;
};

Result<Prepared> prepare(const std::filesystem::path& path, const OcrOptions& options) {
  auto seen = internal::see(path, options.limits);
  if (!seen) return fail(seen.error());
  auto image = pass_image(path, *seen);
  if (!image) return fail(image.error());
  auto plates = internal::cut_plates(seen->pixels, options.limits);
  return Prepared{std::move(*seen), std::move(*image), std::move(plates)};
}

}  // namespace

namespace internal {

Result<SeenPhoto> see(const std::filesystem::path& path, const ReadingLimits& limits) {
  const std::uint32_t side = std::max(limits.photo_side, 1u);
  auto opened = thumbs::open_oriented_reduced(path, side);
  if (!opened) return fail(opened.error());
  SeenPhoto seen{{}, opened->full, {opened->image.width, opened->image.height}, opened->orientation};
  image::Image rgb = opened->image.channels == 3 ? std::move(opened->image) : image::to_rgb8(opened->image);
  seen.pixels = std::max(rgb.width, rgb.height) > side ? image::resize_to_fit(rgb, side, side) : std::move(rgb);
  if (seen.pixels.empty()) return seen;
  seen.scale_x = double(seen.upright.width) / double(seen.pixels.width);
  seen.scale_y = double(seen.upright.height) / double(seen.pixels.height);
  return seen;
}

}  // namespace internal

std::optional<std::filesystem::path> OcrPlaces::running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

OcrCommand tesseract(const OcrPlaces& places) {
  if (places.own_program)
    if (auto copy = own_copy(*places.own_program)) return *copy;
  for (const auto& fixed : places.fixed_programs)
    if (files::is_regular_file_now(fixed)) return OcrCommand{fixed, std::nullopt};
  return OcrCommand{places.search_name, std::nullopt};
}

namespace {

// One pass of the program over `image`, a file's path or "stdin" for the bytes of `input`.
process::Spec pass_spec(std::string image, std::optional<std::span<const std::uint8_t>> input, unsigned mode,
                        const OcrOptions& options) {
  process::Spec spec = internal::spec_for(options, {std::move(image), "stdout", "--oem", "1", "--psm",
                                                    std::to_string(mode), "-c", std::string(local_threshold), "tsv"});
  spec.input = input;
  return spec;
}

Result<std::vector<Word>> words_of_pass(std::string image, std::optional<std::span<const std::uint8_t>> input,
                                        unsigned mode, const OcrOptions& options) {
  auto exit = internal::run(pass_spec(std::move(image), input, mode, options), options);
  if (!exit) return fail(exit.error());
  if (!exit->success())
    return fail(error::Error::run_failed(std::string(internal::not_read) + internal::program_said(*exit)));
  std::vector<Word> words;
  for (auto& w : internal::words_of_tsv(text::lossy_utf8(exit->out))) words.push_back(std::move(w.word));
  return words;
}

// A start the computer refused for want of processes, memory or descriptors: the program may well
// be installed, and the system's words tell why it did not start.
bool refused_by_the_computer(const error::Error& not_started) {
  switch (not_started.code()) {
    case EAGAIN:
    case ENOMEM:
    case EMFILE:
    case ENFILE: return true;
    default: return false;
  }
}

// Blank paper of the check's own, which every mode reads as no text.
image::Image check_paper() { return image::Image{96, 32, 1, std::vector<std::uint8_t>(96 * 32, 255)}; }

// One run of the check: any failure, the image being ours, is the program's.
Status check_run(const process::Spec& spec, const OcrOptions& options) {
  auto exit = internal::run(spec, options);
  if (!exit && exit.error().kind() == error::Kind::ProgramFailed) return fail(exit.error());
  if (!exit) return fail(error::Error::program_failed(exit.error().display()));
  if (!exit->success())
    return fail(error::Error::program_failed(std::string(internal::not_read) + internal::program_said(*exit)));
  return {};
}

}  // namespace

Result<std::vector<Word>> tesseract_words(const std::filesystem::path& image, unsigned mode,
                                          const OcrOptions& options) {
  return words_of_pass(image.string(), std::nullopt, mode, options);
}

Result<std::vector<Word>> tesseract_words(std::span<const std::uint8_t> png, unsigned mode, const OcrOptions& options) {
  return words_of_pass("stdin", png, mode, options);
}

Result<std::string> tesseract_version(const OcrOptions& options) {
  auto exit = internal::run(internal::spec_for(options, {"--version"}), options);
  if (!exit && exit.error().kind() == error::Kind::ProgramFailed)
    return fail(refused_by_the_computer(exit.error()) ? exit.error()
                                                      : error::Error::program_failed(std::string(not_installed)));
  if (!exit || !exit->success()) return fail(error::Error::program_failed(std::string(no_answer)));
  const std::string out = text::lossy_utf8(exit->out);
  if (out.empty()) return std::string("tesseract");
  std::string_view first = out;
  first = first.substr(0, first.find('\n'));
  return std::string(text::trim(first));
}

Result<std::string> tesseract_check(const OcrOptions& options) {
  auto engine = tesseract_version(options);
  if (!engine) return engine;
  const image::Image paper = check_paper();
  auto png = image::encode_png(paper, image::PngWriting::Fast);
  if (!png) return fail(error::Error::internal(png.error().text()));
  auto pages = image::encode_tiff_pages(std::span(&paper, 1));
  if (!pages) return fail(error::Error::internal(pages.error().text()));
  const std::vector<process::Spec> runs = {pass_spec("stdin", *png, sparse_text_mode, options),
                                           pass_spec("stdin", *png, single_block_mode, options),
                                           internal::plate_run_spec(*pages, internal::single_line_mode, options),
                                           internal::plate_run_spec(*pages, internal::raw_line_mode, options)};
  std::vector<Status> checked(runs.size(), fail(error::Error::internal()));
  if (options.workers == nullptr) {
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (!(checked[i] = check_run(runs[i], options))) break;
  } else {
    pool::Group group(*options.workers);
    for (std::size_t i = 0; i < runs.size(); ++i) group.submit([&, i] { checked[i] = check_run(runs[i], options); });
    group.wait();
  }
  for (const auto& c : checked)
    if (!c) return fail(c.error());
  return engine;
}

Result<Decision> read_file(const std::filesystem::path& path, const EventRules& rules, const OcrOptions& options) {
  auto engine = tesseract_version(options);
  if (!engine) return fail(engine.error());
  return read_checked_file(path, rules, *engine, options);
}

Result<Decision> read_checked_file(const std::filesystem::path& path, const EventRules& rules, std::string_view engine,
                                   const OcrOptions& options) {
  auto prepared = decoded(options, [&] { return prepare(path, options); });
  if (!prepared) return fail(prepared.error());
  Runs runs{.plates = std::move(prepared->plates)};
  if (options.workers == nullptr)
    run_one_after_another(runs, prepared->pass_image, rules, options);
  else
    run_side_by_side(runs, prepared->pass_image, rules, options);

  auto passes = runs.passes();
  if (!passes) return fail(passes.error());
  const SeenPhoto& seen = prepared->seen;
  auto plates = runs.plates.reading({seen.pixels.width, seen.pixels.height});
  if (!plates) return fail(plates.error());
  std::vector<Observation> observations = word_observations(*passes, seen.pixels, plates->boxes, rules);
  for (auto& o : plates->observations) observations.push_back(std::move(o));
  for (auto& o : observations) o.box = in_upright_pixels(o.box, seen);
  return classify(observations, engine, rules);
}

}  // namespace recognize
