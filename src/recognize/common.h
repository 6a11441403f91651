#pragma once
// What the whole-photo reader and the plate reader share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "recognize.h"

namespace recognize::internal {

// The OCR program's output as UTF-8, invalid bytes replaced.
std::string lossy_utf8(std::string_view bytes);

// The centre lies in the outer band of the frame, where crowds, banners and watermarks are.
bool near_edge(float cx, float cy, std::uint32_t width, std::uint32_t height);

// A run of the OCR program with these arguments, located anew and limited in time.
process::Spec spec_for(const OcrOptions& options, std::vector<std::string> args);

// Runs the OCR program: a start failure, or the exit status 126 or 127 by which a shell or wrapper
// says the program could not be run, is ProgramFailed "Tesseract non è partito: {}", a run past
// the time limit TimedOut, any other failure Io. The exit status is the caller's to judge.
Result<process::Exit> run(const process::Spec& spec, const OcrOptions& options);

}  // namespace recognize::internal
