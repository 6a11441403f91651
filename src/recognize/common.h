#pragma once
// What the whole-photo reader and the plate reader share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pool.h"
#include "process.h"
#include "recognize.h"

namespace recognize::internal {

// The start of what a run that did not read its image answers; the program's own words follow.
inline constexpr std::string_view not_read = "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. ";

// The photo as the reading sees it: upright, and no larger than the reading's photo side, with
// how many pixels of the upright photo each of its pixels stands for across and down. All of the
// reading is done on it: the passes, the plates and the brightness of words.
struct SeenPhoto {
  image::Image pixels;  // RGB
  image::Size upright;
  image::Size decoded;            // as the file was decoded, before any resizing
  std::uint32_t orientation = 1;  // the file's EXIF orientation, applied
  double scale_x = 1, scale_y = 1;

  bool scaled() const { return pixels.width != upright.width || pixels.height != upright.height; }
};

// A larger photo is made the photo side: decoded at the smallest scale its format allows that
// still reaches that side, then resized. A camera's photo is then never held at full size.
Result<SeenPhoto> see(const std::filesystem::path& path, const ReadingLimits& limits);

// The centre lies in the outer band of the frame, where crowds, banners and watermarks are.
bool near_edge(float cx, float cy, std::uint32_t width, std::uint32_t height);

// A run of the OCR program with these arguments, located anew and limited in time.
process::Spec spec_for(const OcrOptions& options, std::vector<std::string> args);

// Runs the OCR program: a start failure, or the exit status 126 or 127 by which a shell or wrapper
// says the program could not be run, is ProgramFailed "Tesseract non è partito: {}", and so is a
// run that ended before reading its input, with what it said of its end; a run past the time limit
// or its processor-time limit is TimedOut; a run ended by a signal other than a crash's (SIGKILL
// from the system when memory runs out, SIGTERM from another program) is Stopped, naming it. A
// wrapper's exit status 128 plus a signal's number counts as that signal. Any other failure is Io.
// The exit status, and a crash, are the caller's to judge.
Result<process::Exit> run(const process::Spec& spec, const OcrOptions& options);

// What the program said of its end, on one line: its standard error and its exit status.
std::string program_said(const process::Exit& exit);

// One word of the program's TSV output and the page it is on, counted from 1.
struct PageWord {
  std::int64_t page = 0;
  Word word;
};
// The words of TSV output, in the order of its lines.
std::vector<PageWord> words_of_tsv(std::string_view tsv);

// The run that reads plate crops, the pages of one TIFF sent on standard input, in one mode.
process::Spec plate_run_spec(std::span<const std::uint8_t> pages, unsigned mode, const OcrOptions& options);
inline constexpr unsigned single_line_mode = 7;
inline constexpr unsigned raw_line_mode = 13;

// The plate candidates of one photo cut out as the pages of one TIFF, and what the two runs of the
// program over them gave. The runs write into it, so it stays where it is until they are done.
struct PlateRuns {
  // One per page, in the order the candidates were found.
  std::vector<Box> boxes;
  // The pages, or why they could not be made.
  Result<std::vector<std::uint8_t>> pages = std::vector<std::uint8_t>{};
  // The numbers of each page in the single-line and the raw-line mode, or why the run failed; a run
  // not made holds an internal error, never seen: the reading takes the failure that kept it back.
  Result<std::vector<std::vector<std::string>>> line = fail(error::Error::internal());
  Result<std::vector<std::vector<std::string>>> raw = fail(error::Error::internal());

  // The raw-line run only after the single-line run succeeded.
  void read_one_after_another(const EventRules& rules, const OcrOptions& options);
  // Both runs as tasks of the group; the caller waits for the group.
  void submit(pool::Group& group, const EventRules& rules, const OcrOptions& options);
  // The observations and boxes of the pages in candidate order, in pixels of an upright photo of
  // that size, or the first failure: of the pages, then of the single-line run, then of the raw.
  Result<PlateReading> reading(image::Size upright);
};

// The plate candidates of the upright image that hold ink, within the limits of one run, cut out
// and not yet read.
PlateRuns cut_plates(const image::Image& upright, const ReadingLimits& limits);

}  // namespace recognize::internal
