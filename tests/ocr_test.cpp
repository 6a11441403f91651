#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "fixtures_plates.h"
#include "image.h"
#include "pool.h"
#include "process.h"
#include "recognize.h"
#include "recognize/common.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using recognize::Box;
using recognize::Decision;
using recognize::Discipline;
using recognize::EventRules;
using recognize::OcrPlaces;

const std::string not_installed =
    "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato.";
const std::string no_answer = "Tesseract non ha risposto. Nessun numero è stato assegnato.";
const std::string pass_failed = "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. ";
const std::string plate_failed = "Tesseract non ha letto la tabella. Nessun numero è stato assegnato.";
const std::string tsv_header =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
// The shell line by which a stand-in prints it.
const std::string print_tsv_header = "printf '" + tsv_header + "'\n";

EventRules rules_of(Discipline d) { return EventRules{{}, d, false}; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void write_script(const fs::path& p, std::string_view text) {
  write_text(p, text);
  ::chmod(p.c_str(), 0755);
}

std::string row(int left, int top, int width, int height, std::string conf, std::string text) {
  return "5\t1\t1\t1\t1\t1\t" + std::to_string(left) + "\t" + std::to_string(top) + "\t" + std::to_string(width) +
         "\t" + std::to_string(height) + "\t" + conf + "\t" + text + "\n";
}

// A stand-in for the OCR program whose answers the test sets: its version output, the TSV of each
// whole-photo mode and the text of each plate mode, each with an exit status. It logs every
// command line, notes whether an image file it was given existed, keeps a copy of the last
// whole-photo image, a file or what came on standard input, and every plate crop it received, a
// page of the TIFF a plate run is sent. A plate run answers its mode's text for every page.
// Passes made side by side each copy their image whole.
class FakeOcr {
 public:
  FakeOcr() {
    install(program());
    version("tesseract 9.9.9-fake");
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path program() const { return dir_ / "bin" / "tesseract"; }
  fs::path temp() const { return dir_ / "tmp"; }
  fs::path control(std::string_view name) const { return dir_ / "ctl" / name; }

  void install(const fs::path& at) const {
    const std::string d = (dir_ / "ctl").string();
    write_script(
        at,
        "#!/bin/sh\n"
        "d='" +
            d +
            "'\n"
            "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
            "status() { if [ -f \"$d/$1\" ]; then cat \"$d/$1\"; else echo 0; fi; }\n"
            "if [ \"$1\" = --version ]; then\n"
            "  [ -f \"$d/version\" ] && cat \"$d/version\"\n"
            "  exit \"$(status version.status)\"\n"
            "fi\n"
            "case \"$1 $6\" in\n"
            "  'stdin 11' | 'stdin 6') cat > \"$d/seen.$$\" && mv -f \"$d/seen.$$\" \"$d/seen\" ;;\n"
            "  stdin*)\n"
            "    sizes=$('" VIRETA_TIFF_PAGES
            "' \"$d\" crop) || exit 99\n"
            "    printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop"
            "\\twidth\\theight\\tconf\\ttext\\n'\n"
            "    n=0\n"
            "    echo \"$sizes\" | while read -r w h; do\n"
            "      [ -n \"$w\" ] || continue\n"
            "      n=$((n + 1)); f=\"$d/plate.$6\"; [ -f \"$f.page$n\" ] && f=\"$f.page$n\"\n"
            "      t=$(cat \"$f\" 2>/dev/null | tr '\\n\\t' '  ')\n"
            "      printf '5\\t%d\\t1\\t1\\t1\\t1\\t0\\t0\\t%s\\t%s\\t90\\t%s\\n' \"$n\" \"$w\" \"$h\" \"$t\"\n"
            "    done\n"
            "    exit \"$(status plate.$6.status)\" ;;\n"
            "  *) [ -f \"$1\" ] && echo \"present $1\" >> \"$d/calls\" && cp \"$1\" \"$d/seen.$$\" &&\n"
            "       mv -f \"$d/seen.$$\" \"$d/seen\" ;;\n"
            "esac\n"
            "if [ -f \"$d/tsv.$6\" ]; then cat \"$d/tsv.$6\"; else printf '" +
            std::string("level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth"
                        "\\theight\\tconf\\ttext\\n") +
            "'; fi\n"
            "[ -f \"$d/tsv.$6.err\" ] && cat \"$d/tsv.$6.err\" >&2\n"
            "exit \"$(status tsv.$6.status)\"\n");
    fs::create_directories(temp());
  }

  // Points every location at this stand-in: no own copy, no PATH.
  OcrPlaces places() const {
    OcrPlaces p;
    p.own_program = dir_ / "app" / "MacOS" / "vireta";
    p.fixed_programs = {program()};
    p.search_name = "vireta-no-such-tesseract";
    return p;
  }

  void version(std::string_view out, int status = 0) const {
    write_text(control("version"), out);
    write_text(control("version.status"), std::to_string(status));
  }
  void tsv(unsigned mode, const std::string& rows, int status = 0, std::string_view err = "") const {
    write_text(control("tsv." + std::to_string(mode)), tsv_header + rows);
    write_text(control("tsv." + std::to_string(mode) + ".status"), std::to_string(status));
    write_text(control("tsv." + std::to_string(mode) + ".err"), err);
  }
  void plate(unsigned mode, std::string_view out, int status = 0) const {
    write_text(control("plate." + std::to_string(mode)), out);
    write_text(control("plate." + std::to_string(mode) + ".status"), std::to_string(status));
  }
  // What one page, counted from 1, reads in that mode instead.
  void plate_page(unsigned mode, int page, std::string_view out) const {
    write_text(control("plate." + std::to_string(mode) + ".page" + std::to_string(page)), out);
  }
  // The mode-11 and mode-6 passes answer the same rows.
  void words(const std::string& rows) const {
    tsv(11, rows);
    tsv(6, rows);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(control("calls")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<fs::path> crops() const {
    std::vector<fs::path> out;
    for (int i = 0; fs::exists(control("crop-" + std::to_string(i) + ".png")); ++i)
      out.push_back(control("crop-" + std::to_string(i) + ".png"));
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

image::Image filled(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  return image::Image{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, grey)};
}

void fill_rect(image::Image& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
               std::uint8_t grey) {
  for (std::uint32_t j = y; j < y + h; ++j)
    for (std::uint32_t i = x; i < x + w; ++i)
      for (std::uint32_t c = 0; c < img.channels; ++c)
        img.pixels[(std::size_t(j) * img.width + i) * img.channels + c] = grey;
}

// A bright plate with a dark block in its middle, two thirds of its height, standing for its number:
// a plate without ink holds no number and is not read.
void fill_plate(image::Image& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  fill_rect(img, x, y, w, h, 230);
  fill_rect(img, x + w * 3 / 8, y + h / 6, w / 4, h * 2 / 3, 20);
}

struct GreyRect {
  std::uint32_t x, y, w, h;
  std::uint8_t grey;
};

// A 320 x 200 photo of grey 60, where the finder's search copy is the photo, with the rectangles
// drawn over it in order.
image::Image drawn(const std::vector<GreyRect>& rects) {
  image::Image img = filled(320, 200, 60);
  for (const auto& r : rects) fill_rect(img, r.x, r.y, r.w, r.h, r.grey);
  return img;
}

fs::path write_photo(const fs::path& at, const image::Image& upright) {
  fixtures::PngSpec spec;
  spec.upright = upright;
  EXPECT_TRUE(fixtures::write_png(at, spec));
  return at;
}

// A dark 800 x 600 photo with a bright square (a square is no plate): words can be bright there.
image::Image dark_photo() {
  image::Image img = filled(800, 600, 40);
  fill_rect(img, 300, 200, 120, 120, 230);
  return img;
}

// ---- locating the program ------------------------------------------------------

TEST(OcrPlaces, DefaultsAreTheProductsPlaces) {
  const OcrPlaces places;
  EXPECT_EQ(places.own_program, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(places.fixed_programs, (std::vector<fs::path>{"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract"}));
  EXPECT_EQ(places.search_name, "tesseract");
}

TEST(OcrLocate, OwnCopiesThenFixedPlacesThenPath) {
  testsupport::TempDir dir;
  OcrPlaces places;
  places.own_program = dir / "Vireta.app" / "MacOS" / "vireta";
  places.fixed_programs = {dir / "opt" / "tesseract", dir / "local" / "tesseract"};
  places.search_name = "tesseract";
  const fs::path resources = dir / "Vireta.app" / "Resources" / "tesseract";
  const fs::path beside = dir / "Vireta.app" / "MacOS" / "tesseract";
  for (const auto& p :
       {resources / "bin" / "tesseract", beside / "tesseract.exe", places.fixed_programs[0], places.fixed_programs[1]})
    write_script(p, "#!/bin/sh\n");

  using recognize::OcrCommand;
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{resources / "bin" / "tesseract", resources / "tessdata"}));
  fs::remove(resources / "bin" / "tesseract");
  fs::create_directories(resources / "bin" / "tesseract");  // a folder is no program
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{beside / "tesseract.exe", beside / "tessdata"}));
  fs::remove(beside / "tesseract.exe");
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{places.fixed_programs[0], std::nullopt}));
  fs::remove(places.fixed_programs[0]);
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{places.fixed_programs[1], std::nullopt}));
  fs::remove(places.fixed_programs[1]);
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{"tesseract", std::nullopt}));
  // Without an own path, or one without a parent folder, only the fixed places and PATH count.
  places.own_program = std::nullopt;
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{"tesseract", std::nullopt}));
  places.own_program = "/vireta";
  EXPECT_EQ(recognize::tesseract(places), (OcrCommand{"tesseract", std::nullopt}));
}

TEST(OcrLocate, OwnCopyRunsWithItsDataFolder) {
  FakeOcr fake;
  const OcrPlaces places = fake.places();  // the program is <root>/app/MacOS/vireta
  const fs::path resources = fake.root() / "app" / "Resources" / "tesseract";
  write_script(resources / "bin" / "tesseract",
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo \"prefix=$TESSDATA_PREFIX\"; exit 0; fi\n"
               "echo header\n");
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), places);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->engine, "prefix=" + (resources / "tessdata").string());
  EXPECT_EQ(d->status, "UNKNOWN");
  EXPECT_TRUE(fake.calls().empty());  // the stand-in at the fixed place was not asked
}

// PATH is changed for the duration of one test.
class PathOverride {
 public:
  explicit PathOverride(const std::string& folders) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", folders.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(OcrLocate, PathIsSearchedLast) {
  FakeOcr fake;
  testsupport::TempDir bin;
  fake.install(bin / "tesseract");
  fake.version("found on PATH");
  OcrPlaces places = fake.places();
  places.fixed_programs = {bin / "missing-a", bin / "missing-b"};
  places.search_name = "tesseract";
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  PathOverride path(bin.path().string() + ":" + std::getenv("PATH"));  // the stand-in's tools stay reachable
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), places);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->engine, "found on PATH");
}

TEST(OcrLocate, MissingProgramFailsBeforeThePhotoIsOpened) {
  testsupport::TempDir empty;
  OcrPlaces places;
  places.own_program = empty / "bin" / "vireta";
  places.fixed_programs = {empty / "a", empty / "b"};
  PathOverride path(empty.path().string());
  auto d = recognize::read_file(empty / "no-such-photo.jpg", rules_of(Discipline::Moto), places);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::ProgramFailed);
  EXPECT_EQ(d.error().text(), not_installed);

  auto words = recognize::tesseract_words(empty / "x.png", 11, places);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().kind(), error::Kind::ProgramFailed);
  EXPECT_EQ(words.error().text(), "Tesseract non è partito: No such file or directory");
  const std::uint8_t pages[] = {'I', 'I', 42, 0};
  auto tokens = recognize::plate_tokens(pages, 1, 7, rules_of(Discipline::Moto), places);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().text(), "Tesseract non è partito: No such file or directory");
}

// ---- version check --------------------------------------------------------------

TEST(OcrVersion, EngineTextAndFailures) {
  FakeOcr fake;
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  const struct {
    std::string out;
    int status;
    std::optional<std::string> engine;  // none: the reading fails with no_answer
  } cases[] = {
      {"tesseract 5.3.0\n leptonica-1.82.0\n", 0, "tesseract 5.3.0"},
      {"  tesseract 5.3.0 \r\nmore\n", 0, "tesseract 5.3.0"},
      {"", 0, "tesseract"},
      {"tesseract \xFF\xFE 5\n", 0, "tesseract \xEF\xBF\xBD\xEF\xBF\xBD 5"},
      {"no trailing line end", 0, "no trailing line end"},
      {"tesseract 5.3.0\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    fake.version(c.out, c.status);
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
    if (!c.engine) {
      ASSERT_FALSE(d) << c.out;
      EXPECT_EQ(d.error().kind(), error::Kind::ProgramFailed);
      EXPECT_EQ(d.error().text(), no_answer);
    } else {
      ASSERT_TRUE(d) << c.out << d.error().display();
      EXPECT_EQ(d->engine, *c.engine);
    }
  }
}

// A program the computer refuses a process (a user's limit on them) is no missing program: the
// check fails with the system's words.
TEST(OcrVersion, AStartTheComputerRefusesGivesTheSystemsWords) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  const int code = testsupport::exit_code_with_tasks(1, [] {
    auto checked = recognize::tesseract_check(recognize::OcrOptions());
    if (checked) return 1;
    if (checked.error().text() == not_installed) return 2;
    return checked.error().kind() == error::Kind::ProgramFailed &&
                   checked.error().text() == "Tesseract non è partito: Resource temporarily unavailable"
               ? 0
               : 3;
  });
  EXPECT_EQ(code, 0) << "1: the program started; 2: called not installed; 3: another failure";
}

// ---- whole-photo passes ---------------------------------------------------------------

TEST(OcrWords, TsvRows) {
  FakeOcr fake;
  fake.tsv(11, row(1, 2, 3, 4, "95.5", "12") +             // a plain word
                   row(5, 6, 7, 8, "-1", "ignored") +      // a row without a word
                   row(5, 6, 7, 8, "50", "") +             // empty text
                   row(5, 6, 7, 8, "50", " \xC2\xA0 ") +   // blank text (Unicode white space)
                   "5\t1\t1\t1\t1\t1\t5\t6\t7\t8\t50\n" +  // 11 fields
                   row(10, 20, 0, -3, "60", " 7A ") +      // width and height below 1, text trimmed
                   row(-4, 0, 5, 5, "70", "x y") +         // negative left kept, inner space kept
                   "\n" +                                  // empty line
                   row(0, 0, 5, 5, "abc", "bad-conf") +    // confidence that does not parse
                   "5\t1\t1\t1\t1\t1\tL\tT\tW\tH\t80\tjunk-geometry\r\n" +
                   "5\t1\t1\t1\t1\t1\t0\t0\t5\t5\t40\textra\tthirteenth\n" + row(1, 1, 1, 1, "0", "zero"));
  auto words = recognize::tesseract_words(fake.temp() / "whatever.png", 11, fake.places());
  ASSERT_TRUE(words) << words.error().display();
  using recognize::Word;
  const std::vector<Word> expected = {
      {"12", 95.5f, 1, 2, 3, 4},         {"7A", 60, 10, 20, 1, 1},  {"x y", 70, -4, 0, 5, 5},
      {"junk-geometry", 80, 0, 0, 1, 1}, {"extra", 40, 0, 0, 5, 5}, {"zero", 0, 1, 1, 1, 1},
  };
  EXPECT_EQ(*words, expected);
  EXPECT_EQ(fake.calls().back(),
            (fake.temp() / "whatever.png").string() + " stdout --oem 1 --psm 11 -c thresholding_method=2 tsv");
}

TEST(OcrWords, HeaderOnlyGivesNoWordsAndUnknown) {
  FakeOcr fake;
  fake.words("");
  auto words = recognize::tesseract_words(fake.temp() / "x.png", 6, fake.places());
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->empty());
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, "UNKNOWN");
  EXPECT_TRUE(d->confirmed.empty() && d->review.empty());
}

TEST(OcrWords, PassFailures) {
  FakeOcr fake;
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  fake.tsv(11, "", 1, "Error in pixReadStream: \xFF unknown format");
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::RunFailed);
  EXPECT_EQ(d.error().text(), pass_failed + "Error in pixReadStream: \xEF\xBF\xBD unknown format (stato di uscita 1)");
  for (const auto& call : fake.calls()) EXPECT_EQ(call.find("--psm 6"), std::string::npos) << call;

  FakeOcr second;
  second.tsv(6, "", 2, "block failed");
  d = recognize::read_file(photo, rules_of(Discipline::Moto), second.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), pass_failed + "block failed (stato di uscita 2)");
}

// ---- word observations ------------------------------------------------------------------

struct WordCase {
  const char* name;
  std::string sparse, block;
  std::string status;
  std::vector<library::AutoLink> confirmed, review;
};

TEST(OcrWords, ObservationsFromThePasses) {
  const auto link = [](std::string n, std::int64_t s, bool c) { return library::AutoLink{n, n, s, c}; };
  // The bright square is 300..420 x 200..320 of the 800 x 600 photo; the rest is dark.
  const WordCase cases[] = {
      {"bright, corroborated",
       row(320, 240, 80, 40, "85", "12"),
       row(0, 0, 5, 5, "90", "12"),
       "CONFIRMED",
       {link("12", 90, true)},
       {}},
      {"dark, corroborated",
       row(100, 300, 80, 40, "85", "12"),
       row(0, 0, 5, 5, "90", "12"),
       "CONFIRMED",
       {link("12", 75, true)},
       {}},
      {"box half bright",
       row(340, 240, 160, 40, "85", "12"),
       row(0, 0, 5, 5, "90", "12"),
       "CONFIRMED",
       {link("12", 75, true)},
       {}},
      {"sparse only", row(320, 240, 80, 40, "85", "12"), "", "REVIEW_REQUIRED", {}, {link("12", 55, false)}},
      {"block only", "", row(320, 240, 80, 40, "85", "12"), "UNKNOWN", {}, {}},
      {"block reading normalised",
       row(320, 240, 80, 40, "85", "#46"),
       row(0, 0, 5, 5, "90", "4-6"),
       "CONFIRMED",
       {link("46", 90, true)},
       {}},
      {"two near the edge stay",
       row(10, 280, 20, 20, "85", "12") + row(780, 280, 10, 20, "85", "34"),
       row(0, 0, 1, 1, "90", "12") + row(0, 0, 1, 1, "90", "34"),
       "REVIEW_REQUIRED",
       {},
       {link("12", 55, false), link("34", 55, false)}},
      {"three near the edge are ignored",
       row(10, 280, 20, 20, "85", "12") + row(780, 280, 10, 20, "85", "34") + row(380, 10, 20, 20, "85", "78"),
       row(0, 0, 1, 1, "90", "12") + row(0, 0, 1, 1, "90", "34") + row(0, 0, 1, 1, "90", "78"),
       "UNKNOWN",
       {},
       {}},
      {"a near-edge word is never bright",
       row(10, 280, 20, 20, "85", "12"),
       row(0, 0, 1, 1, "90", "12"),
       "REVIEW_REQUIRED",
       {},
       {link("12", 55, false)}},
      {"refused readings give nothing",
       row(320, 240, 80, 40, "85", "12345"),
       row(0, 0, 5, 5, "90", "12345"),
       "UNKNOWN",
       {},
       {}},
  };
  const image::Image photo_pixels = dark_photo();
  for (const auto& c : cases) {
    FakeOcr fake;
    const fs::path photo = write_photo(fake.temp() / "photo.png", photo_pixels);
    fake.tsv(11, c.sparse);
    fake.tsv(6, c.block);
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    EXPECT_EQ(d->status, c.status) << c.name;
    EXPECT_EQ(d->confirmed, c.confirmed) << c.name;
    EXPECT_EQ(d->review, c.review) << c.name;
  }
}

// ---- the upright copy ----------------------------------------------------------------------

fs::path write_turned_jpeg(const fs::path& at, std::uint16_t orientation) {
  fixtures::JpegSpec spec;
  spec.width = 240;  // stored size; 160 x 240 once upright with orientation 6
  spec.height = 160;
  spec.exif.orientation = orientation;
  EXPECT_TRUE(fixtures::write_jpeg(at, spec));
  return at;
}

// The image each whole-photo pass was given: a file's path, or "stdin" for a copy sent to it.
std::vector<std::string> pass_images(const FakeOcr& fake) {
  std::vector<std::string> images;
  for (const auto& call : fake.calls())
    if (call.ends_with(" tsv")) images.push_back(call.substr(0, call.find(' ')));
  return images;
}

TEST(OcrUpright, TurnedPhotoIsSentUpright) {
  FakeOcr fake;
  testsupport::TempDir photos;
  const fs::path photo = write_turned_jpeg(photos / "turned.jpg", 6);
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(pass_images(fake), (std::vector<std::string>{"stdin", "stdin"}));

  // What the program saw is the upright picture.
  auto bytes = fixtures::read_bytes(fake.control("seen"));
  ASSERT_TRUE(bytes);
  auto upright = image::decode(*bytes);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 160u);
  EXPECT_EQ(upright->height, 240u);
  EXPECT_TRUE(fixtures::near(fixtures::sample(*upright, 0.03, 0.02), fixtures::kMark));
}

TEST(OcrUpright, FailingPassOverACopyGivesItsError) {
  testsupport::TempDir photos;
  const fs::path photo = write_turned_jpeg(photos / "turned.jpg", 6);
  for (unsigned failing : {11u, 6u}) {
    FakeOcr fake;
    fake.tsv(failing, "", 1, "broken");
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
    ASSERT_FALSE(d) << failing;
    EXPECT_EQ(d.error().text(), pass_failed + "broken (stato di uscita 1)");
  }
}

TEST(OcrUpright, UprightPhotoIsReadInPlace) {
  FakeOcr fake;
  testsupport::TempDir photos;
  long reads = 0;
  for (std::uint16_t orientation : {std::uint16_t(1), std::uint16_t(0)}) {
    // Orientation 1, and no EXIF at all (0 writes no tag here).
    fixtures::JpegSpec spec;
    if (orientation) spec.exif.orientation = orientation;
    const fs::path photo = photos / ("o" + std::to_string(orientation) + ".jpg");
    ASSERT_TRUE(fixtures::write_jpeg(photo, spec));
    ASSERT_TRUE(recognize::read_file(photo, rules_of(Discipline::Moto), fake.places()));
    const auto calls = fake.calls();
    // Both passes read the photo itself, and nothing else was read.
    EXPECT_EQ(std::ranges::count(calls, "present " + photo.string()), 2) << orientation;
    reads += 2;
    EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("present "); }), reads);
  }
}

TEST(OcrUpright, UnreadablePhotoGivesTheImageError) {
  FakeOcr fake;
  testsupport::TempDir photos;
  const fs::path photo = photos / "broken.jpg";
  ASSERT_TRUE(fixtures::write_bytes(photo, fixtures::garbage_bytes(500)));
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::Image);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"--version"});
}

// ---- the size the passes read -----------------------------------------------------------------

image::Size size_of_png(const fs::path& file) {
  auto bytes = fixtures::read_bytes(file);
  EXPECT_TRUE(bytes) << file;
  if (!bytes) return {};
  auto decoded = image::decode(*bytes);
  EXPECT_TRUE(decoded) << file;
  return decoded ? image::Size{decoded->width, decoded->height} : image::Size{};
}

// At a camera's size a pass over the whole photo takes minutes: both passes read one copy whose
// longer side is the photo side, sent on standard input; a photo within it is read as it is.
TEST(OcrPassImage, CameraSizedPhotoIsReadFromACopyWithinThePhotoSide) {
  const recognize::ReadingLimits limits;
  ASSERT_EQ(limits.photo_side, 1600u);
  const struct {
    image::Size photo, read;
    bool copied;
  } cases[] = {{{6000, 4000}, {1600, 1067}, true}, {{1067, 1600}, {1067, 1600}, false}};
  for (const auto& c : cases) {
    FakeOcr fake;
    const fs::path photo = write_photo(fake.temp() / "photo.png", filled(c.photo.width, c.photo.height, 90));
    ASSERT_TRUE(recognize::read_file(photo, rules_of(Discipline::Moto), fake.places()));
    const std::string image = c.copied ? "stdin" : photo.string();
    EXPECT_EQ(pass_images(fake), (std::vector<std::string>{image, image})) << c.photo.width;
    EXPECT_EQ(size_of_png(fake.control("seen")), c.read) << c.photo.width;
  }
}

// A copy is never written to a file: a temporary folder where nothing can be made fails no photo
// that is turned or larger than the photo side.
TEST(OcrPassImage, ACopyNeedsNoTemporaryFolder) {
  testsupport::TempDir photos;
  const fs::path read[] = {write_turned_jpeg(photos / "turned.jpg", 6),
                           write_photo(photos / "large.png", filled(3200, 2000, 90))};
  FakeOcr fakes[std::size(read)];
  testsupport::ScopedEnv tmpdir("TMPDIR", "/proc");  // a folder, but not even root makes a file there
  for (std::size_t i = 0; i < std::size(read); ++i) {
    auto d = recognize::read_file(read[i], rules_of(Discipline::Moto), fakes[i].places());
    ASSERT_TRUE(d) << read[i] << ": " << d.error().display();
    EXPECT_EQ(pass_images(fakes[i]), (std::vector<std::string>{"stdin", "stdin"})) << read[i];
  }
}

// The words of a photo read from a smaller copy are judged where they lie on the photo: a word on
// the copy's bright square is bright, and three words in the copy's outer band are an edge crowd.
TEST(OcrPassImage, WordsOfACopyAreJudgedWhereTheyLieOnThePhoto) {
  const auto link = [](std::string n, std::int64_t s, bool c) { return library::AutoLink{n, n, s, c}; };
  // The bright square of dark_photo() is 300..420 x 200..320 of its 800 x 600.
  const image::Image landscape = dark_photo();
  // Upright 600 x 800 with its bright square at 100..220 x 500..620; stored turned.
  image::Image portrait = filled(600, 800, 40);
  fill_rect(portrait, 100, 500, 120, 120, 230);
  const struct {
    const char* name;
    const image::Image& upright;
    std::uint16_t orientation;  // 0: a PNG without EXIF
    std::uint32_t photo_side;
    image::Size read;
    std::string sparse;  // in pixels of the image read
    std::vector<library::AutoLink> confirmed;
  } cases[] = {
      {"scaled", landscape, 0, 400, {400, 300}, row(160, 120, 40, 20, "85", "12"), {link("12", 90, true)}},
      {"not scaled", landscape, 0, 800, {800, 600}, row(320, 240, 80, 40, "85", "12"), {link("12", 90, true)}},
      {"turned by EXIF and scaled",
       portrait,
       6,
       400,
       {300, 400},
       row(55, 255, 40, 40, "85", "12"),
       {link("12", 90, true)}},
      {"near the edge",
       landscape,
       0,
       400,
       {400, 300},
       row(5, 140, 10, 10, "85", "12") + row(385, 140, 10, 10, "85", "34") + row(190, 5, 10, 10, "85", "78"),
       {}},
  };
  for (const auto& c : cases) {
    FakeOcr fake;
    fs::path photo;
    if (c.orientation == 0) {
      photo = write_photo(fake.temp() / "photo.png", c.upright);
    } else {
      fixtures::JpegSpec spec;
      spec.upright = c.upright;
      spec.exif.orientation = c.orientation;
      photo = fake.temp() / "photo.jpg";
      ASSERT_TRUE(fixtures::write_jpeg(photo, spec));
    }
    fake.tsv(11, c.sparse);
    fake.tsv(6, row(0, 0, 1, 1, "90", "12") + row(0, 0, 1, 1, "90", "34") + row(0, 0, 1, 1, "90", "78"));
    recognize::OcrOptions options(fake.places());
    options.limits.photo_side = c.photo_side;
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), options);
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    EXPECT_EQ(size_of_png(fake.control("seen")), c.read) << c.name;
    EXPECT_EQ(d->confirmed, c.confirmed) << c.name;
    EXPECT_TRUE(d->review.empty()) << c.name << ": " << testing::PrintToString(d->review);
  }
}

// ---- plate finder ----------------------------------------------------------------------------

struct BoxCase {
  const char* name;
  std::vector<std::array<std::uint32_t, 4>> bright;  // x, y, w, h on a 320 x 200 image
  std::vector<Box> expected;
  std::vector<std::array<std::uint32_t, 4>> ink = {};  // dark areas painted over the bright ones
};

TEST(PlateFinder, CandidatesOnTheSearchCopy) {
  const BoxCase cases[] = {
      {"40 x 10 rectangle", {{{20, 30, 40, 10}}}, {Box{20, 30, 41, 11}}},
      {"10 x 10 square", {{{20, 30, 10, 10}}}, {}},
      {"70 x 10 strip", {{{20, 30, 70, 10}}}, {}},
      {"60 x 10 strip (aspect 6.0)", {{{20, 30, 60, 10}}}, {Box{20, 30, 61, 11}}},
      {"23 x 20 (aspect 1.15)", {{{20, 30, 23, 20}}}, {Box{20, 30, 24, 21}}},
      {"22 x 20 (aspect 1.1)", {{{20, 30, 22, 20}}}, {}},
      {"8 x 5 is too low", {{{20, 30, 8, 5}}}, {}},
      {"7 wide", {{{20, 30, 7, 6}}}, {}},
      {"29 pixels", {{{20, 30, 8, 3}, {20, 33, 1, 3}, {21, 35, 2, 1}}}, {}},
      {"30 pixels", {{{20, 30, 8, 3}, {20, 33, 1, 3}, {21, 35, 3, 1}}}, {Box{20, 30, 9, 7}}},
      {"ring", {{{100, 100, 60, 3}, {100, 127, 60, 3}, {100, 100, 3, 30}, {157, 100, 3, 30}}}, {}},
      {"scan order", {{{200, 20, 40, 10}, {10, 25, 40, 10}}}, {Box{200, 20, 41, 11}, Box{10, 25, 41, 11}}},
      // Bold digits leave 260 of the plate's 560 pixels bright; they are the plate's own.
      {"digits fill the plate",
       {{{20, 30, 40, 14}}},
       {Box{20, 30, 41, 15}},
       {{{22, 32, 10, 10}, {35, 32, 10, 10}, {48, 32, 10, 10}}}},
      // The same digits reaching the plate's top edge are not inside it.
      {"digits cut the plate's edge",
       {{{20, 30, 40, 14}}},
       {},
       {{{22, 30, 10, 12}, {35, 30, 10, 12}, {48, 30, 10, 12}}}},
      // A dark area wider than the plate is high is no character but a window through it.
      {"window", {{{20, 30, 40, 14}}}, {}, {{{22, 32, 36, 10}}}},
  };
  for (const auto& c : cases) {
    image::Image img = filled(320, 200, 60);
    for (const auto& r : c.bright) fill_rect(img, r[0], r[1], r[2], r[3], 200);
    for (const auto& r : c.ink) fill_rect(img, r[0], r[1], r[2], r[3], 20);
    EXPECT_EQ(recognize::find_plate_boxes(img), c.expected) << c.name;
  }
  EXPECT_TRUE(recognize::find_plate_boxes(image::Image{0, 10, 3, {}}).empty());
  EXPECT_TRUE(recognize::find_plate_boxes(image::Image{10, 0, 3, {}}).empty());
}

// Plates the bright level does not show on its own, on a 320 x 200 photo of grey 60.
TEST(PlateFinder, BrighterLooksFindHiddenPlates) {
  const struct {
    const char* name;
    std::vector<GreyRect> rects;
    std::vector<Box> expected;
  } cases[] = {
      // At grey 190 the plate and the light area beside it are one area higher than wide.
      {"plate beside a light area", {{0, 0, 120, 200, 205}, {120, 80, 60, 30, 250}}, {Box{120, 80, 61, 31}}},
      {"brighter patch of a light surface", {{0, 0, 100, 150, 205}, {30, 60, 40, 20, 240}}, {}},
      // Strokes from edge to edge leave pieces higher than wide.
      {"digits cut the plate into pieces",
       {{100, 80, 90, 30, 250}, {115, 80, 4, 30, 20}, {135, 80, 4, 30, 20}, {155, 80, 4, 30, 20}, {175, 80, 4, 30, 20}},
       {Box{100, 80, 91, 31}}},
      {"gaps wider than a stroke", {{100, 80, 70, 30, 250}, {115, 80, 6, 30, 20}, {145, 80, 6, 30, 20}}, {}},
      // Closing the gap between them makes one area, nearly all of it found already.
      {"two plates close together",
       {{20, 30, 40, 14, 250}, {64, 30, 40, 14, 250}},
       {Box{20, 30, 41, 15}, Box{64, 30, 41, 15}}},
  };
  for (const auto& c : cases) EXPECT_EQ(recognize::find_plate_boxes(drawn(c.rects)), c.expected) << c.name;
}

TEST(PlateFinder, BoxesMapBackToThePhoto) {
  // 1280 x 800: the search copy is 320 x 200, four photo pixels a copy pixel.
  image::Image img = filled(1280, 800, 50);
  fill_rect(img, 400, 200, 160, 40, 255);
  const auto boxes = recognize::find_plate_boxes(img);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (Box{400, 200, 161, 41}));
  // The search copy is at least one pixel high.
  EXPECT_TRUE(recognize::find_plate_boxes(filled(2000, 3, 255)).empty());
}

// Crops on 320 x 200 photos, where the search copy is the photo: a candidate box is the bright
// area and one pixel more to the right and below.
TEST(PlateFinder, CropsKeepTheNumberWholeAndLeaveTheRest) {
  const struct {
    const char* name;
    std::vector<GreyRect> rects;  // the plate first, then its ink
    Box box;
    std::pair<std::uint32_t, std::uint32_t> crop;
    std::uint8_t left_middle;    // grey of the crop's first column, half way down
    std::uint8_t bottom_middle;  // grey of the crop's last row, half way across
  } cases[] = {
      // Ink rows 28-51 and a quarter of their height (6) of paper; the columns reach both sides, so
      // the paper beyond them is the plate's colour.
      {"digits touch the sides",
       {{20, 20, 100, 40, 220}, {20, 28, 30, 24, 20}, {55, 28, 30, 24, 20}, {90, 28, 30, 24, 20}},
       {20, 20, 101, 41},
       {112, 36},
       220,
       220},
      {"wide rim", {{150, 100, 99, 39, 220}, {180, 112, 40, 16, 20}}, {150, 100, 100, 40}, {48, 24}, 220, 220},
      // The tallest run of ink rows is the number; the sponsor lines and their columns stay out.
      {"sponsor lines above and below",
       {{20, 120, 120, 60, 220}, {25, 124, 110, 4, 20}, {50, 134, 60, 20, 20}, {25, 160, 110, 4, 20}},
       {20, 120, 121, 61},
       {70, 30},
       220,
       220},
      // Two rows below the number, the sponsor line is within its paper and painted over.
      {"sponsor line close below",
       {{20, 120, 120, 60, 220}, {50, 130, 60, 20, 20}, {25, 152, 110, 4, 20}},
       {20, 120, 121, 61},
       {70, 30},
       220,
       220},
      // Further from the number than half its height, a shadow on the plate's edge stays out.
      {"shadow on the edge",
       {{20, 20, 100, 40, 220}, {50, 28, 30, 24, 20}, {112, 30, 3, 20, 20}},
       {20, 20, 101, 41},
       {42, 36},
       220,
       220},
      // Found with its pieces joined; its ink is the strokes between them (columns 115-178).
      {"digits cut the plate into pieces",
       {{100, 80, 90, 30, 250},
        {115, 80, 4, 30, 20},
        {127, 80, 4, 30, 20},
        {139, 80, 4, 30, 20},
        {151, 80, 4, 30, 20},
        {163, 80, 4, 30, 20},
        {175, 80, 4, 30, 20}},
       {100, 80, 91, 31},
       {78, 44},
       250,
       250},
  };
  for (const auto& c : cases) {
    FakeOcr fake;
    fake.plate(7, "12\n");
    fake.plate(13, "12\n");
    auto reading = recognize::read_plates(drawn(c.rects), rules_of(Discipline::Moto), fake.places());
    ASSERT_TRUE(reading) << c.name << ": " << reading.error().display();
    EXPECT_EQ(reading->boxes, std::vector<Box>{c.box}) << c.name;
    const auto crops = fake.crops();
    ASSERT_EQ(crops.size(), 2u) << c.name;
    for (const auto& crop : crops) {
      auto bytes = fixtures::read_bytes(crop);
      ASSERT_TRUE(bytes);
      auto png = image::decode(*bytes, image::Format::Png);
      ASSERT_TRUE(png) << c.name;
      EXPECT_EQ(std::pair(png->width, png->height), c.crop) << c.name;
      EXPECT_EQ(png->pixels[std::size_t(png->height / 2) * png->stride()], c.left_middle) << c.name;
      EXPECT_EQ(png->pixels[std::size_t(png->height - 1) * png->stride() + png->width / 2 * png->channels],
                c.bottom_middle)
          << c.name;
    }
    const auto calls = fake.calls();
    EXPECT_EQ(calls[0], "stdin stdout --oem 1 --psm 7 tsv");
    EXPECT_EQ(calls[1], "stdin stdout --oem 1 --psm 13 tsv");
  }
  // A plate holding no number, only paper or a speck, is not read: the program reads noise there as
  // a digit.
  const struct {
    const char* name;
    std::vector<GreyRect> rects;
  } no_number[] = {
      {"no ink", {{200, 20, 80, 30, 220}}},
      {"speck six rows high", {{100, 150, 40, 14, 220}, {115, 154, 4, 6, 20}, {130, 154, 2, 6, 20}}},
  };
  for (const auto& c : no_number) {
    FakeOcr fake;
    fake.plate(7, "4\n");
    fake.plate(13, "4\n");
    const image::Image img = drawn(c.rects);
    ASSERT_EQ(recognize::find_plate_boxes(img).size(), 1u) << c.name;
    auto reading = recognize::read_plates(img, rules_of(Discipline::Moto), fake.places());
    ASSERT_TRUE(reading) << c.name << ": " << reading.error().display();
    EXPECT_TRUE(reading->observations.empty()) << c.name;
    EXPECT_TRUE(fake.crops().empty()) << c.name;
  }
}

struct PlateCase {
  const char* name;
  std::string line, raw;  // outputs of modes 7 and 13
  std::vector<std::pair<std::string, float>> observations;
  bool corroborated;
};

TEST(PlateReading, AgreementDecidesConfidence) {
  const PlateCase cases[] = {
      {"both read 12", "12\n", "12\n", {{"12", 90.0f}}, true},
      {"12, then 12 and 7", "12\n", "12 7\n", {{"12", 45.0f}, {"7", 45.0f}}, false},
      {"12 and 7 both times", "12 7\n", "7 12\n", {{"12", 45.0f}, {"7", 45.0f}}, false},
      {"only the raw line", "\n", "33\n", {{"33", 45.0f}}, false},
      {"nothing", "", "--\n", {}, false},
  };
  for (const auto& c : cases) {
    FakeOcr fake;
    fake.plate(7, c.line);
    fake.plate(13, c.raw);
    image::Image img = filled(320, 200, 60);
    fill_plate(img, 100, 80, 80, 30);
    auto reading = recognize::read_plates(img, rules_of(Discipline::Moto), fake.places());
    ASSERT_TRUE(reading) << c.name;
    ASSERT_EQ(reading->observations.size(), c.observations.size()) << c.name;
    for (std::size_t i = 0; i < c.observations.size(); ++i) {
      const auto& o = reading->observations[i];
      EXPECT_EQ(o.text, c.observations[i].first) << c.name;
      EXPECT_EQ(o.confidence, c.observations[i].second) << c.name;
      EXPECT_EQ(o.corroborated, c.corroborated) << c.name;
      EXPECT_TRUE(o.bright);
      EXPECT_FALSE(o.near_edge);
      EXPECT_FALSE(o.edge_crowd);
      EXPECT_EQ(o.box, (Box{100, 80, 81, 31}));
    }
    EXPECT_EQ(reading->boxes.size(), c.observations.empty() ? 0u : 1u) << c.name;
  }
}

TEST(PlateReading, FailureOfTheFirstRunSkipsTheSecond) {
  FakeOcr fake;
  fake.plate(7, "12", 1);
  image::Image img = filled(320, 200, 60);
  fill_plate(img, 100, 80, 80, 30);
  auto reading = recognize::read_plates(img, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().kind(), error::Kind::RunFailed);
  EXPECT_EQ(reading.error().text(), plate_failed + " (stato di uscita 1)");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"stdin stdout --oem 1 --psm 7 tsv"});
}

TEST(PlateReading, NearTheEdgeByTheBoxCentre) {
  FakeOcr fake;
  fake.plate(7, "12");
  fake.plate(13, "12");
  image::Image img = filled(320, 200, 60);
  fill_plate(img, 0, 90, 40, 24);  // centre x 20.5 < 0.08 x 320
  auto reading = recognize::read_plates(img, rules_of(Discipline::Moto), fake.places());
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->observations.size(), 1u);
  EXPECT_TRUE(reading->observations[0].near_edge);
}

// One page of blank paper, as a plate run is sent it.
std::vector<std::uint8_t> one_page() {
  const image::Image paper{40, 20, 1, std::vector<std::uint8_t>(40 * 20, 250)};
  auto pages = image::encode_tiff_pages(std::span(&paper, 1));
  EXPECT_TRUE(pages) << pages.error().display();
  return pages.value_or(std::vector<std::uint8_t>{});
}

TEST(PlateTokens, WordsOfAPage) {
  const struct {
    std::string out;
    Discipline discipline;
    std::vector<std::string> tokens;
  } cases[] = {
      {"12:30", Discipline::Moto, {}},
      {"1.5", Discipline::Moto, {}},
      {"12.", Discipline::Moto, {"12"}},
      {"12..", Discipline::Moto, {}},
      {"|23|", Discipline::Moto, {"23"}},
      {"||23", Discipline::Moto, {"23"}},
      {"A-12", Discipline::Moto, {"12"}},  // the pieces are A (no digit) and 12
      {"a12 12 A12", Discipline::Moto, {"A12", "12"}},
      {"3/4", Discipline::Moto, {}},
      {"12\xC2\xA0"
       "7\n\f",
       Discipline::Moto,
       {"12", "7"}},  // split at Unicode white space
      {"12345", Discipline::Moto, {}},
      {"12345", Discipline::Running, {"12345"}},
      {"D-ABCD", Discipline::Aviation, {}},  // letters-only pieces carry no hyphen
      {"N123", Discipline::Aviation, {"N123"}},
      {"", Discipline::Moto, {}},
  };
  FakeOcr fake;
  const std::vector<std::uint8_t> page = one_page();
  for (const auto& c : cases) {
    fake.plate(7, c.out);
    auto tokens = recognize::plate_tokens(page, 1, 7, rules_of(c.discipline), fake.places());
    ASSERT_TRUE(tokens) << c.out;
    EXPECT_EQ(*tokens, std::vector<std::vector<std::string>>{c.tokens}) << c.out;
  }
  auto sent = image::decode_file(fake.control("crop-0.png"));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(std::pair(sent->width, sent->height), std::pair(40u, 20u));
}

// The words of one run come back with the page they were read on: each crop gets its own, an empty
// page none, and a page the run was not sent is nobody's.
TEST(PlateTokens, PagesMapBackToTheirCrops) {
  FakeOcr fake;
  std::vector<image::Image> crops;
  for (std::uint32_t width : {30u, 50u, 70u})
    crops.push_back(image::Image{width, 20, 1, std::vector<std::uint8_t>(std::size_t(width) * 20, 250)});
  auto pages = image::encode_tiff_pages(crops);
  ASSERT_TRUE(pages) << pages.error().display();
  fake.plate(7, "");
  fake.plate_page(7, 1, "12");
  fake.plate_page(7, 3, "7 33 12");
  auto tokens = recognize::plate_tokens(*pages, crops.size(), 7, rules_of(Discipline::Moto), fake.places());
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(*tokens, (std::vector<std::vector<std::string>>{{"12"}, {}, {"7", "33", "12"}}));
  // The crops reached the program as they were, in their order.
  std::vector<std::uint32_t> widths;
  for (const auto& crop : fake.crops()) widths.push_back(image::decode_file(crop).value_or(image::Image{}).width);
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{30, 50, 70}));

  auto fewer = recognize::plate_tokens(*pages, 2, 7, rules_of(Discipline::Moto), fake.places());
  ASSERT_TRUE(fewer) << fewer.error().display();
  EXPECT_EQ(*fewer, (std::vector<std::vector<std::string>>{{"12"}, {}}));
}

TEST(PlateTokens, EngineTokensArePiecesOfLettersAndDigits) {
  using V = std::vector<std::string>;
  EXPECT_EQ(recognize::engine_tokens("A-12"), (V{"A", "12"}));
  EXPECT_EQ(recognize::engine_tokens("--"), V{});
  EXPECT_EQ(recognize::engine_tokens("ab12cd"), V{"ab12cd"});
  EXPECT_EQ(recognize::engine_tokens("12\xC3\xA9"
                                     "34"),
            (V{"12", "34"}));
}

// ---- plate areas and words together --------------------------------------------------------

TEST(OcrPlatesAndWords, PlateWithATokenHidesTheWordsInItsArea) {
  // 800 x 500 photo: the search copy is 320 x 200 (2.5 photo pixels a copy pixel). A plate of
  // 200 x 60 at (300, 200) maps back to x 300, y 200, 201 x 61.
  image::Image pixels = filled(800, 500, 50);
  fill_plate(pixels, 300, 200, 200, 60);
  const auto boxes = recognize::find_plate_boxes(pixels);
  ASSERT_EQ(boxes.size(), 1u);
  const Box plate = boxes[0];

  const int border_x = plate.x + plate.width;                              // a centre on the border counts as inside
  const std::string words = row(350, 215, 40, 30, "90", "12") +            // inside
                            row(border_x - 20, 215, 40, 30, "90", "34") +  // centre on the right border
                            row(100, 300, 40, 30, "90", "56");             // outside
  const struct {
    const char* name;
    std::string plate_out;
    std::vector<std::string> numbers;
  } cases[] = {
      {"plate read", "77", {"56", "77"}},
      {"plate read nothing", "", {"12", "34", "56"}},
  };
  for (const auto& c : cases) {
    FakeOcr fake;
    const fs::path photo = write_photo(fake.temp() / "photo.png", pixels);
    fake.words(words);
    fake.plate(7, c.plate_out);
    fake.plate(13, c.plate_out);
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
    ASSERT_TRUE(d) << c.name << d.error().display();
    std::vector<std::string> numbers;
    for (const auto& l : d->confirmed) numbers.push_back(l.display_number);
    for (const auto& l : d->review) numbers.push_back(l.display_number);
    std::ranges::sort(numbers);
    EXPECT_EQ(numbers, c.numbers) << c.name;
  }
}

TEST(OcrPlatesAndWords, PlateFailureFailsTheReading) {
  FakeOcr fake;
  image::Image pixels = filled(800, 500, 50);
  fill_plate(pixels, 300, 200, 200, 60);
  const fs::path photo = write_photo(fake.temp() / "photo.png", pixels);
  fake.plate(13, "12", 3);
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), plate_failed + " (stato di uscita 3)");
}

// ---- the real program -------------------------------------------------------------------------

std::string real_version_line() {
  process::Spec spec;
  spec.program = "tesseract";
  spec.args = {"--version"};
  auto exit = process::run(spec);
  if (!exit) return "(tesseract did not start)";
  return exit->out.substr(0, exit->out.find('\n'));
}

TEST(OcrReal, PlatePhotoWith46IsConfirmed) {
  testsupport::TempDir dir;
  const OcrPlaces places;
  const std::string engine = real_version_line();
  ASSERT_TRUE(engine.starts_with("tesseract ")) << engine;

  std::optional<Decision> upright_decision;
  for (std::uint16_t orientation : {std::uint16_t(1), std::uint16_t(6)}) {
    const fs::path photo = dir / ("plate-46-o" + std::to_string(orientation) + ".jpg");
    auto spec = fixtures::readable_plate_photo();
    spec.orientation = orientation;
    auto jpeg = fixtures::plate_photo_jpeg(spec);
    ASSERT_TRUE(jpeg) << jpeg.error().display();
    ASSERT_TRUE(fixtures::write_bytes(photo, *jpeg));
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), places);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->status, "CONFIRMED") << orientation;
    EXPECT_EQ(d->engine, engine);
    EXPECT_EQ(d->confirmed, (std::vector<library::AutoLink>{{"46", "46", 90, true}})) << orientation;
    EXPECT_TRUE(d->review.empty());
    EXPECT_FALSE(d->scene);
    if (upright_decision) {
      EXPECT_EQ(*d, *upright_decision);
    }
    upright_decision = *d;
  }
}

}  // namespace

// ---- runs side by side and time limits ------------------------------------------------------

namespace {

// A stand-in that reads each page as a number of its own (its pixel count, and in the raw-line mode
// also that plus one), the single-line run after a pause, so runs side by side end in another
// order than they started.
fs::path write_crop_counter(const fs::path& at) {
  write_script(at,
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo fake; exit 0; fi\n"
               "sizes=$('" VIRETA_TIFF_PAGES
               "') || exit 99\n"
               "[ \"$6\" = 7 ] && sleep 0.5\n"
               "echo 'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext'\n"
               "echo \"$sizes\" | awk -v mode=\"$6\" 'NF { n = ($1 * $2) % 900 + 1; t = n;\n"
               "  if (mode == 13 && NR % 2) t = n \" \" n + 1;\n"
               "  printf \"5\\t%d\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\t%s\\n\", NR, t }'\n");
  return at;
}

}  // namespace

TEST(PlateReading, SideBySideGivesTheSameReadingInCandidateOrder) {
  testsupport::TempDir dir;
  OcrPlaces places;
  places.own_program = std::nullopt;
  places.fixed_programs = {write_crop_counter(dir / "tesseract")};
  image::Image img = filled(640, 400, 60);
  for (std::uint32_t i = 0; i < 6; ++i) fill_plate(img, 20 + i * 100, 40 + i * 50, 50 + i * 7, 20 + i * 3);

  recognize::OcrOptions alone(places);
  auto one_by_one = recognize::read_plates(img, rules_of(Discipline::Moto), alone);
  ASSERT_TRUE(one_by_one) << one_by_one.error().display();
  ASSERT_EQ(one_by_one->boxes.size(), 6u);

  pool::Pool workers(4);
  recognize::OcrOptions side_by_side(places);
  side_by_side.workers = &workers;
  auto together = recognize::read_plates(img, rules_of(Discipline::Moto), side_by_side);
  ASSERT_TRUE(together) << together.error().display();
  EXPECT_EQ(together->boxes, one_by_one->boxes);
  EXPECT_EQ(together->observations, one_by_one->observations);
}

TEST(OcrRun, PastItsBackstopIsKilledAndTheReadingFails) {
  FakeOcr fake;
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  write_script(fake.program(), "#!/bin/sh\nif [ \"$1\" = --version ]; then echo fake; exit 0; fi\nexec sleep 60\n");
  recognize::OcrOptions options(fake.places());
  options.backstop = std::chrono::milliseconds(300);
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), options);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::TimedOut);
  EXPECT_EQ(d.error().text(), "Tesseract non ha finito entro 0.3 s.");
  errno = 0;
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
  EXPECT_EQ(recognize::OcrOptions().cpu_limit, std::chrono::seconds(120));
  EXPECT_EQ(recognize::OcrOptions().backstop, std::chrono::seconds(600));
}

// A wrapper script whose program is gone answers 127 (126 when it cannot be executed): the
// program itself failed, not the photo.
TEST(OcrRun, WrapperThatCannotRunTheProgramIsAProgramFailure) {
  FakeOcr fake;
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  const std::pair<int, std::string> cases[] = {{127, "No such file or directory"}, {126, "Permission denied"}};
  for (const auto& [status, reason] : cases) {
    fake.tsv(11, "", status);
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
    ASSERT_FALSE(d) << status;
    EXPECT_EQ(d.error().kind(), error::Kind::ProgramFailed) << status;
    EXPECT_EQ(d.error().text(), "Tesseract non è partito: " + reason);
  }
  fake.tsv(11, "", 2);  // any other failure may be the photo's
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::RunFailed);
}

TEST(OcrRun, SideBySideGivesTheSameDecisionOrTheSameFirstFailure) {
  // A photo with one plate area and words inside and outside it.
  image::Image pixels = filled(800, 500, 50);
  fill_rect(pixels, 300, 200, 200, 60, 235);
  const std::string words = row(350, 215, 40, 30, "90", "12") + row(100, 300, 40, 30, "90", "56");
  const struct {
    const char* name;
    int sparse_status, block_status, line_status, raw_status;
  } cases[] = {
      {"all read", 0, 0, 0, 0},
      {"sparse pass and plate fail", 1, 0, 3, 0},
      {"block pass and plate fail", 0, 2, 0, 3},
      {"second plate run fails", 0, 0, 0, 3},
  };
  pool::Pool workers(4);
  for (const auto& c : cases) {
    std::optional<Result<Decision>> one_after_another;
    for (const bool side_by_side : {false, true}) {
      FakeOcr fake;
      const fs::path photo = write_photo(fake.temp() / "photo.png", pixels);
      fake.tsv(11, words, c.sparse_status, "sparse failed");
      fake.tsv(6, words, c.block_status, "block failed");
      fake.plate(7, "77", c.line_status);
      fake.plate(13, "77 78", c.raw_status);
      recognize::OcrOptions options(fake.places());
      if (side_by_side) options.workers = &workers;
      auto d = recognize::read_file(photo, rules_of(Discipline::Moto), options);
      if (!one_after_another) {
        one_after_another = std::move(d);
        continue;
      }
      ASSERT_EQ(bool(d), bool(*one_after_another)) << c.name;
      if (d) {
        EXPECT_EQ(*d, **one_after_another) << c.name;
      } else {
        EXPECT_EQ(d.error().kind(), one_after_another->error().kind()) << c.name;
        EXPECT_EQ(d.error().text(), one_after_another->error().text()) << c.name;
      }
    }
  }
}

TEST(OcrReal, SideBySideReadsATurnedPlatePhotoTheSame) {
  testsupport::TempDir dir;
  const OcrPlaces places;
  const fs::path photo = dir / "plate-46-o6.jpg";
  auto spec = fixtures::readable_plate_photo();
  spec.orientation = 6;
  auto jpeg = fixtures::plate_photo_jpeg(spec);
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  ASSERT_TRUE(fixtures::write_bytes(photo, *jpeg));

  auto alone = recognize::read_file(photo, rules_of(Discipline::Moto), places);
  ASSERT_TRUE(alone) << alone.error().display();
  pool::Pool workers(3);
  recognize::OcrOptions options(places);
  options.workers = &workers;
  auto together = recognize::read_file(photo, rules_of(Discipline::Moto), options);
  ASSERT_TRUE(together) << together.error().display();
  EXPECT_EQ(*together, *alone);
}

// ---- the program's check and runs that end before reading ------------------------------------

namespace {

// A photo whose one plate's crop is far larger than a pipe holds: a run that ends without reading
// it cannot be sent all of it.
image::Image photo_with_a_large_plate() {
  image::Image img = filled(1600, 1000, 40);
  fill_rect(img, 100, 250, 1400, 500, 240);
  for (std::uint32_t x = 250; x < 1300; x += 120) fill_rect(img, x, 350, 40, 300, 15);
  return img;
}

}  // namespace

// The check reads a blank image of its own in every mode and with every option of the reading; a
// run that fails there is the program's failure, with what it said.
TEST(OcrCheck, EveryModeOfTheReadingIsTried) {
  const std::vector<std::string> modes = {"stdin stdout --oem 1 --psm 11 -c thresholding_method=2 tsv",
                                          "stdin stdout --oem 1 --psm 6 -c thresholding_method=2 tsv",
                                          "stdin stdout --oem 1 --psm 7 tsv", "stdin stdout --oem 1 --psm 13 tsv"};
  {
    FakeOcr fake;
    auto engine = recognize::tesseract_check(fake.places());
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ(*engine, "tesseract 9.9.9-fake");
    auto calls = fake.calls();
    std::ranges::sort(calls);
    auto expected = modes;
    expected.push_back("--version");
    std::ranges::sort(expected);
    EXPECT_EQ(calls, expected);
  }
  const struct {
    const char* name;
    std::function<void(const FakeOcr&)> fault;
    std::string error;
  } cases[] = {
      {"block pass refuses an option", [](const FakeOcr& f) { f.tsv(6, "", 1, "read_params_file: Can't open x\n"); },
       pass_failed + "read_params_file: Can't open x (stato di uscita 1)"},
      {"raw line fails silently", [](const FakeOcr& f) { f.plate(13, "", 3); }, pass_failed + "(stato di uscita 3)"},
  };
  pool::Pool workers(4);
  for (const auto& c : cases) {
    for (const bool side_by_side : {false, true}) {
      FakeOcr fake;
      c.fault(fake);
      recognize::OcrOptions options(fake.places());
      if (side_by_side) options.workers = &workers;
      auto engine = recognize::tesseract_check(options);
      ASSERT_FALSE(engine) << c.name;
      EXPECT_EQ(engine.error().kind(), error::Kind::ProgramFailed) << c.name;
      EXPECT_EQ(engine.error().text(), c.error) << c.name;
    }
  }
}

// The real program without its language data starts and answers its version, then cannot read.
TEST(OcrCheck, RealProgramWithoutItsLanguageFailsWithItsOwnMessage) {
  const OcrPlaces places;
  auto ready = recognize::tesseract_check(places);
  ASSERT_TRUE(ready) << ready.error().display();
  EXPECT_EQ(*ready, real_version_line());

  testsupport::TempDir empty;
  testsupport::ScopedEnv no_language("TESSDATA_PREFIX", empty.path().c_str());
  ASSERT_TRUE(recognize::tesseract_version(places));
  auto check = recognize::tesseract_check(places);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), error::Kind::ProgramFailed);
  EXPECT_TRUE(check.error().text().starts_with(pass_failed)) << check.error().text();
  EXPECT_NE(check.error().text().find("Error opening data file"), std::string::npos) << check.error().text();
}

// A program that ends before taking its image gives its own end, never a broken pipe charged to
// the photo.
TEST(OcrRun, ARunThatEndsBeforeReadingItsImageIsTheProgramsFailure) {
  FakeOcr fake;
  const fs::path photo = write_photo(fake.temp() / "photo.png", photo_with_a_large_plate());
  write_script(fake.program(),
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo fake; exit 0; fi\n"
               "if [ \"$1\" = stdin ]; then echo 'Failed loading language' >&2; exit 1; fi\n" +
                   print_tsv_header);
  auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::ProgramFailed) << d.error().display();
  EXPECT_EQ(d.error().text(), pass_failed + "Failed loading language (stato di uscita 1)");
}

// A run that ends by itself, with a failure status or a crash, may have failed on its photo, and
// its error names its end; one ended by a signal from outside (the system short of memory, another
// program), also under a wrapper that exits with 128 and the signal's number, has not, and its
// error names the signal. So does a plate run ended from outside before it took its pages.
TEST(OcrRun, HowARunEndedTellsWhoseFaultItIs) {
  const std::string cpu_time_out =
      "Tesseract ha superato " + std::to_string(process::granted_cpu_limit(recognize::OcrOptions{}.cpu_limit).count()) +
      " s di calcolo.";
  const struct {
    const char* end;  // how the whole-photo pass ends, after its image
    error::Kind kind;
    std::string text;
  } cases[] = {
      {"echo 'Segmentation fault' >&2; exit 1", error::Kind::RunFailed,
       pass_failed + "Segmentation fault (stato di uscita 1)"},
      {"kill -s SEGV $$", error::Kind::RunFailed, pass_failed + "(segnale SIGSEGV)"},
      {"kill -s ABRT $$", error::Kind::RunFailed, pass_failed + "(segnale SIGABRT)"},
      {"kill -s BUS $$", error::Kind::RunFailed, pass_failed + "(segnale SIGBUS)"},
      {"kill -s FPE $$", error::Kind::RunFailed, pass_failed + "(segnale SIGFPE)"},
      {"kill -s ILL $$", error::Kind::RunFailed, pass_failed + "(segnale SIGILL)"},
      {"kill -s KILL $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGKILL."},
      {"kill -s TERM $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGTERM."},
      {"kill -s INT $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGINT."},
      {"kill -s HUP $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGHUP."},
      {"kill -s QUIT $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGQUIT."},
      // A wrapper whose program was ended so: the shell's 128 + the signal's number.
      {"exit 137", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGKILL."},
      {"exit 143", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGTERM."},
      {"exit 130", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGINT."},
      {"exit 129", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGHUP."},
      {"exit 131", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGQUIT."},
      // Every signal but a crash's is from outside, whether it ends the program or its wrapper's.
      {"kill -s PIPE $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGPIPE."},
      {"exit 141", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGPIPE."},
      {"kill -s ALRM $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGALRM."},
      {"exit 142", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGALRM."},
      {"kill -s USR1 $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGUSR1."},
      {"exit 138", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGUSR1."},
      {"kill -s XFSZ $$", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGXFSZ."},
      {"exit 153", error::Kind::Stopped, "Tesseract è stato fermato dal segnale SIGXFSZ."},
      // A wrapper whose program passed its processor-time limit: the run's time-out.
      {"exit 152", error::Kind::TimedOut, cpu_time_out},
      // A wrapper whose program crashed, or a status above 128 of the program's own.
      {"exit 134", error::Kind::RunFailed, pass_failed + "(stato di uscita 134)"},
      {"exit 200", error::Kind::RunFailed, pass_failed + "(stato di uscita 200)"},
  };
  FakeOcr fake;
  const fs::path photo = write_photo(fake.temp() / "photo.png", dark_photo());
  for (const auto& c : cases) {
    write_script(fake.program(),
                 "#!/bin/sh\nif [ \"$1\" = --version ]; then echo fake; exit 0; fi\ncat \"$1\" > /dev/null\n" +
                     std::string(c.end) + "\n" + print_tsv_header);
    auto d = recognize::read_file(photo, rules_of(Discipline::Moto), fake.places());
    ASSERT_FALSE(d) << c.end;
    EXPECT_EQ(d.error().kind(), c.kind) << c.end;
    EXPECT_EQ(d.error().text(), c.text) << c.end;
  }

  const fs::path plate = write_photo(fake.temp() / "plate.png", photo_with_a_large_plate());
  write_script(fake.program(),
               "#!/bin/sh\nif [ \"$1\" = --version ]; then echo fake; exit 0; fi\n"
               "if [ \"$1\" = stdin ]; then kill -s KILL $$; fi\n" +
                   print_tsv_header);
  auto d = recognize::read_file(plate, rules_of(Discipline::Moto), fake.places());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::Stopped) << d.error().display();
  EXPECT_EQ(d.error().text(), "Tesseract è stato fermato dal segnale SIGKILL.");
}

// A camera's photo is never held at full size: it is decoded at the smallest scale that still
// reaches the photo side, then made that size.
TEST(OcrPassImage, CameraPhotoIsDecodedAtTheSmallestScaleThatCoversThePhotoSide) {
  testsupport::TempDir dir;
  const struct {
    image::Size photo, decoded, seen;
  } cases[] = {{{6000, 4000}, {3000, 2000}, {1600, 1067}}, {{8216, 5477}, {2054, 1370}, {1600, 1067}}};
  for (const auto& c : cases) {
    fixtures::JpegSpec spec;
    spec.upright = filled(c.photo.width, c.photo.height, 120);
    const fs::path photo = dir / (std::to_string(c.photo.width) + ".jpg");
    ASSERT_TRUE(fixtures::write_jpeg(photo, spec));
    auto seen = recognize::internal::see(photo, recognize::ReadingLimits{});
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_EQ(seen->upright, c.photo);
    EXPECT_EQ(seen->decoded, c.decoded) << c.photo.width;
    EXPECT_EQ((image::Size{seen->pixels.width, seen->pixels.height}), c.seen) << c.photo.width;
  }
}
