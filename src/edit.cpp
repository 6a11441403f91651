#include "edit.h"

#include <array>
#include <algorithm>

namespace edit {

bool is_preset(std::string_view name) {
  static constexpr std::array<std::string_view, 6> looks = {"auto", "warm", "cool", "vivid", "sport", "bw"};
  return std::find(looks.begin(), looks.end(), name) != looks.end();
}

}  // namespace edit
