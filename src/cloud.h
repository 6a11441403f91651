#pragma once
// The number-reading run of one event: reads a list of its photos, stores each photo's decision,
// ends with the look-alike review, and reports what happened.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "recognize.h"
#include "vision.h"

namespace library {
class Library;
}

namespace cloud {

// One failed online reading. Kind 0: the service could not be reached; 1: it refused for its
// limit; 2: the photo cannot be read online; 3: another error status; 4: the account was refused.
struct Failure {
  int kind = 0;
  std::string message{};

  friend bool operator==(const Failure&, const Failure&) = default;
};

// What one run did.
struct ReadReport {
  // The failure that ended the online part early; none when it ran to its end or did not run.
  std::optional<Failure> stopped{};
  // Photos per outcome: the stored status, or "manual_lock" for a photo whose numbers were typed.
  std::map<std::string, std::uint64_t> counts{};
  // Photos whose local reading failed and that were marked unreadable.
  std::uint64_t errors = 0;
  // Photos whose online answer was stored.
  std::uint64_t online = 0;
  // Photos read on this computer, those locked by hand left out.
  std::uint64_t offline = 0;
  // "vision" or "basic": the local reader; none when no photo reached the local part.
  std::optional<std::string_view> reader{};

  friend bool operator==(const ReadReport&, const ReadReport&) = default;
};

// (done, total), both counts of photos; called on the calling thread only.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How a run reads on this computer.
struct ReadOptions {
  // Photos read ahead side by side; 0 gives one per core.
  unsigned workers = 0;
  // The OCR program; its plate areas are read on the same workers, and with more than one worker
  // each run of it is kept to one thread of its own.
  recognize::OcrOptions ocr{};
  // The library file, beside which the model reader's files lie, and the reader's parameters.
  std::filesystem::path library_path{};
  vision::Config vision{};
};

// Reads the listed photos of the event and stores each decision in list order; a photo that
// cannot be read is marked unreadable and the run goes on, a photo whose OCR run passed its time
// limit is left as it was. Each photo advances the progress once, in order. The expensive part of
// reading runs ahead on workers; the lock test, the store and the counts stay on the calling thread.
// Fails when the event's rules or the look-alike review fail, and when the OCR program itself
// fails (it cannot be started, its check fails): photos stored before then keep their readings.
Result<ReadReport> read_photos(library::Library& library, std::string_view event_id,
                               std::span<const std::string> asset_ids, const Progress& progress,
                               const ReadOptions& options = {});

}  // namespace cloud
