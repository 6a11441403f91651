#pragma once
// One automatically read race number, as every reader hands it to the number store.

#include <cstdint>
#include <string>

namespace library {

struct AutoLink {
  // The normalised number the event rules accepted; the store derives the grouping key from it.
  std::string display_number;
  // The reader's own key; every reader fills it with the display number.
  std::string key_text;
  // The reader's strength for the number on its own scale (OCR 50 to 90, model 90, online 9000/6000).
  std::int64_t score = 0;
  // OCR: the number came through classification unsuspected; other readers: always true.
  bool competitive = false;

  friend bool operator==(const AutoLink&, const AutoLink&) = default;
};

}  // namespace library
