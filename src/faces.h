#pragma once
// The people found on an event's photos, as the library holds them: who is on which photo, the
// people list with its race-number suggestions, and the photos still to scan.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "image.h"

namespace library {
class Library;
}

namespace faces {

// One person of an event.
struct Person {
  std::string id{};
  // The representative face: the one with the largest box.
  std::string face{};
  std::optional<std::string> name{};
  // The race number linked to the person, as a grouping key.
  std::optional<std::string> grouping_key{};
  // A race number the person's photos point to; only for a person without a linked number.
  std::optional<std::string> suggestion{};
  // The visible photos of the event that carry a face of the person.
  std::set<std::string> photos{};

  friend bool operator==(const Person&, const Person&) = default;
};

// The people with a face on a visible photo of the event, most photos first, then by id.
Result<std::vector<Person>> people(library::Library& library, std::string_view event_id);

// Photo id to the ids of the people on it, hidden photos included; photos without people have no entry.
Result<std::map<std::string, std::vector<std::string>>> people_by_asset(library::Library& library,
                                                                        std::string_view event_id);

// The event's visible photos not yet scanned for faces.
Result<std::uint64_t> pending(library::Library& library, std::string_view event_id);

// What one face scan did.
struct ScanReport {
  std::uint64_t photos = 0;         // photos pending when the scan started
  std::uint64_t faces = 0;          // face rows stored
  std::uint64_t people_photos = 0;  // photos that got at least one face
  std::uint64_t unreachable = 0;    // photos whose files are gone, left for the next scan

  friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

// (done, total), both counts of photos.
using ScanProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// ---- Models

// One published face model file and how it is run.
struct ModelFile {
  std::string name;
  std::string repo;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  int side = 0;        // the first input is fixed to [1, 3, side, side]
  // The outputs read, the first ones in the file's output list, by position: the detector's class
  // scores, objectness, boxes and landmarks for strides 8, 16 and 32 (twelve); the recogniser's
  // embedding (one).
  std::size_t outputs = 0;
};

struct ModelTable {
  ModelFile detector;
  ModelFile recogniser;
};

// The published detector and recogniser.
const ModelTable& published_models();

// The publisher's repositories on the model hub; only the desktop program passes it.
inline constexpr std::string_view published_hub = "https://huggingface.co/opencv";

// Where a scan fetches missing models from.
struct ModelSource {
  std::string base;
  ModelTable table = published_models();
  std::chrono::seconds connect_timeout{20};
  // The longest wait for each piece of data.
  std::chrono::seconds read_timeout{60};
};

// Both files present with their sizes and their verified-download markers ("{}.ok").
bool models_ready(const std::filesystem::path& models_dir, const ModelTable& table);
// Fetches each model that is not ready from "{base}/{repo}/resolve/main/{name}", checks its size
// and digest, and puts it in place with its marker.
Status download_models(const std::filesystem::path& models_dir, const ModelSource& source);

class Plan;

// One loaded model, its first input fixed to [1, 3, side, side] and run once, so a model that
// cannot run, or lists fewer outputs than are read, fails here.
Result<std::shared_ptr<Plan>> load(const std::filesystem::path& file, const ModelFile& model);

// ---- Faces

// One detected face in photo pixels: the box, five landmarks (left eye, right eye, nose, left and
// right mouth corner as seen in the image) and the detector's score.
struct Face {
  float x = 0, y = 0, w = 0, h = 0;
  std::array<float, 10> landmarks{};
  float score = 0;

  friend bool operator==(const Face&, const Face&) = default;
};

using Embedding = std::vector<float>;

// The detector and the recogniser of one scan.
class FaceModels {
 public:
  static Result<FaceModels> open(const std::filesystem::path& models_dir, const ModelTable& table);

  // The faces of a photo, highest score first, overlaps removed.
  Result<std::vector<Face>> detect(const image::Image& photo) const;
  // The normalised embedding of a 112 x 112 RGB aligned crop; empty when the recogniser's output
  // is not 32-bit float.
  Result<Embedding> embed(const image::Image& crop) const;

 private:
  FaceModels(std::shared_ptr<Plan> detector, std::shared_ptr<Plan> recogniser)
      : detector_(std::move(detector)), recogniser_(std::move(recogniser)) {}
  std::shared_ptr<Plan> detector_;
  std::shared_ptr<Plan> recogniser_;
};

// The detector's twelve outputs as flat lists, by role (class 8/16/32, objectness 8/16/32, boxes
// 8/16/32, landmarks 8/16/32).
using DetectorOutputs = std::array<std::vector<float>, 12>;
// Candidates in the detector's 640 x 640 input, stride 8 first, then by position; a short box or
// landmark list ends its stride's candidates.
std::vector<Face> decode(const DetectorOutputs& outputs);
// Highest score first (stable), dropping each candidate that overlaps a kept one by IoU 0.3 or more.
std::vector<Face> suppress(std::vector<Face> candidates);
// The faces tall enough to be a subject of a width x height photo.
std::vector<Face> keep_subjects(std::vector<Face> faces, std::uint32_t width, std::uint32_t height);

// The 112 x 112 crop with the face's landmarks on the alignment template.
image::Image aligned_crop(const image::Image& rgb, const Face& face);
// The colour at a real position; neighbours outside the image are black.
std::array<std::uint8_t, 3> bilinear(const image::Image& rgb, float x, float y);
std::vector<std::uint8_t> to_blob(const Embedding& embedding);
Embedding from_blob(std::span<const std::uint8_t> bytes);
// The 160 x 160 face tile (JPEG) of a box widened by half.
Status save_face_tile(const image::Image& rgb, const Face& face, const std::filesystem::path& path);
// "[x,y,w,h]" with the shortest float texts, each with a decimal point or exponent; null for a
// value that is not finite.
std::string box_json(const Face& face);

// ---- Scan, grouping and edits

// Scans the event's pending photos for faces (fetching missing models from the source), groups
// the new faces into people and writes the linked people's numbers onto their photos.
Result<ScanReport> scan_event(library::Library& library, std::string_view event_id,
                              const std::filesystem::path& models_dir, const ModelSource& source,
                              const ScanProgress& progress);

// Gives every face of the event without a person an existing person it resembles, or a new one.
Status group_faces(library::Library& library, std::string_view event_id);

// One person's running average face.
struct Centroid {
  std::string person_id;
  Embedding centroid;
  std::uint32_t count = 0;
};
// The entry the embedding joins (similarity at least 0.45, the later entry on ties), with the
// similarity; excluded positions are skipped.
std::optional<std::pair<std::size_t, float>> closest(const Embedding& embedding, const std::vector<Centroid>& entries,
                                                     const std::set<std::size_t>& excluded);

// The person's event; "Persona non trovata." when there is no such person.
Result<std::string> person_event(library::Library& library, std::string_view person_id);
Status rename(library::Library& library, std::string_view person_id, std::string_view name);
// With yes, links the person to the number and writes it onto the person's photos; without,
// records the number as rejected for the person.
Status answer_link(library::Library& library, std::string_view person_id, std::string_view number, bool yes);
// Moves every face of `from` to `into`, which keeps its name and number and takes from's where it
// has none; from is deleted.
Status merge(library::Library& library, std::string_view from, std::string_view into);
// Rewrites the event's face numbers from the linked people, then its burst numbers.
Status apply_links(library::Library& library, std::string_view event_id);

}  // namespace faces
