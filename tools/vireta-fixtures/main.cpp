// vireta-fixtures: writes one test photo or broken file from the command line.

#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "fixtures_faces.h"
#include "fixtures_plates.h"
#include "fixtures_quality.h"

namespace {

// Printed when fewer than two arguments are given and after every Usage error.
constexpr const char* kUsage =
    "usage: vireta-fixtures COMMAND OUT [options]\n"
    "  jpeg OUT [--size WxH] [EXIF] [--quality Q] [--from UPRIGHT.jpg]\n"
    "  png OUT [--size WxH] [EXIF]            (an eXIf chunk when any EXIF option is given)\n"
    "  dng OUT [--size WxH] [EXIF] [--preview WxH]\n"
    "  raw OUT [--preview WxH]... [EXIF]      (name it .CR2, .NEF, .ARW...)\n"
    "  png-bomb OUT [--size WxH]\n"
    "  garbage OUT --bytes N [--seed S]\n"
    "  truncate OUT --from FILE --bytes N\n"
    "  empty OUT\n"
    "  plates FOLDER [--count N] [--seed S]   (N race-number photos of each kind, with .json truth)\n"
    "  quality-set FOLDER                     (black, white, three photographs and a blurred copy)\n"
    "  face-models FOLDER [--no-markers]      (stand-ins of the two face models, with .ok markers)\n"
    "  faces FOLDER                           (nine photos of three coloured square faces)\n"
    "EXIF: [--orientation N] [--datetime \"YYYY:MM:DD HH:MM:SS\"] [--subsec DIGITS]\n"
    "Sizes are the stored ones; the picture looks upright once the orientation is applied.\n";

using Options = std::map<std::string, std::vector<std::string>, std::less<>>;

// Thrown for bad command-line input; main catches it, prints the text followed by kUsage, and
// exits with 2.
struct Usage {
  std::string text;
};

// The whole text must parse: "12a" fails because the parse stops early, and an empty string, a
// value out of range for T, or a minus sign on an unsigned T also throw Usage.
template <class T>
T number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw Usage{"not a number: " + std::string(text)};
  return value;
}

// Splits at the first 'x', so "640x480" gives {640, 480}, while "640x480x2" fails because "480x2"
// is not a number.
fixtures::Size size_of(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) throw Usage{"size must be WxH: " + std::string(text)};
  return {number<std::uint32_t>(text.substr(0, x)), number<std::uint32_t>(text.substr(x + 1))};
}

// Starts at argv[3] because argv[1] is the command and argv[2] the output; every option must be a
// name-value pair, so a lone flag cannot pass, and repeated names collect all their values in
// order.
Options parse_options(int argc, char** argv, const std::set<std::string_view>& allowed) {
  Options options;
  for (int i = 3; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (!allowed.contains(name)) throw Usage{"unknown option: " + std::string(name)};
    if (i + 1 >= argc) throw Usage{"missing value for " + std::string(name)};
    options[std::string(name)].push_back(argv[i + 1]);
  }
  return options;
}

// When an option is repeated, the value given last wins.
std::optional<std::string> last(const Options& options, std::string_view name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second.back();
}

std::string required(const Options& options, std::string_view name) {
  auto value = last(options, name);
  if (!value) throw Usage{"missing " + std::string(name)};
  return *value;
}

// Options that are absent leave the matching Exif members empty.
fixtures::Exif exif_of(const Options& options) {
  fixtures::Exif exif;
  if (auto o = last(options, "--orientation")) exif.orientation = number<std::uint16_t>(*o);
  exif.datetime_original = last(options, "--datetime");
  exif.subsec_original = last(options, "--subsec");
  return exif;
}

// Without --size the caller's width and height keep their defaults.
void read_size(const Options& options, std::uint32_t& width, std::uint32_t& height) {
  if (auto text = last(options, "--size")) {
    auto size = size_of(*text);
    width = size.width;
    height = size.height;
  }
}

const std::set<std::string_view> kExifOptions = {"--orientation", "--datetime", "--subsec"};

// Takes the set by value and returns it with the three EXIF option names added.
std::set<std::string_view> with_exif(std::set<std::string_view> names) {
  names.insert(kExifOptions.begin(), kExifOptions.end());
  return names;
}

// A read failure is passed back as it is and a decode failure is rewrapped; the decoded image goes
// into spec.upright, and the size, quality and EXIF already in spec are kept for encoding.
Result<fixtures::Bytes> upright_from(const std::string& path, fixtures::JpegSpec& spec) {
  auto bytes = fixtures::read_bytes(path);
  if (!bytes) return bytes;
  auto img = fixtures::decode_jpeg(*bytes);
  if (!img) return fail(img.error());
  spec.upright = std::move(*img);
  return fixtures::jpeg_bytes(spec);
}

// Each branch admits only its own options, so a flag meant for another command throws Usage.
Result<fixtures::Bytes> produce(std::string_view command, int argc, char** argv) {
  if (command == "jpeg") {
    auto options = parse_options(argc, argv, with_exif({"--size", "--quality", "--from"}));
    fixtures::JpegSpec spec;
    read_size(options, spec.width, spec.height);
    if (auto q = last(options, "--quality")) spec.quality = number<int>(*q);
    spec.exif = exif_of(options);
    // --from is handled after the other options so that spec already holds them.
    if (auto from = last(options, "--from")) return upright_from(*from, spec);
    return fixtures::jpeg_bytes(spec);
  }
  if (command == "png") {
    auto options = parse_options(argc, argv, with_exif({"--size"}));
    fixtures::PngSpec spec;
    read_size(options, spec.width, spec.height);
    spec.exif = exif_of(options);
    return fixtures::png_bytes(spec);
  }
  if (command == "dng") {
    auto options = parse_options(argc, argv, with_exif({"--size", "--preview"}));
    fixtures::DngSpec spec;
    read_size(options, spec.width, spec.height);
    if (auto p = last(options, "--preview")) spec.preview = size_of(*p);
    spec.exif = exif_of(options);
    return fixtures::dng_bytes(spec);
  }
  if (command == "raw") {
    auto options = parse_options(argc, argv, with_exif({"--preview"}));
    fixtures::FakeRawSpec spec;
    // Each --preview value becomes one preview, in command-line order.
    if (auto it = options.find("--preview"); it != options.end())
      for (const auto& p : it->second) spec.previews.push_back(size_of(p));
    spec.exif = exif_of(options);
    return fixtures::fake_raw_bytes(spec);
  }
  if (command == "png-bomb") {
    auto options = parse_options(argc, argv, {"--size"});
    // Defaults to 100000x100000 when --size is absent.
    auto size = last(options, "--size") ? size_of(*last(options, "--size")) : fixtures::Size{100000, 100000};
    return fixtures::png_bomb_bytes(size.width, size.height);
  }
  if (command == "garbage") {
    auto options = parse_options(argc, argv, {"--bytes", "--seed"});
    // Seed defaults to 1; --bytes is required and throws Usage when absent.
    auto seed = last(options, "--seed") ? number<std::uint32_t>(*last(options, "--seed")) : 1u;
    return fixtures::garbage_bytes(number<std::size_t>(required(options, "--bytes")), seed);
  }
  if (command == "truncate") {
    auto options = parse_options(argc, argv, {"--from", "--bytes"});
    auto whole = fixtures::read_bytes(required(options, "--from"));
    if (!whole) return whole;
    return fixtures::prefix(*whole, number<std::size_t>(required(options, "--bytes")));
  }
  if (command == "empty") {
    // An empty allowed set makes any argument after OUT a usage error.
    parse_options(argc, argv, {});
    return fixtures::Bytes{};
  }
  throw Usage{"unknown command: " + std::string(command)};
}

// Defaults are 40 photos and seed 1; a failure to create the folder is ignored here, so
// write_plate_set is left to report it.
int write_plates(int argc, char** argv) {
  auto options = parse_options(argc, argv, {"--count", "--seed"});
  auto count = last(options, "--count") ? number<std::uint32_t>(*last(options, "--count")) : 40u;
  auto seed = last(options, "--seed") ? number<std::uint32_t>(*last(options, "--seed")) : 1u;
  std::error_code ec;
  std::filesystem::create_directories(argv[2], ec);
  auto written = fixtures::write_plate_set(argv[2], count, seed);
  if (!written) {
    std::fprintf(stderr, "vireta-fixtures: %s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}

// Only the folder is read; arguments after it are not parsed.
int write_quality_set(const char* folder) {
  if (auto written = fixtures::write_quality_set(folder); !written) {
    std::fprintf(stderr, "vireta-fixtures: %s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}

// The face commands write folders; each takes only its own flag.
int write_faces(std::string_view command, int argc, char** argv) {
  Status written;
  if (command == "faces") {
    parse_options(argc, argv, {});
    written = fixtures::write_face_photos(argv[2]);
  } else {
    // --no-markers takes no value, so parse_options cannot be used; with "--no-markers x" argc is
    // 5, no_markers is false, and argv[3] is reported as unknown.
    const bool no_markers = argc == 4 && std::string_view(argv[3]) == "--no-markers";
    if (argc > 3 && !no_markers) throw Usage{"unknown option: " + std::string(argv[3])};
    written = fixtures::write_face_models(argv[2], faces::published_models(), {.markers = !no_markers});
  }
  if (!written) {
    std::fprintf(stderr, "vireta-fixtures: %s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Exit codes are 2 for usage errors, 1 for generation or write failures, and 0 for success; the
// folder commands are dispatched before produce because they write their own files.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    if (std::string_view(argv[1]) == "plates") return write_plates(argc, argv);
    if (std::string_view(argv[1]) == "quality-set") return write_quality_set(argv[2]);
    if (std::string_view(argv[1]) == "faces" || std::string_view(argv[1]) == "face-models")
      return write_faces(argv[1], argc, argv);
    auto bytes = produce(argv[1], argc, argv);
    if (!bytes) {
      std::fprintf(stderr, "vireta-fixtures: %s\n", bytes.error().display().c_str());
      return 1;
    }
    // The single generated file goes to argv[2], and the path is named in the error.
    if (auto written = fixtures::write_bytes(argv[2], *bytes); !written) {
      std::fprintf(stderr, "vireta-fixtures: %s: %s\n", argv[2], written.error().display().c_str());
      return 1;
    }
  } catch (const Usage& usage) {
    std::fprintf(stderr, "vireta-fixtures: %s\n%s", usage.text.c_str(), kUsage);
    return 2;
  }
  return 0;
}
