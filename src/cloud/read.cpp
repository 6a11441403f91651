// The reading run: with online credentials the photos first go to the online reading service in
// batches; what that does not settle is read on this computer with the OCR reader; then the
// look-alike review corrects the counts of photos it sent back to review.

#include <algorithm>
#include <deque>
#include <set>
#include <vector>

#include "cloud.h"
#include "cloud/batch.h"
#include "library.h"

namespace cloud {
namespace {

constexpr std::string_view basic_reader = "basic";
constexpr std::string_view confirmed_status = "CONFIRMED";
constexpr std::string_view review_status = "REVIEW_REQUIRED";
constexpr std::string_view manual_lock = "manual_lock";

// The working state of one run, dropped at its end.
struct Run {
  library::Library& library;
  std::string_view event_id;
  const Progress& progress;
  std::uint64_t total = 0;
  // Photo ids not yet given to a reader, in the given order.
  std::deque<std::string> queue{};
  // Photos to read on this computer, in the order they were added.
  std::vector<std::string> local{};
  // Photos whose stored outcome in this run was "CONFIRMED".
  std::set<std::string> confirmed{};
  std::uint64_t done = 0;
  ReadReport report{};
};

void count_outcome(Run& run, const std::string& asset_id, const std::string& status) {
  if (status == confirmed_status) run.confirmed.insert(asset_id);
  ++run.report.counts[status];
}

void photo_done(Run& run) {
  ++run.done;
  run.progress(run.done, run.total);
}

// One batch from the front of the queue: locked photos are counted, the others sent together and
// their answers stored in batch order; photos set aside go back to the front of the queue.
Status read_batch_online(Run& run, const Credentials& credentials, const recognize::EventRules& rules) {
  std::vector<std::string> sent;
  for (auto& asset_id : take_batch(run.queue)) {
    auto locked = run.library.is_manual_locked(asset_id);
    if (!locked) return fail(locked.error());
    if (*locked) {
      count_outcome(run, asset_id, std::string(manual_lock));
      photo_done(run);
    } else {
      sent.push_back(std::move(asset_id));
    }
  }
  if (sent.empty()) return {};
  const auto photos = prepare_photos(run.library, sent);
  const auto results = ask_batch(credentials, rules, photos);
  const bool all_failed = whole_batch_failed(results);
  // A photo refused alone is read here; one whose failure stops the online part is set aside.
  std::vector<std::string> set_aside;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& result = results[i];
    if (result) {
      auto status = run.library.apply_cloud(run.event_id, sent[i], result->decision);
      if (!status) return fail(status.error());
      count_outcome(run, sent[i], *status);
      ++run.report.online;
      photo_done(run);
    } else if (concerns_photo_only(result.error(), all_failed)) {
      run.local.push_back(sent[i]);
    } else {
      if (!run.report.stopped) run.report.stopped = result.error();
      set_aside.push_back(sent[i]);
    }
  }
  run.queue.insert(run.queue.begin(), std::make_move_iterator(set_aside.begin()),
                   std::make_move_iterator(set_aside.end()));
  return {};
}

Status read_online(Run& run, const Credentials& credentials, const recognize::EventRules& rules) {
  while (!run.queue.empty() && !run.report.stopped) {
    if (auto read = read_batch_online(run, credentials, rules); !read) return read;
  }
  return {};
}

void read_one_locally(Run& run, const std::string& asset_id) {
  auto status = run.library.analyze_with(run.event_id, asset_id);
  if (!status) {
    ++run.report.errors;
    // The count of errors already tells the photo failed; a failed marking changes nothing more.
    (void)run.library.mark_unreadable(run.event_id, asset_id);
  } else {
    if (*status != manual_lock) ++run.report.offline;
    count_outcome(run, asset_id, *status);
  }
  photo_done(run);
}

void read_locally(Run& run) {
  run.local.insert(run.local.end(), std::make_move_iterator(run.queue.begin()),
                   std::make_move_iterator(run.queue.end()));
  run.queue.clear();
  if (run.local.empty()) return;
  run.report.reader = basic_reader;
  for (const auto& asset_id : run.local) read_one_locally(run, asset_id);
}

// Photos confirmed in this run that the review sent back are counted as reviews instead.
Status review_lookalikes(Run& run) {
  auto changed = run.library.review_lookalike_numbers(run.event_id);
  if (!changed) return fail(changed.error());
  auto demoted = static_cast<std::uint64_t>(std::count_if(
      changed->begin(), changed->end(), [&run](const std::string& id) { return run.confirmed.contains(id); }));
  if (demoted == 0) return {};
  auto& confirmed = run.report.counts[std::string(confirmed_status)];
  confirmed -= std::min(confirmed, demoted);
  run.report.counts[std::string(review_status)] += demoted;
  return {};
}

}  // namespace

Result<ReadReport> read_photos(library::Library& library, std::string_view event_id,
                               std::span<const std::string> asset_ids, const std::optional<Credentials>& credentials,
                               const Progress& progress) {
  Run run{library, event_id, progress};
  run.total = asset_ids.size();
  run.queue.assign(asset_ids.begin(), asset_ids.end());
  progress(0, run.total);
  // An unknown event or unreadable rules end the run before any photo is read.
  auto rules = library.event_rules(event_id);
  if (!rules) return fail(rules.error());
  if (credentials) {
    if (auto online = read_online(run, *credentials, *rules); !online) return fail(online.error());
  }
  read_locally(run);
  if (auto reviewed = review_lookalikes(run); !reviewed) return fail(reviewed.error());
  return std::move(run.report);
}

}  // namespace cloud
