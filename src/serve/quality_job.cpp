// The quality check of an event. Decoding a camera photo whole costs far more than looking up its
// file or storing its measures, so the next photos are decoded and measured on worker threads
// while the job's own connection, which the workers never touch, stores the results in order. A
// photo whose files are gone keeps the measurement made on them: its thumbnail would measure as
// blurred.

#include <algorithm>
#include <deque>
#include <future>
#include <iostream>
#include <thread>

#include "library.h"
#include "serve.h"

namespace serve {
namespace {

using nlohmann::json;
using Measuring = std::future<Result<quality::Quality>>;

// Each worker holds one whole decoded photo, so a few keep the memory of a 24-megapixel event modest.
std::size_t measure_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 3u); }

Measuring failed(const error::Error& e) {
  std::promise<Result<quality::Quality>> failed;
  failed.set_value(fail(e));
  return failed.get_future();
}

Measuring measure_ahead(library::Library& library, const std::string& asset_id) {
  auto source = library.readable_source(asset_id, library::ImageUse::Measure);
  if (!source) return failed(source.error());
  auto path = library::make_readable(*source);
  if (!path) return failed(path.error());
  return std::async(std::launch::async, [source = std::move(*source), file = std::move(*path)]() {
    auto measured = quality::measure_file(file);
    if (!measured) return Result<quality::Quality>(fail(library::reading_failure(source, file, measured.error())));
    return measured;
  });
}

Result<json> run_quality(library::Library& library, const JobProgress& progress, const std::string& event_id) {
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  std::vector<std::string> visible;
  for (auto& photo : *photos) {
    if (!photo.hidden) visible.push_back(std::move(photo.id));
  }
  const std::size_t total = visible.size();
  progress(0, total);
  const std::size_t workers = measure_workers();
  std::deque<Measuring> ahead;
  std::size_t next = 0;
  std::size_t errors = 0;
  std::size_t unreachable = 0;
  for (std::size_t i = 0; i < total; ++i) {
    while (next < total && ahead.size() < workers) ahead.push_back(measure_ahead(library, visible[next++]));
    auto measured = ahead.front().get();
    ahead.pop_front();
    if (!measured && measured.error().kind() == error::Kind::FilesGone) {
      ++unreachable;
      std::cerr << "misura saltata " << visible[i] << ": " << measured.error().display() << '\n';
    } else if (!measured) {
      ++errors;
      std::cerr << "misura non riuscita " << visible[i] << ": " << measured.error().display() << '\n';
    } else if (!library.store_quality(visible[i], *measured)) {
      ++errors;
    }
    progress(i + 1, total);
  }
  return with_unreachable(json{{"errors", errors}, {"measured", total - errors - unreachable}}, unreachable);
}

}  // namespace

Job quality_work(std::string event_id) {
  return [event_id = std::move(event_id)](library::Library& library, const JobProgress& progress) {
    return run_quality(library, progress, event_id);
  };
}

}  // namespace serve
