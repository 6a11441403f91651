#pragma once
// What the whole-photo reader and the plate reader share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool.h"
#include "process.h"
#include "recognize.h"

namespace recognize::internal {

// What a run of the program that ended abnormally (its worker threw) leaves as its result.
inline constexpr std::string_view interrupted = "errore interno";

// The centre lies in the outer band of the frame, where crowds, banners and watermarks are.
bool near_edge(float cx, float cy, std::uint32_t width, std::uint32_t height);

// A run of the OCR program with these arguments, located anew and limited in time.
process::Spec spec_for(const OcrOptions& options, std::vector<std::string> args);

// Runs the OCR program: a start failure, or the exit status 126 or 127 by which a shell or wrapper
// says the program could not be run, is ProgramFailed "Tesseract non è partito: {}", a run past
// the time limit TimedOut, any other failure Io. The exit status is the caller's to judge.
Result<process::Exit> run(const process::Spec& spec, const OcrOptions& options);

// What the two runs on one plate crop gave: the tokens, and whether both read the same single one.
struct CropTokens {
  std::vector<std::string> list;
  bool agreed = false;
};

// The plate candidates of one photo cut out as PNG bytes, and what their runs of the program gave.
// The runs write into it, so it stays where it is until they are done.
struct PlateRuns {
  std::vector<Box> boxes;
  // Up to the first crop that could not be encoded.
  std::vector<Result<std::vector<std::uint8_t>>> crops;
  // One per crop; a run not made, or ended abnormally, leaves its failure.
  std::vector<Result<CropTokens>> tokens;

  // Each crop's two runs, in candidate order; the first failure ends the runs.
  void read_one_after_another(const EventRules& rules, const OcrOptions& options);
  // Each crop's two runs as a task of the group; the caller waits for the group.
  void submit(pool::Group& group, const EventRules& rules, const OcrOptions& options);
  // The observations and boxes of the crops in candidate order, in pixels of an upright photo of
  // that size, or the first failure in that order, as when the crops are read one after another.
  Result<PlateReading> reading(image::Size upright);
};

// The plate candidates of the upright image that hold a number, the most plate-like within the
// limits, cut out and not yet read.
PlateRuns cut_plates(const image::Image& upright, const ReadingLimits& limits);

}  // namespace recognize::internal
