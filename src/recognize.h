#pragma once
// Race-number reading: which texts can be numbers of an event.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discipline.h"
#include "error.h"
#include "image.h"
#include "library/autolink.h"

namespace pool {
class Pool;
}

namespace recognize {

// ---- Event rules ----------------------------------------------------------

// The number rules of one event; built once and shared read-only by reading threads.
struct EventRules {
  // Grouping keys of the entry list; only they admit reads that look like years or engine sizes.
  std::set<std::string> riders;
  Discipline discipline;
  bool collapse_leading_zeros = false;

  // Whether a normalised token read from a photo may be a number of this event.
  bool accepts_read(std::string_view token) const;
  // The display number for a raw reading, or none when the rules refuse it.
  std::optional<std::string> read_number(std::string_view raw) const;
  // (display number, grouping key) for a typed number; typed numbers skip the entry-list rules.
  Result<std::pair<std::string, std::string>> manual_number(std::string_view typed) const;
};

// ---- Decisions (recognize/decision.cpp) ------------------------------------

inline constexpr std::string_view status_confirmed = "CONFIRMED";
inline constexpr std::string_view status_review = "REVIEW_REQUIRED";
inline constexpr std::string_view status_unknown = "UNKNOWN";

// One reader's verdict on one photo.
struct Decision {
  std::string status;  // status_confirmed, status_review or status_unknown
  std::string engine;  // the engine's version text
  std::vector<library::AutoLink> confirmed;
  std::vector<library::AutoLink> review;
  std::optional<std::string> scene;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// A rectangle in pixels of the upright photo.
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  friend bool operator==(const Box&, const Box&) = default;
};

// One candidate number of the OCR reader, from a whole-photo word or a plate area.
struct Observation {
  std::string text;  // the normalised token the event rules accepted
  Box box;
  float confidence = 0;  // the OCR program's 0 to 100 scale
  bool bright = false;
  bool near_edge = false;
  bool edge_crowd = false;  // one of three or more near-edge words: ignored by the classifier
  bool corroborated = false;

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The classifier's record of one distinct number.
struct Cluster {
  std::string key;
  std::string display;
  Box box;  // of the observation that gave the score
  std::int32_t score = 0;
  bool clean = false;  // the winning observation was not capped
  bool firm = false;   // may be confirmed

  friend bool operator==(const Cluster&, const Cluster&) = default;
};

// The OCR observations of one photo turned into a decision; scores run from 50 to 90.
Decision classify(std::span<const Observation> observations, std::string_view engine, const EventRules& rules);
// The online service's numbers turned into a decision: confirmed at 9000, review at 6000.
Decision from_cloud_numbers(std::span<const std::string> confirmed, std::span<const std::string> review,
                            std::string_view engine, const EventRules& rules);
library::AutoLink link_of(const Cluster& cluster);
Cluster clone_cluster(const Cluster& cluster);

// ---- OCR reader (recognize/ocr.cpp) -----------------------------------------

// Where the OCR program is looked for. The defaults are the product's; tests point them elsewhere.
struct OcrPlaces {
  // The running program; the program's own copy of the OCR program is looked for beside it.
  std::optional<std::filesystem::path> own_program = running_program();
  // Tried in order after the program's own copy.
  std::vector<std::filesystem::path> fixed_programs = {"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract"};
  // Looked up in PATH when nothing else is found.
  std::string search_name = "tesseract";

  static std::optional<std::filesystem::path> running_program();
};

// What one photo's reading may cost, whatever its size: every image the OCR program reads is
// bounded, and so is every run. A camera's photo is read in about the time of a small one: a pass
// over its full size takes minutes and reads no better.
struct ReadingLimits {
  // The longest side, in pixels, of the photo as the reading sees it: a larger photo is read from
  // a copy of this size, its whole-photo passes and its plates alike. The reading's rules were
  // chosen on photos of this size, and the program reads one number differently at other scales.
  std::uint32_t photo_side = 1600;
  // A plate's number is sent at most this many pixels high: a taller crop is scaled down.
  std::uint32_t number_height = 256;
  // The most pixels a plate crop is sent with. Under the defaults here no crop reaches it (its
  // number's height bounds it to about 1600 x 384); it bounds a crop when the number height or
  // the photo side is set higher.
  std::uint64_t crop_pixels = 2'000'000;
  // The most plate crops, and the most of their pixels, that the one run of each plate mode reads.
  // Every area whose ink could be a number is read, the letters of a sponsor's board as much as a
  // plate: these bounds lie ten times above the busiest photo measured (26 crops, 0.6 megapixels
  // together, a wide shot among twenty sponsors' boards), and only past them are the most
  // plate-like read first.
  std::size_t pages = 256;
  std::uint64_t page_pixels = 16'000'000;
};

// How the OCR program is run: where it is, how long one run may take, and what runs beside it.
struct OcrOptions {
  static constexpr std::chrono::seconds default_cpu_limit{120};
  static constexpr std::chrono::milliseconds default_backstop{std::chrono::seconds(600)};

  OcrPlaces places{};
  // The processor time one run may use: a busy computer slows a run without bringing it nearer.
  // A run past it is ended and fails with a TimedOut error.
  std::chrono::seconds cpu_limit = default_cpu_limit;
  // For a run that hangs without using the processor: past it the run is killed and fails with a
  // TimedOut error.
  std::chrono::milliseconds backstop = default_backstop;
  ReadingLimits limits{};
  // When given, a photo's plate areas are read side by side on its workers.
  pool::Pool* workers = nullptr;
  // When given, the photo is decoded on one of these threads: readings running side by side then
  // decode no more photos at once, and keep no more freed image memory, than it has threads.
  pool::Pool* decoders = nullptr;

  OcrOptions() = default;
  OcrOptions(OcrPlaces where) : places(std::move(where)) {}  // NOLINT: the places alone are the common case
};

// The OCR program to run, and the data folder it needs when it is the program's own copy.
struct OcrCommand {
  std::filesystem::path program;
  std::optional<std::filesystem::path> tessdata_prefix;

  friend bool operator==(const OcrCommand&, const OcrCommand&) = default;
};

// One word of the OCR program's TSV output.
struct Word {
  std::string text;  // trimmed, never empty
  float confidence = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;  // at least 1
  std::int32_t height = 1;

  friend bool operator==(const Word&, const Word&) = default;
};

// Located anew for every run: the program's own copy, then the fixed places, then PATH.
OcrCommand tesseract(const OcrPlaces& places = {});
// One whole-photo pass with the given page segmentation mode, over an image file or over PNG bytes
// sent on the program's standard input.
Result<std::vector<Word>> tesseract_words(const std::filesystem::path& image, unsigned mode,
                                          const OcrOptions& options = {});
Result<std::vector<Word>> tesseract_words(std::span<const std::uint8_t> png, unsigned mode,
                                          const OcrOptions& options = {});
// Checks that the program starts and answers; gives its engine text. A failure is ProgramFailed.
Result<std::string> tesseract_version(const OcrOptions& options = {});
// tesseract_version, then a blank image of its own read in every mode and with every option the
// reading uses: a program that starts but cannot read (no language data, an option it refuses)
// fails here, ProgramFailed with what it said, before any photo is read. Only a check image this
// program cannot make (short of memory) fails otherwise: Internal. No failure is a photo's.
Result<std::string> tesseract_check(const OcrOptions& options = {});
// The race numbers of one photo (a JPEG or PNG file), read with the OCR program.
Result<Decision> read_file(const std::filesystem::path& path, const EventRules& rules, const OcrOptions& options = {});
// read_file for a program already checked by tesseract_version, which gave the engine text.
Result<Decision> read_checked_file(const std::filesystem::path& path, const EventRules& rules, std::string_view engine,
                                   const OcrOptions& options = {});

// ---- Plate finder (recognize/plates.cpp) -------------------------------------

// Bright, compact areas wider than high, in pixels of the given upright image: those of the first
// look in scan order, then those only a second look finds.
std::vector<Box> find_plate_boxes(const image::Image& upright);
// The distinct numbers the OCR program reads as one line on each page of a TIFF of `count` pages,
// read in one run: one list per page, each in first-seen order.
Result<std::vector<std::vector<std::string>>> plate_tokens(std::span<const std::uint8_t> pages, std::size_t count,
                                                           unsigned mode, const EventRules& rules,
                                                           const OcrOptions& options = {});
// The runs of ASCII letters and digits of one word of plain OCR output.
std::vector<std::string> engine_tokens(std::string_view word);

// What the plate areas of one photo gave: the observations, and the areas that gave any token.
struct PlateReading {
  std::vector<Observation> observations;
  std::vector<Box> boxes;
};
// Reads the plate candidates of the upright RGB image, all of them in one run of each plate mode;
// any failure fails the whole reading.
Result<PlateReading> read_plates(const image::Image& upright, const EventRules& rules, const OcrOptions& options = {});

}  // namespace recognize
