// Export into folders by number: one real imported event (a RAW+JPEG pair numbered 7 and 46, an
// unnumbered JPEG, a RAW-only photo with a look, a display name with a slash, 046 beside 46, a
// hidden photo) exported into real folders; the planning and file-name rules as tables.

#include "export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "edit.h"
#include "fixtures.h"
#include "library.h"
#include "support/event_library.h"
#include "support/folder_files.h"
#include "support/processes.h"

namespace {

namespace fs = std::filesystem;
using export_::ExportAsset;
using export_::ExportKind;
using testsupport::files_under;
using testsupport::slurp;
using testsupport::spit;

// Collects the failure texts in order, for comparison with an expected list.
std::vector<std::string> texts(const std::vector<export_::Failure>& failures) {
  std::vector<std::string> lines;
  for (const auto& failure : failures) lines.push_back(failure.text);
  return lines;
}

// Only the size is set; the height is 480 unless given.
fixtures::JpegSpec small_jpeg(std::uint32_t width, std::uint32_t height = 480) {
  fixtures::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  return spec;
}

class Export : public testsupport::EventLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    shoot = dir / "shoot";
    fs::create_directories(shoot);
    const fixtures::FakeRawSpec raw{{{640, 480}}, {}};
    ASSERT_TRUE(fixtures::write_fake_raw(shoot / "IMG_0001.CR2", raw));
    ASSERT_TRUE(fixtures::write_jpeg(shoot / "IMG_0001.jpg", {}));
    ASSERT_TRUE(fixtures::write_jpeg(shoot / "IMG_0002.jpg", small_jpeg(320, 240)));
    ASSERT_TRUE(fixtures::write_fake_raw(shoot / "IMG_0003.NEF", {{{600, 400}}, {}}));
    ASSERT_TRUE(fixtures::write_jpeg(shoot / "IMG_0004.jpg", small_jpeg(400)));
    ASSERT_TRUE(fixtures::write_jpeg(shoot / "IMG_0005.jpg", small_jpeg(410)));
    ASSERT_TRUE(fixtures::write_jpeg(shoot / "IMG_0006.jpg", small_jpeg(420)));
    const std::vector<std::string> paths{shoot.string()};
    auto imported = lib->import_paths_with_progress(event, paths, [](std::size_t, std::size_t) {});
    ASSERT_TRUE(imported) << imported.error().display();
    // Seven files make six photos: IMG_0001.CR2 and IMG_0001.jpg are imported as one RAW+JPEG
    // pair.
    ASSERT_EQ(imported->assets_created, 6u);

    // The pair carries 7 and 46, 0004 carries 046, which is a folder of its own, and 0002 has no
    // number, so it goes to Unknown.
    number("IMG_0001.jpg", {"7", "46"});
    number("IMG_0003.NEF", {"93"});
    number("IMG_0004.jpg", {"046"});
    number("IMG_0005.jpg", {"46"});
    number("IMG_0006.jpg", {"46"});
    // Exported under this display name, it becomes Mario-Rossi.jpg.
    ASSERT_TRUE(lib->rename_asset(id_of("IMG_0004.jpg"), "Mario/Rossi"));
    const std::vector<std::string> raw_only{id_of("IMG_0003.NEF")};
    // The RAW-only photo is the one with a look, so the Looks export renders it as IMG_0003.jpg.
    ASSERT_TRUE(lib->set_effect(event, raw_only, "warm"));
    ASSERT_EQ(*lib->preset_of(raw_only[0]), "warm");
    const std::vector<std::string> hidden{id_of("IMG_0005.jpg")};
    // The hidden photo appears in no export's files or errors below.
    ASSERT_TRUE(lib->set_hidden(event, hidden, true, "blurred"));
    out = dir / "out";
  }

  // Records a test failure and returns an empty string when the lookup fails or finds no photo for
  // the path.
  std::string id_of(const std::string& file) {
    auto id = lib->asset_id_for_path(event, (shoot / file).string());
    EXPECT_TRUE(id && *id) << file;
    return id && *id ? **id : std::string();
  }

  void number(const std::string& file, std::vector<std::string> typed) {
    ASSERT_TRUE(lib->set_manual_numbers(event, id_of(file), typed));
    auto stored = lib->confirmed_numbers(id_of(file));
    // Stored numbers come back sorted as text, so {"7", "46"} is compared as {"46", "7"}.
    std::ranges::sort(typed);
    ASSERT_EQ(*stored, typed);
  }

  library::ExportReport run(ExportKind kind, std::optional<std::vector<std::string>> numbers = std::nullopt) {
    // Cleared per run, so each test sees only the last run's calls; a failed export returns an
    // empty report after the failure is recorded.
    progress.clear();
    auto report = lib->export_event(event, out, numbers, kind, [this](std::uint64_t done, std::uint64_t total) {
      progress.push_back({done, total});
    });
    EXPECT_TRUE(report) << report.error().display();
    return report ? *report : library::ExportReport{};
  }

  fs::path shoot, out;
  // Each (done, total) pair the export reported, in the order reported.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(Export, EachKindWritesItsFilesIntoFoldersByNumber) {
  struct Case {
    ExportKind kind;
    std::vector<std::string> files;
    std::vector<std::string> errors;
  };
  // Both puts each half of the pair into both its folders, 8 files in all; Jpeg names the NEF,
  // which has no JPEG; Raw names the three JPEG-only photos that are shown; Looks renders the NEF
  // as a JPEG, 6 files. RAW extensions come out in lower case.
  const Case cases[] = {
      {ExportKind::Both,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0001.cr2", "Rider_46/IMG_0001.jpg", "Rider_46/IMG_0006.jpg",
        "Rider_7/IMG_0001.cr2", "Rider_7/IMG_0001.jpg", "Rider_93/IMG_0003.nef", "Unknown/IMG_0002.jpg"},
       {}},
      {ExportKind::Jpeg,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0001.jpg", "Rider_46/IMG_0006.jpg", "Rider_7/IMG_0001.jpg",
        "Unknown/IMG_0002.jpg"},
       {"IMG_0003.NEF: nessun file JPEG"}},
      {ExportKind::Raw,
       {"Rider_46/IMG_0001.cr2", "Rider_7/IMG_0001.cr2", "Rider_93/IMG_0003.nef"},
       {"IMG_0002.jpg: nessun file RAW", "IMG_0004.jpg: nessun file RAW", "IMG_0006.jpg: nessun file RAW"}},
      {ExportKind::Looks,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0001.jpg", "Rider_46/IMG_0006.jpg", "Rider_7/IMG_0001.jpg",
        "Rider_93/IMG_0003.jpg", "Unknown/IMG_0002.jpg"},
       {}},
  };
  for (const auto& c : cases) {
    // Each kind starts from an empty destination.
    fs::remove_all(out);
    auto report = run(c.kind);
    EXPECT_EQ(files_under(out), c.files) << int(c.kind);
    EXPECT_EQ(report.copied, c.files.size());
    EXPECT_EQ(report.already, 0u);
    EXPECT_EQ(report.errors, c.errors);
    // One progress step per planned write, then the end.
    ASSERT_EQ(progress.size(), c.files.size() + 1);
    for (std::size_t i = 0; i <= c.files.size(); ++i) {
      // With N writes, done runs 0, 1, …, N while total stays N: for Both, 9 calls from (0, 8) to
      // (8, 8).
      EXPECT_EQ(progress[i], (std::pair<std::uint64_t, std::uint64_t>{i, c.files.size()}));
    }
  }
  // Copies are the originals byte for byte; the pair went first into the folder of 46 (text order).
  EXPECT_EQ(slurp(out / "Rider_7/IMG_0001.jpg"), slurp(shoot / "IMG_0001.jpg"));
}

// Photos whose files are gone (a card taken out before the export, or while it copies) are left
// out and named, the last lines of the errors, one per photo; the others are exported as ever, and
// no file is left half written.
TEST_F(Export, PhotosWhoseFilesAreGoneAreLeftOutAndNamed) {
  // Both halves of the pair and the JPEG under a display name are taken out: two photos whose
  // files can no longer be read.
  const std::vector<std::string> taken{"IMG_0001.CR2", "IMG_0001.jpg", "IMG_0004.jpg"};
  const auto take_out = [&] {
    fs::create_directories(dir / "taken out");
    for (const auto& name : taken) fs::rename(shoot / name, dir / "taken out" / name);
  };
  const auto put_back = [&] {
    for (const auto& name : taken) fs::rename(dir / "taken out" / name, shoot / name);
  };
  // The pair is named by its RAW and 0004 by its file; unreachable counts photos, not files.
  const std::vector<std::string> named{(shoot / "IMG_0001.CR2").string() + ": file non raggiungibile",
                                       (shoot / "IMG_0004.jpg").string() + ": file non raggiungibile"};
  const auto ending_with_named = [&](std::vector<std::string> errors) {
    errors.insert(errors.end(), named.begin(), named.end());
    return errors;
  };
  enum class When { Before, WhileCopying };
  struct Case {
    ExportKind kind;
    When when;
    std::vector<std::string> files;
    std::vector<std::string> errors;
    std::uint64_t unreachable;
  };
  // Across rows, a Looks export names the pair by its RAW when the files went before the run, and
  // by the JPEG whose copy failed when they went during it.
  const Case cases[] = {
      {ExportKind::Both,
       When::Before,
       {"Rider_46/IMG_0006.jpg", "Rider_93/IMG_0003.nef", "Unknown/IMG_0002.jpg"},
       ending_with_named({}),
       2},
      {ExportKind::Both,
       When::WhileCopying,
       {"Rider_46/IMG_0006.jpg", "Rider_93/IMG_0003.nef", "Unknown/IMG_0002.jpg"},
       ending_with_named({}),
       2},
      // The pair's JPEG is the file this export needed: that is the file named.
      {ExportKind::Jpeg,
       When::Before,
       {"Rider_46/IMG_0006.jpg", "Unknown/IMG_0002.jpg"},
       {"IMG_0003.NEF: nessun file JPEG", (shoot / "IMG_0001.jpg").string() + ": file non raggiungibile", named[1]},
       2},
      // A JPEG-only photo has nothing for this export, whether its file is there or not.
      {ExportKind::Raw,
       When::Before,
       {"Rider_93/IMG_0003.nef"},
       {"IMG_0002.jpg: nessun file RAW", "IMG_0004.jpg: nessun file RAW", "IMG_0006.jpg: nessun file RAW", named[0]},
       1},
      {ExportKind::Raw,
       When::WhileCopying,
       {"Rider_93/IMG_0003.nef"},
       {"IMG_0002.jpg: nessun file RAW", "IMG_0004.jpg: nessun file RAW", "IMG_0006.jpg: nessun file RAW", named[0]},
       1},
      {ExportKind::Looks,
       When::Before,
       {"Rider_46/IMG_0006.jpg", "Rider_93/IMG_0003.jpg", "Unknown/IMG_0002.jpg"},
       ending_with_named({}),
       2},
      // The pair's JPEG is its one file to copy: that is the file named.
      {ExportKind::Looks,
       When::WhileCopying,
       {"Rider_46/IMG_0006.jpg", "Rider_93/IMG_0003.jpg", "Unknown/IMG_0002.jpg"},
       {(shoot / "IMG_0001.jpg").string() + ": file non raggiungibile", named[1]},
       2},
  };
  for (const auto& c : cases) {
    const std::string trace = std::to_string(int(c.kind)) + (c.when == When::Before ? " before" : " while copying");
    fs::remove_all(out);
    if (c.when == When::Before) take_out();
    auto report = lib->export_event(event, out, std::nullopt, c.kind, [&](std::uint64_t done, std::uint64_t) {
      // done == 0 is the first progress call, so the files go after planning and before the first
      // copy.
      if (c.when == When::WhileCopying && done == 0) take_out();
    });
    // Put back after every case, so the next case starts with every file in place.
    put_back();
    ASSERT_TRUE(report) << trace << ": " << report.error().display();
    EXPECT_EQ(files_under(out), c.files) << trace;
    EXPECT_EQ(report->copied, c.files.size()) << trace;
    EXPECT_EQ(report->errors, c.errors) << trace;
    EXPECT_EQ(report->unreachable, c.unreachable) << trace;
  }
}

// One half of a pair gone (the JPEG written to a second card that is out, or the RAW): an export
// that needs it names that file, counts the photo, and exports what is there; one that does not
// need it says nothing of it.
TEST_F(Export, AHalfOfAPairThatIsGoneIsNamedWhereTheExportNeedsIt) {
  // Each line names the full path of the missing source file.
  const auto gone_line = [&](const char* name) { return (shoot / name).string() + ": file non raggiungibile"; };
  struct Case {
    const char* gone;
    ExportKind kind;
    std::vector<std::string> files;
    std::vector<std::string> errors;
    std::uint64_t unreachable;
  };
  // A missing JPEG half costs a Raw export nothing, and a missing RAW half costs a Jpeg export
  // nothing: those rows name no file and count 0.
  const Case cases[] = {
      {"IMG_0001.jpg",
       ExportKind::Both,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0001.cr2", "Rider_46/IMG_0006.jpg", "Rider_7/IMG_0001.cr2",
        "Rider_93/IMG_0003.nef", "Unknown/IMG_0002.jpg"},
       {gone_line("IMG_0001.jpg")},
       1},
      {"IMG_0001.jpg",
       ExportKind::Jpeg,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0006.jpg", "Unknown/IMG_0002.jpg"},
       {"IMG_0003.NEF: nessun file JPEG", gone_line("IMG_0001.jpg")},
       1},
      {"IMG_0001.jpg",
       ExportKind::Raw,
       {"Rider_46/IMG_0001.cr2", "Rider_7/IMG_0001.cr2", "Rider_93/IMG_0003.nef"},
       {"IMG_0002.jpg: nessun file RAW", "IMG_0004.jpg: nessun file RAW", "IMG_0006.jpg: nessun file RAW"},
       0},
      {"IMG_0001.CR2",
       ExportKind::Both,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0001.jpg", "Rider_46/IMG_0006.jpg", "Rider_7/IMG_0001.jpg",
        "Rider_93/IMG_0003.nef", "Unknown/IMG_0002.jpg"},
       {gone_line("IMG_0001.CR2")},
       1},
      {"IMG_0001.CR2",
       ExportKind::Jpeg,
       {"Rider_046/Mario-Rossi.jpg", "Rider_46/IMG_0001.jpg", "Rider_46/IMG_0006.jpg", "Rider_7/IMG_0001.jpg",
        "Unknown/IMG_0002.jpg"},
       {"IMG_0003.NEF: nessun file JPEG"},
       0},
      {"IMG_0001.CR2",
       ExportKind::Raw,
       {"Rider_93/IMG_0003.nef"},
       {"IMG_0002.jpg: nessun file RAW", "IMG_0004.jpg: nessun file RAW", "IMG_0006.jpg: nessun file RAW",
        gone_line("IMG_0001.CR2")},
       1},
  };
  fs::create_directories(dir / "card out");
  for (const auto& c : cases) {
    const std::string trace = std::string(c.gone) + " gone, kind " + std::to_string(int(c.kind));
    fs::remove_all(out);
    // The missing half is moved aside and back around each run, so no case sees another case's
    // gap.
    fs::rename(shoot / c.gone, dir / "card out" / c.gone);
    auto report = run(c.kind);
    fs::rename(dir / "card out" / c.gone, shoot / c.gone);
    EXPECT_EQ(files_under(out), c.files) << trace;
    EXPECT_EQ(report.copied, c.files.size()) << trace;
    EXPECT_EQ(report.errors, c.errors) << trace;
    EXPECT_EQ(report.unreachable, c.unreachable) << trace;
  }
}

// An export by number looks up only the photos it would export: the files of every other photo
// gone, it names none of them.
TEST_F(Export, AnExportByNumberSpeaksOnlyOfItsOwnPhotos) {
  fs::create_directories(dir / "card out");
  // Only the NEF stays in place; every other photo's files are moved aside for the whole test.
  for (const auto* name : {"IMG_0001.CR2", "IMG_0001.jpg", "IMG_0002.jpg", "IMG_0004.jpg", "IMG_0006.jpg"})
    fs::rename(shoot / name, dir / "card out" / name);
  struct Case {
    std::vector<std::string> numbers;
    ExportKind kind;
    std::vector<std::string> files;
    std::vector<std::string> errors;
    std::uint64_t unreachable;
  };
  // For 93 no file is missing, so a Jpeg export reports only that the NEF has no JPEG and counts
  // 0.
  const Case cases[] = {
      {{"93"}, ExportKind::Both, {"Rider_93/IMG_0003.nef"}, {}, 0},
      {{"93"}, ExportKind::Raw, {"Rider_93/IMG_0003.nef"}, {}, 0},
      {{"93"}, ExportKind::Looks, {"Rider_93/IMG_0003.jpg"}, {}, 0},
      {{"93"}, ExportKind::Jpeg, {}, {"IMG_0003.NEF: nessun file JPEG"}, 0},
      // 7 is on the pair alone: its file is named, not those of the photos with 46 or 046.
      {{"7"}, ExportKind::Both, {}, {(shoot / "IMG_0001.CR2").string() + ": file non raggiungibile"}, 1},
  };
  for (const auto& c : cases) {
    const std::string trace = c.numbers.front() + ", kind " + std::to_string(int(c.kind));
    fs::remove_all(out);
    auto report = run(c.kind, c.numbers);
    EXPECT_EQ(files_under(out), c.files) << trace;
    EXPECT_EQ(report.errors, c.errors) << trace;
    EXPECT_EQ(report.unreachable, c.unreachable) << trace;
  }
}

TEST_F(Export, ASecondRunCopiesNothingAndRenderedFilesAreNeverRecognised) {
  // Both writes 8 files; the second run finds each identical copy in place and writes nothing.
  EXPECT_EQ(run(ExportKind::Both).copied, 8u);
  auto again = run(ExportKind::Both);
  EXPECT_EQ(again.copied, 0u);
  EXPECT_EQ(again.already, 8u);
  EXPECT_TRUE(again.errors.empty());

  fs::remove_all(out);
  // A rendered file is never taken as already exported, so the second Looks run writes the NEF's
  // render again as IMG_0003 (2).jpg, while the 5 copies are found.
  EXPECT_EQ(run(ExportKind::Looks).copied, 6u);
  auto looks = run(ExportKind::Looks);
  EXPECT_EQ(looks.copied, 1u);
  EXPECT_EQ(looks.already, 5u);
  EXPECT_TRUE(fs::is_regular_file(out / "Rider_93/IMG_0003 (2).jpg"));
}

TEST_F(Export, ADifferentFileOrAFifoUnderTheNameGivesTheNextCounter) {
  // A different file under the name and a FIFO under the next one: neither counts as already
  // exported, so the copy goes to (3) and the existing file keeps its bytes.
  spit(out / "Rider_46/IMG_0006.jpg", "another photo");
  ASSERT_EQ(::mkfifo((out / "Rider_46/IMG_0006 (2).jpg").c_str(), 0600), 0);
  fs::create_directories(out / "Rider_7");
  // A FIFO alone under the first name pushes the copy to (2).
  ASSERT_EQ(::mkfifo((out / "Rider_7/IMG_0001.jpg").c_str(), 0600), 0);
  auto report = run(ExportKind::Jpeg);
  EXPECT_EQ(report.already, 0u);
  EXPECT_EQ(slurp(out / "Rider_46/IMG_0006 (3).jpg"), slurp(shoot / "IMG_0006.jpg"));
  EXPECT_EQ(slurp(out / "Rider_7/IMG_0001 (2).jpg"), slurp(shoot / "IMG_0001.jpg"));
  EXPECT_EQ(slurp(out / "Rider_46/IMG_0006.jpg"), "another photo");
}

TEST_F(Export, ARequestedNumberPicksItsFoldersOnly) {
  // #46 picks the two photos in folder 46 and not the one numbered 046.
  auto report = run(ExportKind::Jpeg, std::vector<std::string>{"#46"});
  EXPECT_EQ(files_under(out), (std::vector<std::string>{"Rider_46/IMG_0001.jpg", "Rider_46/IMG_0006.jpg"}));
  // The RAW-only photo carries 93: it was not asked for, so its lack of a JPEG is not told.
  EXPECT_EQ(report.errors, std::vector<std::string>{});
}

TEST_F(Export, TheFolderPrefixSettingNamesTheFolders) {
  // The stored prefix replaces Rider_ in every folder name.
  ASSERT_TRUE(lib->save_settings(nlohmann::json{{"folder_prefix", "Pilota-"}}));
  run(ExportKind::Raw, std::vector<std::string>{"93"});
  EXPECT_EQ(files_under(out), std::vector<std::string>{"Pilota-93/IMG_0003.nef"});
}

// A prefix stored before saving cleaned it as it does now is cleaned when the export reads it.
TEST_F(Export, AStoredPrefixIsCleanedBeforeItNamesFolders) {
  struct Case {
    std::string stored;
    std::string folder;
  };
  const Case cases[] = {
      {std::string("\0x", 2), "x93"},          // a NUL first made every write fail
      {std::string("x\x01y\0", 4), "xy93"},    // C0 controls
      {"../up", "up93"},                       // no folder outside the destination
      {"a\x7f\u0085b", "ab93"},                // DEL and a C1 control
      {std::string("\x01\0", 2), "Rider_93"},  // nothing left
  };
  // Each case exports into a folder of its own under root, so the listing holds only that case's
  // file.
  const auto root = out;
  for (const auto& c : cases) {
    // Written straight into the table, the value does not pass through save_settings, so the
    // export itself must clean it.
    ASSERT_TRUE(
        lib->conn().execute("INSERT INTO settings (key, value) VALUES ('folder_prefix', ?1) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                            c.stored));
    out = root / c.folder;
    run(ExportKind::Raw, std::vector<std::string>{"93"});
    EXPECT_EQ(files_under(out), std::vector<std::string>{c.folder + "/IMG_0003.nef"});
  }
}

TEST_F(Export, ARenderedJpegIsTheLookOfTheUprightSourceWithoutMetadata) {
  // Only photo 93 is exported: the NEF with the warm look.
  run(ExportKind::Looks, std::vector<std::string>{"93"});
  const auto id = id_of("IMG_0003.NEF");
  auto source = lib->source_image(id);
  ASSERT_TRUE(source);
  // Equal bytes mean the export encodes the source image with the photo's look at quality 75 and
  // adds nothing, which the absent Exif marker and the unchanged size confirm.
  auto expected = image::encode_jpeg(edit::apply(*source, "warm"), 75);
  ASSERT_TRUE(expected);
  const auto written = slurp(out / "Rider_93/IMG_0003.jpg");
  EXPECT_EQ(written, std::string(expected->begin(), expected->end()));
  EXPECT_EQ(written.find("Exif"), std::string::npos);
  auto decoded = image::decode(std::span(expected->data(), expected->size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, source->width);
  EXPECT_EQ(decoded->height, source->height);
}

// A flat photo comes out of every look the same at full size as in its thumbnail: the look's
// measures do not depend on the size they are taken at.
TEST_F(Export, AFlatGreyCameraPhotoRendersEachLookLikeItsThumbnail) {
  const auto event_id = make_event(false);
  const auto grey_shoot = dir / "grey";
  fs::create_directories(grey_shoot);
  fixtures::JpegSpec spec;
  // 6000 × 4000 pixels of grey 118, far more than the thumbnail holds, so any look measure that
  // depended on the pixel count would show here.
  spec.upright = image::Image{6000, 4000, 3, std::vector<std::uint8_t>(6000 * 4000 * 3, 118)};
  ASSERT_TRUE(fixtures::write_jpeg(grey_shoot / "GREY.jpg", spec));
  const std::vector<std::string> paths{grey_shoot.string()};
  ASSERT_TRUE(lib->import_paths_with_progress(event_id, paths, [](std::size_t, std::size_t) {}));
  auto id = lib->asset_id_for_path(event_id, (grey_shoot / "GREY.jpg").string());
  ASSERT_TRUE(id && *id);
  for (const std::string look : {"auto", "vivid", "sport", "warm", "cool", "bw"}) {
    // The look is set straight in the assets table on each pass.
    ASSERT_TRUE(lib->conn().execute("UPDATE assets SET edit_preset = ?1 WHERE id = ?2", look, **id));
    // Each look exports into its own folder, so every run copies exactly one file.
    const auto into = dir / ("grey-" + look);
    auto report = lib->export_event(event_id, into, std::nullopt, ExportKind::Looks, [](auto, auto) {});
    ASSERT_TRUE(report && report->copied == 1) << look;
    auto full = image::decode_file(into / "Unknown/GREY.jpg");
    auto thumb_path = lib->try_look_thumbnail(**id, look);
    ASSERT_TRUE(full && thumb_path) << look;
    auto thumb = image::decode_file(*thumb_path);
    ASSERT_TRUE(thumb) << look;
    // Only the centre pixel is compared, within the tolerance of 1 passed to near.
    const auto a = fixtures::sample(*full, 0.5, 0.5);
    const auto b = fixtures::sample(*thumb, 0.5, 0.5);
    EXPECT_TRUE(fixtures::near(a, b, 1)) << look << " " << int(a.r) << "," << int(a.g) << "," << int(a.b) << " vs "
                                         << int(b.r) << "," << int(b.g) << "," << int(b.b);
  }
}

TEST_F(Export, FailuresAreReportedAndLeaveNoFileUnderAFinalName) {
  // The destination is a plain file: every folder fails with the system's text alone.
  spit(out, "not a folder");
  auto report = run(ExportKind::Raw);
  EXPECT_EQ(report.copied, 0u);
  // Raw plans three writes (the pair into 7 and 46, the NEF into 93) and three JPEG-only photos
  // lack a RAW; their lines come first, so index 3 is the first write failure.
  ASSERT_EQ(report.errors.size(), 6u);
  EXPECT_EQ(report.errors[3], "Not a directory");

  // A source removed after planning names the source.
  fs::remove(out);
  // A single asset numbered 5 whose source path does not exist.
  const ExportAsset gone{"a", (dir / "gone.jpg").string(), "gone.jpg", {"5"}, std::nullopt};
  auto plan = export_::plan_export(std::span(&gone, 1), out, export_::Selection(std::nullopt, false), "Rider_", {});
  auto failures = export_::perform_export(plan.ops, *lib, {}, [](auto, auto) {});
  EXPECT_EQ(texts(failures), std::vector<std::string>{(dir / "gone.jpg").string() + ": No such file or directory"});
  // The text is the source path followed by strerror's words, and of_source keeps the error code.
  ASSERT_TRUE(failures[0].of_source);
  EXPECT_EQ(failures[0].of_source->io_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files_under(out), std::vector<std::string>{});
  // Nor a folder made for it.
  EXPECT_FALSE(fs::exists(out / "Rider_5"));

  // A name longer than the file system takes.
  const ExportAsset long_name{"a", (shoot / "IMG_0002.jpg").string(), std::string(300, 'x') + ".jpg", {"5"}, {}};
  // 300 x's plus .jpg; the failure leaves neither a file nor the Rider_5 folder.
  plan = export_::plan_export(std::span(&long_name, 1), out, export_::Selection(std::nullopt, false), "Rider_", {});
  failures = export_::perform_export(plan.ops, *lib, {}, [](auto, auto) {});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].text.ends_with(": File name too long")) << failures[0].text;
  EXPECT_EQ(files_under(out), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(out / "Rider_5"));
}

TEST_F(Export, AFileMadeBetweenPlanningAndWritingIsKept) {
  const ExportAsset asset{"a", (shoot / "IMG_0002.jpg").string(), "IMG_0002.jpg", {"5"}, std::nullopt};
  auto plan = export_::plan_export(std::span(&asset, 1), out, export_::Selection(std::nullopt, false), "Rider_", {});
  ASSERT_EQ(plan.ops.size(), 1u);
  // The planned destination is filled after planning; perform_export refuses it and leaves its
  // contents.
  spit(plan.ops[0].destination, "made meanwhile");
  auto failures = export_::perform_export(plan.ops, *lib, {}, [](auto, auto) {});
  EXPECT_EQ(texts(failures),
            std::vector<std::string>{plan.ops[0].destination.string() + ": esiste già, non sovrascritto"});
  EXPECT_EQ(slurp(plan.ops[0].destination), "made meanwhile");
}

TEST_F(Export, AWriteCutByTheFileSizeLimitLeavesNoFile) {
  const ExportAsset asset{"a", (shoot / "IMG_0001.jpg").string(), "IMG_0001.jpg", {"5"}, std::nullopt};
  auto plan = export_::plan_export(std::span(&asset, 1), out, export_::Selection(std::nullopt, false), "Rider_", {});
  ASSERT_EQ(plan.ops.size(), 1u);
  // In a child: the limit and the ignored signal stay out of the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
    // ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The 1000-byte cap on file size stops the copy partway.
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto failures = export_::perform_export(plan.ops, *lib, {}, [](auto, auto) {});
    // The result goes back as the exit code; _exit skips the exit handlers the child inherited
    // from the test program.
    const bool cut = texts(failures) == std::vector<std::string>{asset.source + ": File too large"};
    ::_exit(cut ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // No partial file from the cut write remains in the destination.
  EXPECT_EQ(files_under(out), std::vector<std::string>{});
}

// An export whose second render thread the system refuses ends the one it started and says so:
// left waiting for a stop that never comes, it would hold the export for ever.
TEST_F(Export, ARefusedRenderThreadEndsTheExportWithTheSystemsWords) {
  if (!testsupport::can_act_as_other_users()) GTEST_SKIP() << testsupport::other_users_unavailable;
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single core renders on one thread";
  // More looks than render threads, so the first thread waits for the writes to catch up.
  std::vector<std::string> all;
  // With the NEF's warm look, five photos need rendering.
  for (const auto* file : {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0004.jpg", "IMG_0006.jpg"}) all.push_back(id_of(file));
  ASSERT_TRUE(lib->set_effect(event, all, "warm"));
  // The child and one thread.
  const int code = testsupport::exit_code_with_tasks(2, [&] {
    // The export runs on a library opened inside the limited process.
    auto opened = library::Library::open(lib->db_path());
    if (!opened) return 3;
    try {
      (void)opened->export_event(event, out, std::nullopt, ExportKind::Looks, [](auto, auto) {});
    } catch (const std::system_error& e) {
      // A thread the system refuses reaches std::thread's caller as std::system_error with
      // resource_unavailable_try_again, the code for EAGAIN.
      return e.code() == std::errc::resource_unavailable_try_again ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0) << "1: no thread was refused; 2: another failure; 3: no library; -1: the export never ended";
}

TEST(ExportPlan, NumbersAreMatchedByTheirGroupingKey) {
  const fs::path out = "/nowhere/out";
  // d has the same file name as a and also carries 046, so its copy in Rider_046 becomes "a
  // (2).jpg".
  const std::vector<ExportAsset> assets{
      {"a", "/s/a.jpg", "a.jpg", {"046"}, std::nullopt},
      {"b", "/s/b.jpg", "b.jpg", {"46A"}, std::nullopt},
      {"c", "/s/c.jpg", "c.jpg", {}, std::nullopt},
      {"d", "/s/d.jpg", "a.jpg", {"046", "7"}, std::nullopt},
  };
  struct Case {
    std::optional<std::vector<std::string>> numbers;
    bool collapse;
    std::vector<std::string> destinations;
  };
  // 46 finds 046 only with collapse on; 46a and 46-A both find 46A, so case and dashes are not
  // part of the key; with no numbers every asset is planned in order, each of its numbers in turn,
  // unnumbered ones under Unknown.
  const Case cases[] = {
      {std::vector<std::string>{"46"}, true, {"Rider_046/a.jpg", "Rider_046/a (2).jpg"}},
      {std::vector<std::string>{"46"}, false, {}},
      {std::vector<std::string>{"46a"}, false, {"Rider_46A/b.jpg"}},
      {std::vector<std::string>{"46-A", "7"}, false, {"Rider_46A/b.jpg", "Rider_7/a.jpg"}},
      {std::nullopt,
       false,
       {"Rider_046/a.jpg", "Rider_46A/b.jpg", "Unknown/c.jpg", "Rider_046/a (2).jpg", "Rider_7/a.jpg"}},
  };
  for (const auto& c : cases) {
    auto plan = export_::plan_export(assets, out, export_::Selection(c.numbers, c.collapse), "Rider_", {});
    std::vector<std::string> destinations;
    // Paths relative to out, for comparison.
    for (const auto& op : plan.ops) destinations.push_back(fs::relative(op.destination, out).string());
    EXPECT_EQ(destinations, c.destinations);
  }
}

TEST(ExportFileName, DisplayNamesAndStemsBecomeSafeNames) {
  struct Case {
    std::optional<std::string> display_name;
    std::string file_name;
    std::string extension;
    bool rendered;
    std::string expected;
  };
  const Case cases[] = {
      {"Mario/Rossi", "IMG_1.JPG", ".jpg", false, "Mario-Rossi.jpg"},
      {"a\\b:c*d?e\"f<g>h|i", "x.jpg", ".jpg", false, "a-b-c-d-e-f-g-h-i.jpg"},
      {"Giro\td'Italia\x07", "x.jpg", ".jpg", false, "Girod'Italia.jpg"},
      {"\x01\x02", "IMG_2.NEF", ".nef", false, "IMG_2.nef"},
      {std::string("A\0B", 3), "x.jpg", ".jpg", false, "AB.jpg"},
      {std::string("\0", 1), std::string("IMG\0_5.jpg", 10), ".jpg", false, "IMG_5.jpg"},
      {".", "IMG_3.jpg", ".jpg", false, "IMG_3.jpg"},
      {"..", "IMG_3.jpg", ".jpg", false, "IMG_3.jpg"},
      {std::nullopt, "IMG_4.CR2", ".cr2", true, "IMG_4.jpg"},
      {std::nullopt, "a.b.jpg", ".jpg", false, "a.b.jpg"},
      {std::nullopt, ".jpg", ".jpg", false, ".jpg.jpg"},
      {std::nullopt, "\x01.jpg", ".jpg", false, "foto.jpg"},
      {std::nullopt,
       "\xff"
       "x.jpg",
       ".jpg", false, "\xEF\xBF\xBDx.jpg"},
      {std::nullopt, "noext", "", false, "noext"},
  };
  // Without a display name the stem is kept, inner dots and all; ".jpg" is wholly stem and gains a
  // second extension; a stem with nothing left becomes foto; an invalid byte becomes U+FFFD; a
  // rendered file takes .jpg.
  for (const auto& c : cases) {
    EXPECT_EQ(export_::file_name_for(c.display_name, c.file_name, c.extension, c.rendered), c.expected)
        << c.display_name.value_or("(none)") << " " << c.file_name;
  }
}

TEST(ExportSamePhoto, ComparesSizeAndTheFirstMebibyte) {
  testsupport::TempDir dir;
  // 3 << 20 is 3 MiB, and index 2 << 20 lies 2 MiB in, beyond the first MiB that is compared.
  std::string big(3 << 20, 'a');
  spit(dir / "a", big);
  big[(2 << 20)] = 'b';  // past the first MiB: still the same photo
  spit(dir / "b", big);
  spit(dir / "c", big.substr(1));
  big[10] = 'z';
  spit(dir / "d", big);
  // Same size and same first MiB count as the same photo; a file one byte shorter, a change at
  // byte 10, a missing file or a directory do not.
  EXPECT_TRUE(export_::same_photo(dir / "a", dir / "b"));
  EXPECT_FALSE(export_::same_photo(dir / "a", dir / "c"));
  EXPECT_FALSE(export_::same_photo(dir / "a", dir / "d"));
  EXPECT_FALSE(export_::same_photo(dir / "a", dir / "missing"));
  EXPECT_FALSE(export_::same_photo(dir / "a", dir.path()));
}

}  // namespace
