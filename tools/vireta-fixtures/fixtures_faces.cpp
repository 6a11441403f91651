/*
 * Builds two small ONNX models byte by byte and writes them, along with JPEG photos of coloured
 * squares for them to read. Message appends protocol-buffer fields to a byte vector. float_tensor,
 * int64_tensor and ints_attribute shape it into ONNX messages. Graph gathers nodes, initializers
 * and input and output descriptions into one GraphProto, and model_bytes wraps a finished graph in
 * a ModelProto padded to an exact file size. face_detector_bytes and face_recogniser_bytes
 * assemble the two graphs, and write_face_models stores them; face_photo draws squares on black,
 * and write_face_photos saves nine such photos.
 */
#include "fixtures_faces.h"

#include <array>
#include <bit>
#include <cmath>
#include <string_view>

namespace fixtures {
namespace {

// ---- protocol buffers, by hand: only what ONNX models need

struct Message {
  // The encoded message so far. Fields are appended in call order, and a nested message is
  // appended as a length-delimited copy of its bytes.
  Bytes bytes;

  // Writes v as a base-128 varint, low seven bits first, with the top bit set on every byte but
  // the last: 300 becomes 0xAC 0x02, and any value below 128 takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  // A tag is the field number shifted left three bits with the wire type below it: field 6 with
  // wire type 2 gives 50, which fits in one byte.
  void key(int field, int wire) { varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire)); }
  // Wire type 0. A negative value goes through its two's-complement uint64, so it takes ten bytes,
  // as protobuf encodes int64.
  Message& integer(int field, std::int64_t v) {
    key(field, 0);
    varint(static_cast<std::uint64_t>(v));
    return *this;
  }
  // Wire type 2: tag, then byte length as a varint, then the raw bytes. Strings, nested messages
  // and packed arrays all use this form.
  Message& bytes_field(int field, std::string_view data) {
    key(field, 2);
    varint(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Message& text(int field, std::string_view s) { return bytes_field(field, s); }
  Message& message(int field, const Message& m) {
    return bytes_field(field, std::string_view(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()));
  }
  // A packed repeated float: each value's IEEE bits as four little-endian bytes, with the whole
  // array in one length-delimited field, so three floats give a 12-byte payload.
  Message& packed_floats(int field, const std::vector<float>& values) {
    Message packed;
    for (float v : values) {
      auto bits = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) packed.bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return message(field, packed);
  }
  // A packed repeated int64: varints back to back inside one length-delimited field.
  Message& packed_ints(int field, const std::vector<std::int64_t>& values) {
    Message packed;
    for (auto v : values) packed.varint(static_cast<std::uint64_t>(v));
    return message(field, packed);
  }
};

// ONNX field numbers and enum values.
constexpr int tensor_float = 1;
// In ONNX's TensorProto.DataType, 1 is FLOAT and 7 is INT64; in AttributeProto.AttributeType, 7 is
// INTS.
constexpr int tensor_int64 = 7;
constexpr int attribute_ints = 7;

// A TensorProto with one dims entry per dimension (field 1), data_type (2), packed float_data (4)
// and name (8). values should hold as many floats as the dims multiply to, for example 12 for {4,
// 3, 1, 1}.
Message float_tensor(std::string_view name, const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
  Message t;
  for (auto d : dims) t.integer(1, d);
  t.integer(2, tensor_float);
  t.packed_floats(4, values);
  t.text(8, name);
  return t;
}

// A one-dimensional INT64 tensor whose only dim is the value count, with its data in packed
// int64_data (field 7). It serves as Reshape's target shape.
Message int64_tensor(std::string_view name, const std::vector<std::int64_t>& values) {
  Message t;
  t.integer(1, static_cast<std::int64_t>(values.size()));
  t.integer(2, tensor_int64);
  t.packed_ints(7, values);
  t.text(8, name);
  return t;
}

// An AttributeProto of type INTS: name (1), one unpacked ints entry (8) per value, then type (20).
Message ints_attribute(std::string_view name, const std::vector<std::int64_t>& values) {
  Message a;
  a.text(1, name);
  for (auto v : values) a.integer(8, v);
  a.integer(20, attribute_ints);
  return a;
}

// Accumulates the GraphProto's repeated fields in call order. Nodes go out in the order added, so
// each node must be added after the nodes that produce its inputs, as ONNX expects a topologically
// sorted graph.
struct Graph {
  Message graph;
  // A counter that makes every node name distinct.
  int nodes = 0;

  // A NodeProto with inputs (1), one output (2), a name (3) built from the output and the counter,
  // op_type (4) and attributes (5). The first node with output "y0_conv" is named "y0_conv_node0".
  void node(std::string_view op, const std::vector<std::string>& inputs, const std::string& output,
            const std::vector<Message>& attributes = {}) {
    Message n;
    for (const auto& in : inputs) n.text(1, in);
    n.text(2, output);
    n.text(3, output + "_node" + std::to_string(nodes++));
    n.text(4, op);
    for (const auto& a : attributes) n.message(5, a);
    graph.message(1, n);
  }
  // Constant tensors go to GraphProto field 5. Node inputs refer to them by tensor name.
  void initializer(const Message& tensor) { graph.message(5, tensor); }
  // A ValueInfoProto: a name plus a TypeProto whose tensor_type has elem_type FLOAT and one
  // dim_value per dimension. field selects graph input (11) or output (12).
  void value(int field, std::string_view name, const std::vector<std::int64_t>& dims) {
    Message shape;
    for (auto d : dims) shape.message(1, Message{}.integer(1, d));
    Message tensor;
    tensor.integer(1, tensor_float);
    tensor.message(2, shape);
    Message type;
    type.message(1, tensor);
    Message info;
    info.text(1, name);
    info.message(2, type);
    graph.message(field, info);
  }
  void input(std::string_view name, const std::vector<std::int64_t>& dims) { value(11, name, dims); }
  void output(std::string_view name, const std::vector<std::int64_t>& dims) { value(12, name, dims); }
};

// The model around the graph, padded with a doc_string so the file has exactly `size` bytes.
Bytes model_bytes(const Graph& g, std::string_view graph_name, std::uint64_t size) {
  // The graph arrives const, so it is copied before its name (GraphProto field 2) is appended.
  Message graph = g.graph;
  graph.text(2, graph_name);
  Message head;
  head.integer(1, 7);  // IR version
  head.text(2, "vireta-fixtures");
  Message opset;
  // One opset import, at version 11 (OperatorSetIdProto field 2).
  opset.text(1, "");
  opset.integer(2, 11);
  head.message(8, opset);
  // The fields go out as ir_version, producer_name, opset_import, then graph. Protobuf readers
  // accept fields in any order.
  head.message(7, graph);
  // The padding's own key (one byte) and length (v bytes) count too.
  auto varint_length = [](std::uint64_t v) {
    // The number of bytes a varint of v takes: 127 needs 1 and 128 needs 2.
    int n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
  };
  // Tries each width v for the padding's length prefix until the leftover fits exactly. With a
  // 1000-byte head and size 1100, v = 1 leaves 98, which takes one byte, so the file is 1000 + 1 +
  // 1 + 98. With size 1202, v = 1 leaves 200, which needs two bytes; v = 2 leaves 199, which does.
  // If size is below the head plus two bytes, the loop stops with pad at 0.
  std::uint64_t pad = 0;
  for (int v = 1; v <= 10; ++v) {
    if (size < head.bytes.size() + 1 + static_cast<std::uint64_t>(v)) break;
    auto candidate = size - head.bytes.size() - 1 - static_cast<std::uint64_t>(v);
    if (varint_length(candidate) == v) {
      pad = candidate;
      break;
    }
  }
  Message model = head;
  // Field 6 is ModelProto.doc_string, written last, and its spaces bring the file out to size.
  model.bytes_field(6, std::string(pad, ' '));
  return std::move(model.bytes);
}

// The published five-point template for 112 x 112 crops, as fractions of the face box.
constexpr float template_points[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                       71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

// One detector head: a 1 x 1 convolution of the cell means, optionally squashed, laid out as
// [1, cells, values].
void head(Graph& g, const std::string& pooled, const std::string& name, int grid, const std::vector<float>& weights,
          const std::vector<float>& bias, bool sigmoid) {
  // One output channel per bias value: 1 for class and objectness, 4 for the box, 10 for
  // landmarks. weights must hold values × 3 entries.
  const auto values = static_cast<std::int64_t>(bias.size());
  g.initializer(float_tensor(name + "_w", {values, 3, 1, 1}, weights));
  g.initializer(float_tensor(name + "_b", {values}, bias));
  // A 1 × 1 convolution over the three pooled planes, so each output is a weighted sum of one
  // cell's three channel means plus the bias.
  g.node("Conv", {pooled, name + "_w", name + "_b"}, name + "_conv", {ints_attribute("kernel_shape", {1, 1})});
  std::string last = name + "_conv";
  if (sigmoid) {
    g.node("Sigmoid", {last}, name + "_sig");
    last = name + "_sig";
  }
  // Conv yields [1, values, grid, grid]. Moving channels last and reshaping to [1, grid·grid,
  // values] gives one row per cell in row-major order, for example [1, 400, 4] for the box head at
  // grid 20.
  g.node("Transpose", {last}, name + "_t", {ints_attribute("perm", {0, 2, 3, 1})});
  g.initializer(int64_tensor(name + "_shape", {1, static_cast<std::int64_t>(grid) * grid, values}));
  g.node("Reshape", {name + "_t", name + "_shape"}, name);
}

// The weights of the class score for the input's blue, green and red planes: a cell bright in
// one channel only is found or missed by which channel that is.
constexpr float class_weights[3] = {0.04f, 0.06f, 0.08f};
// With these weights, a cell mean of 100 in the third plane gives 0.08 × 100 − 5 = 3, a sigmoid of
// about 0.95. The same mean in the first plane gives −1, about 0.27.
constexpr float class_bias = -5.0f;

}  // namespace

// For each stride, averages the input over cells and hangs four heads on the pooled map, then
// lists all outputs ordered by role and then by stride.
Bytes face_detector_bytes(const faces::ModelFile& detector, bool lacks_output) {
  Graph g;
  const std::string input = "pixels";
  g.input(input, {1, 3, detector.side, detector.side});
  const int strides[] = {8, 16, 32};
  // Every output by role (class, objectness, box, landmarks, each for strides 8, 16 and 32):
  // its name and shape.
  std::array<std::pair<std::string, std::vector<std::int64_t>>, 12> outputs;
  // The nodes come coarsest stride first and landmarks first, so OpenCV's order of unconnected
  // layers is not the listed one.
  int made = 0;
  // Coarsest stride first. With side 640, the grids are 20, 40 and 80 cells across, that is 400,
  // 1600 and 6400 cells.
  for (int k = 2; k >= 0; --k) {
    const int s = strides[k];
    const int grid = detector.side / s;
    const std::int64_t cells = static_cast<std::int64_t>(grid) * grid;
    const auto pooled = "pool_" + std::to_string(s);
    // Kernel and stride of s make each pooled value the mean of one s × s block, so a cell sees
    // only its own pixels.
    g.node("AveragePool", {input}, pooled, {ints_attribute("kernel_shape", {s, s}), ints_attribute("strides", {s, s})});
    // Only the coarsest cells find faces: a bright cell on black.
    const bool finds = s == 32;
    // Template points as fractions of the crop: 38.2946 / 112 ≈ 0.342 for the first x. With zero
    // weights, every cell returns these same ten values.
    std::vector<float> landmarks(10);
    for (int i = 0; i < 10; ++i) landmarks[i] = template_points[i] / 112.0f;
    struct Head {
      std::vector<float> weights, bias;
      bool sigmoid;
    };
    // Class scores only at stride 32; elsewhere a bias of −20 keeps them near 2e−9. Objectness is
    // sigmoid(20), nearly 1 in every cell. Box and landmarks have zero weights, so each cell
    // returns the bias itself.
    const Head heads[] = {
        {finds ? std::vector<float>(std::begin(class_weights), std::end(class_weights)) : std::vector<float>(3, 0.0f),
         {finds ? class_bias : -20.0f},
         true},
        {std::vector<float>(3, 0.0f), {20.0f}, true},
        {std::vector<float>(12, 0.0f), {0.5f, 0.5f, 0.0f, 0.0f}, false},
        {std::vector<float>(30, 0.0f), landmarks, false},
    };
    // Landmarks come first, so y0 is stride 32's landmarks, y1 its box, y2 its objectness and y3
    // its class, then y4 to y7 for stride 16 and y8 to y11 for stride 8.
    for (int role = 3; role >= 0; --role) {
      const auto& h = heads[role];
      auto name = "y" + std::to_string(made++);
      head(g, pooled, name, grid, h.weights, h.bias, h.sigmoid);
      // Slot 3·role + k puts class at strides 8, 16 and 32 in slots 0 to 2, and so on, with
      // landmarks at 8, 16 and 32 in slots 9 to 11.
      outputs[3 * role + k] = {name, {1, cells, static_cast<std::int64_t>(h.bias.size())}};
    }
  }
  // Leaving out the last slot drops stride 32's landmarks (y0) from the listed outputs, while its
  // nodes stay in the graph.
  const std::size_t listed = lacks_output ? outputs.size() - 1 : outputs.size();
  for (std::size_t i = 0; i < listed; ++i) g.output(outputs[i].first, outputs[i].second);
  return model_bytes(g, "detector", detector.size);
}

// Pools each input plane to its mean and flattens the result to [1, 3]. That vector feeds two Gemm
// nodes sharing one all-zero bias.
Bytes face_recogniser_bytes(const faces::ModelFile& recogniser) {
  Graph g;
  g.input("crop", {1, 3, recogniser.side, recogniser.side});
  g.node("GlobalAveragePool", {"crop"}, "mean");
  g.node("Flatten", {"mean"}, "flat");
  // An INT attribute (type 2) named transB with value 1, so Gemm multiplies by the transpose of a
  // [128, 3] weight: [1, 3] × [3, 128] gives [1, 128].
  Message trans_b;
  trans_b.text(1, "transB");
  trans_b.integer(3, 1);
  trans_b.integer(20, 2);
  g.initializer(float_tensor("zero", {128}, std::vector<float>(128, 0.0f)));
  // A second output, made first and listed last, that scores every crop alike.
  g.initializer(float_tensor("alike_w", {128, 3}, std::vector<float>(128 * 3, 1.0f)));
  // With all-one weights, each of the 128 values is the sum of the three means, so every crop
  // gives a vector in the same direction.
  g.node("Gemm", {"flat", "alike_w", "zero"}, "alike", {trans_b});
  // Value c of the embedding is the mean of input channel c (red, green, blue).
  std::vector<float> weights(128 * 3, 0.0f);
  // Only entries (0,0), (1,1) and (2,2) are 1, so channel means of (230, 20, 20) embed as 230, 20,
  // 20 followed by 125 zeros.
  for (int c = 0; c < 3; ++c) weights[c * 3 + c] = 1.0f;
  g.initializer(float_tensor("embed_w", {128, 3}, weights));
  g.node("Gemm", {"flat", "embed_w", "zero"}, "embedding", {trans_b});
  // The listed order, not the order the nodes were made, decides which output comes first.
  g.output("embedding", {1, 128});
  g.output("alike", {1, 128});
  return model_bytes(g, "recogniser", recogniser.size);
}

// Creates the folder, then writes each model, and when markers are on, a "<name>.ok" file holding
// the table's sha256 value as raw bytes. It returns at the first failing write, and files already
// written stay in place.
Status write_face_models(const std::filesystem::path& dir, const faces::ModelTable& table, const FaceModelsSpec& spec) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(error::Error::io(ec));
  // Both models are built in full before any write, each from its own table entry.
  const std::pair<const faces::ModelFile*, Bytes> files[] = {
      {&table.detector, face_detector_bytes(table.detector, spec.detector_lacks_output)},
      {&table.recogniser, face_recogniser_bytes(table.recogniser)},
  };
  for (const auto& [model, bytes] : files) {
    if (auto written = write_bytes(dir / model->name, bytes); !written) return written;
    if (!spec.markers) continue;
    auto marker = dir / (model->name + ".ok");
    Bytes digest(model->sha256.begin(), model->sha256.end());
    if (auto written = write_bytes(marker, digest); !written) return written;
  }
  return {};
}

// Fills each square with solid r, g, b over a black three-channel image, clipped at the right and
// bottom edges. Where squares overlap, later ones cover earlier ones.
image::Image face_photo(const std::vector<FaceSquare>& squares, std::uint32_t width, std::uint32_t height) {
  image::Image img{.width = width, .height = height, .channels = 3, .pixels = {}};
  img.pixels.assign(img.stride() * height, 0);
  for (const auto& square : squares) {
    // A square starting past the edge gives an empty loop and paints nothing.
    for (std::uint32_t y = square.y; y < std::min(height, square.y + face_side); ++y) {
      for (std::uint32_t x = square.x; x < std::min(width, square.x + face_side); ++x) {
        auto* p = img.pixels.data() + y * img.stride() + x * 3;
        p[0] = square.colour.r;
        p[1] = square.colour.g;
        p[2] = square.colour.b;
      }
    }
  }
  return img;
}

Status write_face_photos(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(error::Error::io(ec));
  // Photo k puts red at column 2 + k and row 2 + k mod 3, counted in face_side units. For k = 4,
  // that is pixel (384, 192), with green at (768, 512).
  for (std::uint32_t k = 0; k < 9; ++k) {
    // Each face moves from photo to photo, as people do.
    const std::uint32_t row = face_side * (2 + k % 3);
    std::vector<FaceSquare> squares{{face_red, face_side * (2 + k), row}};
    if (k < 5) squares.push_back({face_green, face_side * (12 + k % 4), row + face_side * 5});
    // Blue sits at pixel y 768 and reaches 832, inside the default 960-pixel height.
    if (k < 2) squares.push_back({face_blue, face_side * (4 + k), face_side * 12});
    JpegSpec spec;
    spec.upright = face_photo(squares);
    spec.quality = 95;
    if (auto written = write_jpeg(dir / ("face_" + std::to_string(k + 1) + ".jpg"), spec); !written) return written;
  }
  return {};
}

}  // namespace fixtures
