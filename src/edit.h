#pragma once
// The six fixed photo looks.

#include <string_view>

namespace edit {

// True only for exactly "auto", "warm", "cool", "vivid", "sport" or "bw" (case counts, no trimming).
bool is_preset(std::string_view name);

}  // namespace edit
