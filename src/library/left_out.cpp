// The photos that a job writing from their files leaves out because the files cannot be reached.

#include <iterator>

#include "library.h"

namespace library {
namespace {

constexpr std::string_view kUnreachable = "file non raggiungibile";

}  // namespace

void LeftOut::add(const std::string& asset_id, const error::Error& failure) {
  if (failure.kind() != error::Kind::FilesGone) {
    // The lookup's Io error names the file, in the system's words.
    not_looked_up_.push_back(failure.kind() == error::Kind::Io ? failure.text() : failure.display());
  } else if (gone_.insert(asset_id).second) {
    gone_lines_.push_back(failure.text() + ": " + std::string(kUnreachable));
  }
}

std::vector<std::string> LeftOut::after(std::vector<std::string> errors) && {
  std::ranges::move(not_looked_up_, std::back_inserter(errors));
  std::ranges::move(gone_lines_, std::back_inserter(errors));
  return errors;
}

}  // namespace library
