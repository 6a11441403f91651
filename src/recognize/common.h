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

// A run of the OCR program with these arguments.
process::Spec spec_for(const OcrCommand& command, std::vector<std::string> args);

}  // namespace recognize::internal
