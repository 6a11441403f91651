// The online re-check: the event's photos waiting for it go to the online reading service in
// batches; each answer is stored, a photo refused for itself waits again as "failed", and a
// failure of the service ends the re-check after its batch.

#include <algorithm>
#include <iostream>

#include "cloud.h"
#include "cloud/batch.h"
#include "library.h"

namespace cloud {
namespace {

constexpr std::string_view failed_state = "failed";

struct Recheck {
  library::Library& library;
  std::string_view event_id;
  RecheckCounts counts{};
  std::optional<Failure> stopped{};
};

Status recheck_batch(Recheck& recheck, const Credentials& credentials, const recognize::EventRules& rules,
                     std::span<const std::string> batch) {
  const auto photos = prepare_photos(recheck.library, batch);
  const auto results = ask_batch(credentials, rules, photos);
  const bool all_failed = whole_batch_failed(results);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& result = results[i];
    if (result) {
      if (auto stored = recheck.library.apply_cloud(recheck.event_id, batch[i], result->decision); !stored)
        return fail(stored.error());
      ++recheck.counts.done;
    } else if (concerns_photo_only(result.error(), all_failed)) {
      if (auto marked = recheck.library.set_cloud_state(batch[i], failed_state); !marked) return fail(marked.error());
      std::cerr << batch[i] << ": " << result.error().message << '\n';
      ++recheck.counts.failed;
    } else if (!recheck.stopped) {
      // The photo's task keeps waiting, so the next re-check sends it again.
      recheck.stopped = result.error();
    }
  }
  return {};
}

}  // namespace

Result<RecheckCounts> review_event(library::Library& library, std::string_view event_id, const Credentials& credentials,
                                   const Progress& progress) {
  auto rules = library.event_rules(event_id);
  if (!rules) return fail(rules.error());
  auto waiting = library.pending_cloud(event_id);
  if (!waiting) return fail(waiting.error());
  const std::uint64_t total = waiting->size();
  Recheck recheck{library, event_id};
  for (std::size_t first = 0; first < waiting->size(); first += batch_size) {
    progress(recheck.counts.done + recheck.counts.failed, total);
    const auto batch = std::span<const std::string>(*waiting).subspan(first, std::min(batch_size, total - first));
    if (auto sent = recheck_batch(recheck, credentials, *rules, batch); !sent) return fail(sent.error());
    if (recheck.stopped) return fail(to_error(*recheck.stopped));
  }
  progress(total, total);
  return recheck.counts;
}

}  // namespace cloud
