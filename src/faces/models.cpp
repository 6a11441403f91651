// The two face models: their files, their download from the publisher's repositories, and their
// loading into runnable plans.

#include <curl/curl.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <optional>
#include <span>

#include "faces.h"
#include "ids.h"
#include "library.h"

namespace faces {

namespace fs = std::filesystem;

// Expected name, size, digest, input side and number of outputs read for each model. The
// detector's 12 match decode's four roles times three strides. The function-local static is built
// once, on the first call.
const ModelTable& published_models() {
  static const ModelTable table{
      .detector = {.name = "face_detection_yunet_2023mar.onnx",
                   .repo = "face_detection_yunet",
                   .size = 232589,
                   .sha256 = "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4",
                   .side = 640,
                   .outputs = 12},
      .recogniser = {.name = "face_recognition_sface_2021dec.onnx",
                     .repo = "face_recognition_sface",
                     .size = 38696353,
                     .sha256 = "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79",
                     .side = 112,
                     .outputs = 1},
  };
  return table;
}

namespace {

// User-facing message for an oversized body, a wrong size or a digest mismatch.
const std::string_view damaged = "Il modello dei volti scaricato non è integro ed è stato scartato.";

// Appends to the file name instead of replacing an extension: "a.onnx" becomes "a.onnx.ok".
fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  auto out = file;
  out += suffix;
  return out;
}

// Ready means the size matches and the ".ok" marker exists. The digest is not rehashed here; the
// marker is written only after download_model has verified it.
bool model_ready(const fs::path& dir, const ModelFile& model) {
  std::error_code ec;
  auto file = dir / model.name;
  auto size = fs::file_size(file, ec);
  if (ec || size != model.size) return false;
  return fs::is_regular_file(with_suffix(file, ".ok"), ec);
}

// Writes to a uniquely named temporary file and renames it over the target, so the path never
// holds a partial write. The temporary file is removed on failure.
Status write_file_replacing(const fs::path& path, std::string_view bytes) {
  auto temp = with_suffix(path, "." + ids::new_token() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return fail(error::Error::io_errno(EIO));
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(error::Error::io(ec));
  }
  return {};
}

// Accumulates the response for take_body. limit is the model's expected size.
struct Body {
  std::string bytes;
  std::uint64_t limit = 0;
  bool too_long = false;
};

// Returning fewer bytes than offered makes curl abort the transfer. too_long lets fetch report a
// damaged model instead of curl's write error. For example, with limit 232589, a 1000-byte chunk
// arriving at 232000 aborts.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  auto n = size * count;
  if (body->bytes.size() + n > body->limit) {
    body->too_long = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// Deleter so unique_ptr releases the easy handle on every return path.
struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

error::Error download_failed(std::string_view why) {
  return error::Error::message("Download del riconoscimento volti non riuscito (" + std::string(why) + ").");
}

// The whole body of the model's address, never more than its expected size.
Result<std::string> fetch(const ModelSource& source, const ModelFile& model) {
  static std::once_flag curl_ready;
  // The global curl setup runs once per process, even with concurrent callers.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail(download_failed("client HTTP non disponibile"));
  // Address shape: base/repo/resolve/main/name.
  auto url = source.base + "/" + model.repo + "/resolve/main/" + model.name;
  Body body{.bytes = {}, .limit = model.size};
  body.bytes.reserve(model.size);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, for redirects too, and at most 5 redirects are followed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // An HTTP error status fails the transfer instead of saving the error page as the model.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // connect_timeout counts seconds; curl takes milliseconds.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(source.connect_timeout.count() * 1000));
  // No limit on the whole transfer: a stall of read_timeout seconds ends it.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(source.read_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode done = curl_easy_perform(c);
  // Checked first, because an aborted oversize body also makes curl_easy_perform fail.
  if (body.too_long) return fail(error::Error::message(std::string(damaged)));
  if (done != CURLE_OK) return fail(download_failed(curl_easy_strerror(done)));
  return std::move(body.bytes);
}

// Order: fetch, write to ".part", check the size and the SHA-256 of the file on disk, rename, and
// only then write the ".ok" marker. An interrupted run leaves no marker, so model_ready stays
// false and the next call downloads again.
Status download_model(const fs::path& dir, const ModelSource& source, const ModelFile& model) {
  auto body = fetch(source, model);
  if (!body) return fail(body.error());
  auto file = dir / model.name;
  auto part = with_suffix(file, ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    // errno may be 0 after a failed open, so EIO stands in.
    if (!out) return fail(error::Error::io_errno(errno ? errno : EIO));
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
    out.close();
    if (!out) return fail(error::Error::io_errno(EIO));
  }
  std::error_code ignored;
  if (body->size() != model.size) {
    fs::remove(part, ignored);
    return fail(error::Error::message(std::string(damaged)));
  }
  auto digest = library::file_sha256(part);
  if (!digest) return fail(digest.error());
  if (*digest != model.sha256) {
    fs::remove(part, ignored);
    return fail(error::Error::message(std::string(damaged)));
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return fail(error::Error::io(ec));
  return write_file_replacing(with_suffix(file, ".ok"), model.sha256);
}

error::Error not_loaded(std::string_view why) {
  return error::Error::message("Modello dei volti non caricato: " + std::string(why));
}

// OpenCV's one-line reason, without the file and function it adds to what().
std::string reason(const cv::Exception& e) { return e.err.empty() ? std::string(e.what()) : e.err; }

// The protocol-buffer wire format, as far as reading a model's output list needs.
class Wire {
 public:
  using Bytes = std::span<const std::uint8_t>;
  // A field's number, whether it is length-delimited, and for delimited fields only, its payload.
  struct Field {
    std::uint64_t number = 0;
    bool delimited = false;
    Bytes bytes{};
  };

  explicit Wire(Bytes message) : rest_(message) {}
  bool done() const { return rest_.empty(); }

  // The next field, its bytes when it is length-delimited; nothing when the message is malformed.
  std::optional<Field> next() {
    auto key = varint();
    if (!key) return std::nullopt;
    // A key splits into the field number (key >> 3) and the wire type (key & 7). For example, 0x3A
    // is field 7, type 2, and 0x62 is field 12, type 2.
    Field field{.number = *key >> 3, .delimited = (*key & 7) == 2};
    std::uint64_t skip = 0;
    switch (*key & 7) {
      // Type 0 is a varint, skipped; 1 is 8 bytes; 2 is length-prefixed; 5 is 4 bytes. Group types
      // 3 and 4 and unknown types count as malformed.
      case 0:
        if (!varint()) return std::nullopt;
        return field;
      case 1: skip = 8; break;
      case 2: {
        auto length = varint();
        if (!length) return std::nullopt;
        skip = *length;
        break;
      }
      case 5: skip = 4; break;
      default: return std::nullopt;
    }
    // A length past the end is malformed rather than truncated.
    if (skip > rest_.size()) return std::nullopt;
    if (field.delimited) field.bytes = rest_.first(skip);
    rest_ = rest_.subspan(skip);
    return field;
  }

 private:
  // Seven bits per byte, low first, while the high bit is set. For example, 0x96 0x01 is 22 + 128
  // = 150. Running out of bytes or exceeding 64 bits gives nothing.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = rest_.front();
      rest_ = rest_.subspan(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }

  Bytes rest_;
};

// The length-delimited fields of one number, in the order the message holds them.
std::optional<std::vector<Wire::Bytes>> fields(Wire::Bytes message, std::uint64_t number) {
  // Scans the whole message, so a malformed field anywhere rejects the lot.
  Wire wire(message);
  std::vector<Wire::Bytes> found;
  while (!wire.done()) {
    auto field = wire.next();
    if (!field) return std::nullopt;
    if (field->number == number && field->delimited) found.push_back(field->bytes);
  }
  return found;
}

// The names of the graph's outputs as the file lists them (model field 7 is the graph, its field
// 12 the outputs, their field 1 the name). OpenCV's own order of unconnected layers follows the
// nodes, which need not be the listed order the roles go by.
std::optional<std::vector<std::string>> listed_outputs(Wire::Bytes model) {
  auto graphs = fields(model, 7);
  if (!graphs || graphs->empty()) return std::nullopt;
  std::vector<std::string> names;
  // Repeated copies of a message field merge: their lists follow one another.
  for (auto graph : *graphs) {
    auto outputs = fields(graph, 12);
    if (!outputs) return std::nullopt;
    for (auto output : *outputs) {
      auto name = fields(output, 1);
      if (!name || name->empty()) return std::nullopt;
      // Of a repeated single field the last copy counts.
      names.emplace_back(name->back().begin(), name->back().end());
    }
  }
  return names;
}

}  // namespace

// A loaded network plus the output names to fetch; forward returns tensors in that name order.
class Plan {
 public:
  cv::dnn::Net net;
  // The outputs read, named as the file lists them, in its order.
  std::vector<std::string> outputs;

  // The outputs by position; a tensor of another type than 32-bit float is an empty list.
  std::vector<std::vector<float>> run(const cv::Mat& input) {
    // Without a name, the first input.
    net.setInput(input);
    std::vector<cv::Mat> outs;
    net.forward(outs, outputs);
    std::vector<std::vector<float>> lists;
    for (auto& out : outs) {
      // An empty list makes decode see zero cells or stop early.
      if (out.depth() != CV_32F) {
        lists.emplace_back();
        continue;
      }
      // A non-continuous tensor is copied so that total() floats lie contiguously.
      cv::Mat flat = out.isContinuous() ? out : out.clone();
      auto* data = flat.ptr<float>();
      lists.emplace_back(data, data + flat.total());
    }
    return lists;
  }
};

bool models_ready(const fs::path& models_dir, const ModelTable& table) {
  return model_ready(models_dir, table.detector) && model_ready(models_dir, table.recogniser);
}

// Creates the folder, then fetches only models not yet ready, detector first, stopping at the
// first failure.
Status download_models(const fs::path& models_dir, const ModelSource& source) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return fail(error::Error::io(ec));
  for (const auto* model : {&source.table.detector, &source.table.recogniser}) {
    if (model_ready(models_dir, *model)) continue;
    if (auto done = download_model(models_dir, source, *model); !done) return fail(done.error());
  }
  return {};
}

// Reads the file, lists its outputs from the raw protobuf, requires at least model.outputs of
// them, then builds the network from the same bytes. OpenCV and other exceptions become not-loaded
// errors.
Result<std::shared_ptr<Plan>> load(const fs::path& file, const ModelFile& model) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail(not_loaded(file.string() + " non trovato"));
    auto bytes = image::read_bytes(file);
    if (!bytes) return fail(not_loaded(file.string() + ": " + bytes.error().display()));
    auto listed = listed_outputs(*bytes);
    if (!listed) return fail(not_loaded(file.string() + ": elenco delle uscite illeggibile"));
    if (listed->size() < model.outputs) {
      return fail(not_loaded(file.string() + ": " + std::to_string(listed->size()) + " uscite, ne servono " +
                             std::to_string(model.outputs)));
    }
    auto plan = std::make_shared<Plan>();
    // Only the first model.outputs names are kept, in listed order; decode's indices rely on this
    // order.
    plan->outputs.assign(listed->begin(), listed->begin() + static_cast<std::ptrdiff_t>(model.outputs));
    plan->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (plan->net.empty()) return fail(not_loaded(file.string() + ": modello vuoto"));
    plan->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    plan->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // The warm-up run fixes the input shape and finds a model that cannot run.
    int shape[] = {1, 3, model.side, model.side};
    plan->run(cv::Mat(4, shape, CV_32F, cv::Scalar(0)));
    return plan;
  } catch (const cv::Exception& e) {
    return fail(not_loaded(reason(e)));
  } catch (const std::exception& e) {
    return fail(not_loaded(e.what()));
  }
}

// The detector loads first; the first failure is returned.
Result<FaceModels> FaceModels::open(const fs::path& models_dir, const ModelTable& table) {
  auto detector = load(models_dir / table.detector.name, table.detector);
  if (!detector) return fail(detector.error());
  auto recogniser = load(models_dir / table.recogniser.name, table.recogniser);
  if (!recogniser) return fail(recogniser.error());
  return FaceModels(std::move(*detector), std::move(*recogniser));
}

Result<std::vector<Face>> FaceModels::detect(const image::Image& photo) const {
  // Scales the longer side to 640. For example, 4000 x 3000 gives m = 0.16 and 640 x 480, with the
  // rest of the input left zero.
  const float m = 640.0f / static_cast<float>(std::max(photo.width, photo.height));
  auto side = [m](std::uint32_t n) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(n) * m)));
  };
  auto scaled = image::to_rgb8(image::resize_to_fit(photo, side(photo.width), side(photo.height)));
  int shape[] = {1, 3, 640, 640};
  cv::Mat input(4, shape, CV_32F, cv::Scalar(0));
  auto* plane = input.ptr<float>();
  // Guards against rounding pushing a side past 640.
  const auto cols = std::min<std::uint32_t>(scaled.width, 640);
  const auto rows = std::min<std::uint32_t>(scaled.height, 640);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const auto* pixel = scaled.pixels.data() + r * scaled.stride();
    for (std::uint32_t q = 0; q < cols; ++q, pixel += 3) {
      // Planar, with values 0..255 unscaled and channels reversed, so plane 0 holds the third byte
      // of each pixel.
      for (int c = 0; c < 3; ++c) plane[(c * 640 + r) * 640 + q] = pixel[2 - c];
    }
  }
  DetectorOutputs outputs;
  try {
    auto lists = detector_->run(input);
    // Outputs missing from the run stay empty lists.
    for (std::size_t i = 0; i < outputs.size() && i < lists.size(); ++i) outputs[i] = std::move(lists[i]);
  } catch (const cv::Exception& e) {
    return fail(error::Error::message("Ricerca dei volti non riuscita: " + reason(e)));
  }
  // Decoding and suppression work in input pixels; dividing by m returns photo pixels. For
  // example, x = 100 at m = 0.16 becomes 625.
  auto faces = suppress(decode(outputs));
  for (auto& face : faces) {
    face.x /= m;
    face.y /= m;
    face.w /= m;
    face.h /= m;
    for (auto& v : face.landmarks) v /= m;
  }
  return faces;
}

// Copies the crop into 112 x 112 planar input in its own channel order, with values 0..255; a
// smaller crop is zero-padded. The first output is scaled to unit length, so grouping's dot
// product is a cosine. No output gives an empty embedding, which closest never matches.
Result<Embedding> FaceModels::embed(const image::Image& crop) const {
  int shape[] = {1, 3, 112, 112};
  cv::Mat input(4, shape, CV_32F, cv::Scalar(0));
  auto* plane = input.ptr<float>();
  for (std::uint32_t r = 0; r < 112 && r < crop.height; ++r) {
    for (std::uint32_t q = 0; q < 112 && q < crop.width; ++q) {
      const auto* pixel = crop.pixels.data() + r * crop.stride() + q * 3;
      for (int c = 0; c < 3; ++c) plane[(c * 112 + r) * 112 + q] = pixel[c];
    }
  }
  std::vector<std::vector<float>> lists;
  try {
    lists = recogniser_->run(input);
  } catch (const cv::Exception& e) {
    return fail(error::Error::message("Riconoscimento del volto non riuscito: " + reason(e)));
  }
  Embedding out = lists.empty() ? Embedding{} : std::move(lists.front());
  float sum = 0;
  for (float v : out) sum += v * v;
  const float norm = std::max(std::sqrt(sum), 1.1920929e-07f);
  for (float& v : out) v /= norm;
  return out;
}

}  // namespace faces
