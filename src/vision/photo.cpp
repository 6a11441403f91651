// Reading one photo with the model: prepared (upright, fitted into 1024 pixels, JPEG), read once,
// read again at 640 pixels when the first reading is not sure, and the two readings compared.

#include <algorithm>
#include <condition_variable>

#include "thumbs.h"
#include "vision.h"

namespace vision {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t first_side = 1024;
constexpr std::uint32_t second_side = 640;
constexpr int model_jpeg_quality = 85;
constexpr float sure_confidence = 0.995f;
constexpr std::size_t sure_numbers = 2;
constexpr std::size_t ahead_limit = 2;

const std::string preparation_broken = "Preparazione della foto interrotta.";

bool contains(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<library::AutoLink> links(std::span<const std::string> numbers) {
  std::vector<library::AutoLink> made;
  for (const auto& number : numbers) made.push_back(link(number));
  return made;
}

// The preparation, with exceptions of the codecs and allocations turned into the broken-off error:
// this program's own failure, which no photo is blamed for.
Result<Prepared> prepare_guarded(const fs::path& path) {
  try {
    return prepare(path);
  } catch (...) {
    return fail(error::Error::internal_sentence(preparation_broken));
  }
}

}  // namespace

// One photo being prepared on a read-ahead thread; the thread and the reader share it, so the
// result outlives whichever of them ends first.
struct VisionServer::Ahead {
  fs::path path;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<Prepared>> result;

  Result<Prepared> wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return result.has_value(); });
    return std::move(*result);
  }
};

Result<Prepared> prepare(const fs::path& path) {
  auto photo = thumbs::read_photo_file(path);
  if (!photo) return fail(photo.error());
  // Shrink-on-load: a JPEG is decoded at the smallest scale that still covers the box. The fit
  // comes from the full size, as a reduced decode rounds its sides (2049 x 1366 gives 1024 x 683).
  auto decoded = image::decode_reduced(photo->file.bytes, photo->file.format, first_side);
  if (!decoded) return fail(decoded.error());
  const auto size = image::fit_size(decoded->full, first_side, first_side);
  auto fitted = image::resize_exact(decoded->image, size.width, size.height);
  decoded->image = {};
  auto upright = thumbs::apply_orientation(std::move(fitted), photo->orientation);
  auto encoded = jpeg(upright);
  if (!encoded) return fail(encoded.error());
  return Prepared{std::move(upright), std::move(*encoded)};
}

Result<std::vector<std::uint8_t>> jpeg(const image::Image& img) {
  auto encoded = image::encode_jpeg(image::to_rgb8(img), model_jpeg_quality);
  if (!encoded) return fail(error::Error::internal(encoded.error().text()));
  return encoded;
}

library::AutoLink link(std::string_view number) {
  return library::AutoLink{std::string(number), std::string(number), 90, true};
}

recognize::Decision decision(std::span<const std::string> confirmed, std::span<const std::string> review) {
  std::vector<std::string> kept;
  for (const auto& number : review) {
    if (!contains(confirmed, number)) kept.push_back(number);
  }
  recognize::Decision made;
  if (!kept.empty())
    made.status = recognize::status_review;
  else if (!confirmed.empty())
    made.status = recognize::status_confirmed;
  else
    made.status = recognize::status_unknown;
  made.engine = engine_text;
  made.confirmed = links(confirmed);
  made.review = links(kept);
  return made;
}

recognize::Decision agreement(const Reading& first, const Reading& second) {
  auto a = first.distinct().names();
  if (second.looks_like_a_crowd()) return decision({}, a);
  auto b = second.distinct().names();
  std::vector<std::string> agreed;
  for (const auto& name : a) {
    if (contains(b, name)) agreed.push_back(name);
  }
  std::vector<std::string> disagreed;
  for (const auto* names : {&a, &b}) {
    for (const auto& name : *names) {
      if (!contains(agreed, name)) disagreed.push_back(name);
    }
  }
  std::sort(disagreed.begin(), disagreed.end());
  disagreed.erase(std::unique(disagreed.begin(), disagreed.end()), disagreed.end());
  return decision(agreed, disagreed);
}

void VisionServer::read_ahead(const fs::path& path) {
  auto ahead = std::make_shared<Ahead>();
  ahead->path = path;
  try {
    std::thread([ahead] {
      auto prepared = prepare_guarded(ahead->path);
      std::lock_guard lock(ahead->mutex);
      ahead->result = std::move(prepared);
      ahead->finished.notify_all();
    }).detach();
  } catch (...) {
    // No thread: the photo is prepared when it is read.
    return;
  }
  std::lock_guard lock(queue_mutex_);
  if (queue_.size() >= ahead_limit) queue_.pop_front();
  queue_.push_back(std::move(ahead));
}

std::shared_ptr<VisionServer::Ahead> VisionServer::take_ahead(const fs::path& path) {
  std::lock_guard lock(queue_mutex_);
  auto found = std::find_if(queue_.begin(), queue_.end(), [&](const auto& ahead) { return ahead->path == path; });
  if (found == queue_.end()) return nullptr;
  auto ahead = std::move(*found);
  queue_.erase(found);
  return ahead;
}

Result<recognize::Decision> VisionServer::read(const fs::path& path, const recognize::EventRules& rules) {
  auto ahead = take_ahead(path);
  auto prepared = ahead ? ahead->wait() : prepare_guarded(path);
  if (!prepared) return fail(prepared.error());

  auto first = read_once(prepared->jpeg, rules);
  if (!first) return fail(first.error());
  if (first->looks_like_a_crowd()) {
    auto crowd = decision({}, {});
    crowd.scene = "pack";
    return crowd;
  }
  auto distinct = first->distinct();
  if (distinct.entries.empty()) return decision({}, {});
  bool sure = distinct.entries.size() <= sure_numbers &&
              std::all_of(distinct.entries.begin(), distinct.entries.end(),
                          [](const auto& entry) { return entry.confidence >= sure_confidence; });
  if (sure) return decision(distinct.names(), {});

  auto smaller = jpeg(image::resize_to_fit(prepared->image, second_side, second_side));
  if (!smaller) return fail(smaller.error());
  auto second = read_once(*smaller, rules);
  if (!second) return fail(second.error());
  return agreement(*first, *second);
}

}  // namespace vision
