// The computer speed check: the model server's graphics devices, the processor cores, and one
// timed reading of a generated test photo, saved as computer_check.json beside the models.

#include <glib.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "gallery.h"
#include "process.h"
#include "text.h"
#include "vision.h"
#include "vision/common.h"

namespace vision {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// test_plate allocates 6000 * 4000 * 3 = 72,000,000 bytes for each generated test photo.
constexpr std::uint32_t plate_width = 6000;
constexpr std::uint32_t plate_height = 4000;
constexpr double slow_seconds = 6.0;
// Both photos are written into the models folder. The first is the untimed reading and the second
// the timed one.
constexpr std::string_view test_photos[] = {"prova-velocita-1.jpg", "prova-velocita-2.jpg"};

// g_utf8_make_valid returns a new buffer in which invalid sequences are replaced. It is copied
// into the string and then freed, so the result is valid UTF-8 for devices_in and the JSON record.
std::string valid_utf8(const std::string& bytes) {
  gchar* made = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(made);
  g_free(made);
  return text;
}

// Runs the server binary with --list-devices under the configured time limit. A missing binary or
// a failed run gives an empty list. Standard output and standard error are joined and searched
// together.
std::vector<std::string> listed_devices(const Config& config) {
  auto program = server_binary();
  if (!program) return {};
  process::Spec spec;
  spec.program = *program;
  spec.args = {"--list-devices"};
  spec.time_limit = config.limits.device_listing;
  auto ran = process::run(spec);
  if (!ran) return {};
  return devices_in(valid_utf8(ran->out) + valid_utf8(ran->err));
}

// Counts the CPUs in the calling thread's affinity mask, which can be fewer than the machine has.
// If sched_getaffinity fails the count is 1, and max keeps any result at 1 or more.
std::uint64_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// RFC 3339 in UTC with the fraction of a second and a zero offset.
std::string now_rfc3339() {
  // Splits the time into whole seconds and a microsecond remainder. For example, 12:00:05 plus
  // 250000 microseconds gives ".250000", trimmed to "T12:00:05.25+00:00".
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text(stamp);
  // A zero fraction writes no dot at all. A nonzero fraction keeps at least one nonzero digit, so
  // trimming never leaves the text ending in a bare dot.
  if (micros != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text + "+00:00";
}

// The test photos go with the check, however it ends.
struct TestPhotos {
  // Each path is added before its save, so a photo whose save failed partway is removed as well.
  // The destructor ignores removal errors, including files that were never created.
  std::vector<fs::path> paths;
  ~TestPhotos() {
    for (const auto& path : paths) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

// The timed part of the check: two readings of test photos with a model server of its own.
Status time_a_reading(const fs::path& library_path, const fs::path& models, const Config& config, json& record) {
  auto reader = start_for_library(library_path, config);
  if (!reader) return fail(error::Error::message("Il lettore dei numeri non è partito."));
  TestPhotos photos;
  // The race numbers drawn on the two photos: "73" on the untimed one, "46" on the timed one.
  const std::string_view texts[] = {"73", "46"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto path = models / test_photos[i];
    photos.paths.push_back(path);
    if (auto saved = image::save(test_plate(texts[i]), path); !saved) return fail(saved.error());
  }
  recognize::EventRules rules;
  // The first reading only counts if it fails. Only the second reading is timed.
  if (auto warm = reader->read(photos.paths[0], rules); !warm) return fail(warm.error());
  auto started = std::chrono::steady_clock::now();
  auto timed = reader->read(photos.paths[1], rules);
  // The time is taken before the result is checked, with steady_clock so that wall-clock changes
  // cannot alter it.
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (!timed) return fail(timed.error());
  json read = json::array();
  // Confirmed numbers come first, then numbers under review; a correct reading gives ["46"].
  for (const auto* links : {&timed->confirmed, &timed->review}) {
    for (const auto& link : *links) read.push_back(link.display_number);
  }
  // speed_of rounds the time to tenths, so 2.34 seconds is stored as 2.3.
  auto speed = speed_of(elapsed.count());
  record["seconds_per_photo"] = speed.seconds_per_photo;
  record["slow"] = speed.slow;
  record["read"] = std::move(read);
  return {};
}

}  // namespace

// Lines are skipped until one starts with "Available devices". After that, each line with ": " is
// split into a name and a description. Names starting with BLAS or CPU are skipped, and each
// description is cut at " (". For example, "  GPU0: Example Card (8192 MiB)" gives "Example Card".
std::vector<std::string> devices_in(std::string_view listing) {
  std::vector<std::string> devices;
  bool listed = false;
  std::size_t start = 0;
  // The comparison uses <= so a last line without a newline is still read. A trailing newline or
  // an empty listing yields one empty line, which has no ": " and is skipped.
  while (start <= listing.size()) {
    auto end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    auto line = listing.substr(start, end - start);
    start = end + 1;
    if (!listed) {
      listed = line.starts_with("Available devices");
      continue;
    }
    line = text::trim(line);
    auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    if (name.starts_with("BLAS") || name.starts_with("CPU")) continue;
    auto description = line.substr(colon + 2);
    description = text::trim(description.substr(0, description.find(" (")));
    if (!description.empty()) devices.emplace_back(description);
  }
  return devices;
}

// Rounds to tenths but judges slowness on the unrounded time. For example, 6.04 gives 6.0 and slow
// = true.
Speed speed_of(double seconds) { return {std::round(seconds * 10.0) / 10.0, seconds > slow_seconds}; }

image::Image test_plate(std::string_view text) {
  image::Image photo{plate_width, plate_height, 3,
                     std::vector<std::uint8_t>(std::size_t(plate_width) * plate_height * 3)};
  for (std::uint32_t y = 0; y < plate_height; ++y) {
    auto* row = photo.pixels.data() + std::size_t(y) * photo.stride();
    for (std::uint32_t x = 0; x < plate_width; ++x) {
      // The background varies: red runs 80 to 116 with x mod 37, green 90 to 118 with y mod 29,
      // and blue stays at 85.
      row[3 * x] = static_cast<std::uint8_t>(80 + x % 37);
      row[3 * x + 1] = static_cast<std::uint8_t>(90 + y % 29);
      row[3 * x + 2] = 85;
    }
  }
  // The light rectangle covers x 2500 to 3499 and y 1600 to 2359.
  constexpr std::uint32_t left = 2500, top = 1600, width = 1000, height = 760;
  for (std::uint32_t y = top; y < top + height; ++y) {
    for (std::uint32_t x = left; x < left + width; ++x) {
      auto* pixel = photo.pixels.data() + std::size_t(y) * photo.stride() + 3 * x;
      pixel[0] = 245;
      pixel[1] = 245;
      pixel[2] = 240;
    }
  }
  auto mask = gallery::text_mask(text, 620.0f);
  // The mask is centred inside the rectangle, or placed at its left or top edge when larger. A
  // mask 600 wide gives at_x = 2500 + 200 = 2700.
  std::uint32_t at_x = left + (mask.width > width ? 0 : (width - mask.width) / 2);
  std::uint32_t at_y = top + (mask.height > height ? 0 : (height - mask.height) / 2);
  for (std::uint32_t my = 0; my < mask.height; ++my) {
    for (std::uint32_t mx = 0; mx < mask.width; ++mx) {
      std::uint8_t m = mask.bytes[std::size_t(my) * mask.width + mx];
      std::uint64_t x = std::uint64_t(at_x) + mx, y = std::uint64_t(at_y) + my;
      // Pixels of the mask that are empty or fall outside the photo are skipped; the 64-bit sums
      // cannot wrap.
      if (m == 0 || x >= plate_width || y >= plate_height) continue;
      auto* pixel = photo.pixels.data() + std::size_t(y) * photo.stride() + 3 * std::size_t(x);
      float ink = static_cast<float>(m) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        // Blends each channel toward 20 by the mask's strength. At m = 255 the pixel becomes 20;
        // at m = 128 over 245 it becomes 122.0 + 10.0, stored as 132.
        float blended = static_cast<float>(pixel[c]) * (1.0f - ink) + 20.0f * ink;
        pixel[c] = static_cast<std::uint8_t>(std::clamp(blended, 0.0f, 255.0f));
      }
    }
  }
  return photo;
}

// The record starts with seconds_per_photo and slow set to null. These stay null unless
// model_ready allows a timed reading. A failed timing returns before anything is written, and the
// file is replaced atomically only after the folder exists.
Result<json> computer_check(const fs::path& library_path, const Config& config) {
  auto models = model_dir(library_path);
  json record{
      {"cores", available_cores()},
      {"devices", listed_devices(config)},
      {"seconds_per_photo", nullptr},
      {"slow", nullptr},
  };
  if (model_ready(models, config)) {
    if (auto timed = time_a_reading(library_path, models, config, record); !timed) return fail(timed.error());
  }
  record["measured_at"] = now_rfc3339();
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return fail(error::Error::io(ec));
  if (!detail::write_file_atomically(models / "computer_check.json", record.dump()))
    return fail(error::Error::io_errno(errno ? errno : EIO));
  return record;
}

}  // namespace vision
