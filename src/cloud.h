#pragma once
// The number-reading run of one event: reads a list of its photos (first online, when the online
// reading service is configured, then on this computer), stores each photo's decision, ends with
// the look-alike review, and reports what happened. Also the online re-check of the photos that
// wait for it, and the client of the online reading service both use.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Kinds 1 and 4 become the online-failure error, the others a message error; the text is kept.
error::Error to_error(const Failure& failure);

// The online reading service's account key. Nothing formats it into text: it leaves the process
// only inside a request body, and is never stored, logged or shown.
class AccountKey {
 public:
  explicit AccountKey(std::string key) : key_(std::move(key)) {}
  // For the request body only.
  std::string_view for_request() const { return key_; }

 private:
  std::string key_;
};

// The whole exchange of one request: connecting, sending and reading the answer.
inline constexpr std::chrono::milliseconds exchange_limit = std::chrono::seconds(90);

// Where and as whom photos are read online.
struct Credentials {
  // "https://host", or "http://" to a loopback host; the request path is appended.
  std::string base;
  AccountKey key;
  std::string device;
  std::chrono::milliseconds time_limit = exchange_limit;
};

// Whether photos may be sent to this base address: https, or http to 127.0.0.1, ::1 or localhost.
bool base_allowed(std::string_view base);
// The credentials of VIRETA_CLOUD_URL, VIRETA_CLOUD_KEY and VIRETA_CLOUD_DEVICE: all three or none.
// Some but not all set, or a base address that is not allowed, count as none, with one line on
// standard error that never holds the key. The three variables are removed from the environment,
// so the key reaches no child process: call it at the top of main, before any thread starts.
std::optional<Credentials> take_credentials_from_environment();

// One online reading: the decision made from the answer, with its scene.
struct Answer {
  recognize::Decision decision;
  friend bool operator==(const Answer&, const Answer&) = default;
};
using Asked = std::expected<Answer, Failure>;

// One request for one photo's JPEG; no retry. Every failure is the photo's Failure.
Asked ask(const Credentials& credentials, std::span<const std::uint8_t> jpeg, const recognize::EventRules& rules);
// The JPEG sent for a photo's readable image: at most 1024 pixels on the longer side, upright,
// quality 80. Failures are Image errors.
Result<std::vector<std::uint8_t>> reduced_jpeg(const std::filesystem::path& readable_image);
// Runs ask_one(i) for each i below count, each in a thread of its own started in that order, and
// joins them in order; a thread that throws gives its entry a kind-2 failure "errore interno".
std::vector<Asked> ask_each(std::size_t count, const std::function<Asked(std::size_t)>& ask_one);
// One request thread per entry, all joined before it returns; one result per entry, in order.
// An entry that is an error, or whose JPEG cannot be made, is a kind-2 failure with its text.
std::vector<Asked> ask_batch(const Credentials& credentials, const recognize::EventRules& rules,
                             std::span<const Result<std::filesystem::path>> photos);
// The most photos one batch sends at once.
inline constexpr std::size_t batch_size = 4;
// Up to batch_size ids from the front of the queue, removed from it, in queue order.
std::vector<std::string> take_batch(std::deque<std::string>& queue);
// A readable image, or the error met looking for it, for each photo of a batch, in order.
std::vector<Result<std::filesystem::path>> prepare_photos(library::Library& library,
                                                          std::span<const std::string> asset_ids);

// What one run did.
struct ReadReport {
  // The failure that ended the online part early; none when it ran to its end or did not run.
  std::optional<Failure> stopped{};
  // Photos per outcome: the stored status, or "manual_lock" for a photo whose numbers were typed.
  std::map<std::string, std::uint64_t> counts{};
  // Photos whose local reading failed: marked unreadable, or left as they were for a failure of
  // the computer.
  std::uint64_t errors = 0;
  // Photos read before whose files are all gone now (a card taken out, a folder moved), left as
  // they were.
  std::uint64_t unreachable = 0;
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

// Reads the listed photos of the event and stores each decision: with credentials, first online in
// batches (answers stored in batch order), then what the online part did not settle on this
// computer, in list order; a photo that cannot be read is marked unreadable and the run goes on, a
// photo whose OCR run passed its time limit is left as it was. Each photo advances the progress
// once. The expensive part of reading runs ahead on workers; the lock test, the store and the
// counts stay on the calling thread. Fails when the event's rules, a lock test, a store of an
// online answer or the look-alike review fail, and when the OCR program itself fails (it cannot be
// started, its check fails) or the computer refuses the reading a thread or memory
// (ComputerFailed): photos stored before then keep their readings.
Result<ReadReport> read_photos(library::Library& library, std::string_view event_id,
                               std::span<const std::string> asset_ids, const std::optional<Credentials>& credentials,
                               const Progress& progress, const ReadOptions& options = {});

// What one online re-check did.
struct RecheckCounts {
  // Photos whose online answer was stored (a photo locked meanwhile included).
  std::uint64_t done = 0;
  // Photos refused for themselves alone; their tasks wait as "failed" for the next re-check.
  std::uint64_t failed = 0;
  friend bool operator==(const RecheckCounts&, const RecheckCounts&) = default;
};

// Sends the event's photos waiting for the online re-check, in batches, and stores each answer. A
// failure that concerns the service rather than one photo ends it with that failure's error, after
// the rest of its batch was handled.
Result<RecheckCounts> review_event(library::Library& library, std::string_view event_id, const Credentials& credentials,
                                   const Progress& progress);

}  // namespace cloud
