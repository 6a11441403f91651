// Keyword sidecars: the packet byte for byte, every written sidecar checked by xmllint, keyword
// order and cleaning, which sidecars are created, refreshed, left alone or refused.

#include "xmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library.h"
#include "support/event_library.h"
#include "support/folder_files.h"
#include "support/library_rows.h"

namespace {

namespace fs = std::filesystem;
using testsupport::insert_asset;
using testsupport::insert_file;
using testsupport::insert_number;
using testsupport::slurp;
using testsupport::spit;

// Runs xmllint through the shell with the path in single quotes and its messages discarded; an
// exit status of 0 means the file parsed.
bool xmllint_accepts(const fs::path& path) {
  const std::string command = "xmllint --noout '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The expected nine-line packet, with the given rdf:li items inside the keyword bag; written
// sidecars are compared to it byte for byte.
std::string packet(const std::string& items) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"Vireta\">\n"
         "<dc:subject><rdf:Bag>" +
         items +
         "</rdf:Bag></dc:subject>\n"
         "</rdf:Description>\n"
         "</rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>\n";
}

// &, <, > and the double quote are escaped while the apostrophe stays; even an empty packet holds
// the 24-byte kMarker.
TEST(XmpPacket, NineLinesWithTheMarkerAndEscapedKeywords) {
  EXPECT_EQ(xmp::sidecar_xml({}), packet(""));
  EXPECT_EQ(xmp::sidecar_xml({"46", "A & B <C> \"D\" l'E"}),
            packet("<rdf:li>46</rdf:li><rdf:li>A &amp; B &lt;C&gt; &quot;D&quot; l'E</rdf:li>"));
  EXPECT_NE(xmp::sidecar_xml({}).find(xmp::kMarker), std::string::npos);
  EXPECT_EQ(xmp::kMarker.size(), 24u);
}

// Only the last extension is replaced. A name without one, a name starting with a dot, and a name
// inside a dotted folder all get .xmp appended.
TEST(XmpPacket, SidecarPathReplacesTheLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/IMG_1.CR2", "/a/IMG_1.xmp"}, {"/a/a.b.jpg", "/a/a.b.xmp"}, {"/a/noext", "/a/noext.xmp"},
      {"/a/.hidden", "/a/.hidden.xmp"}, {"/a.d/x", "/a.d/x.xmp"},
  };
  for (const auto& [original, sidecar] : cases) EXPECT_EQ(xmp::sidecar_path(original), sidecar) << original;
}

// Tab, CR and LF stay, while the control byte and the two three-byte sequences XML refuses are
// dropped. A valid two-byte character stays, and a stray byte becomes the three-byte sequence in
// the expected text.
TEST(XmpPacket, CleaningDropsWhatXmlRefusesAndKeepsTabs) {
  EXPECT_EQ(xmp::xml_clean("A\tB\x07"
                           "C\xEF\xBF\xBF"
                           "D\xEF\xBF\xBE\r\n"),
            "A\tBCD\r\n");
  EXPECT_EQ(xmp::xml_clean("\xC3\xA8 \xFF"), "\xC3\xA8 \xEF\xBF\xBD");
}

class Sidecars : public testsupport::EventLibraryTest {
 protected:
  // The base SetUp runs under ASSERT_NO_FATAL_FAILURE, so a failed event library setup stops this
  // one too; shoot is the folder that holds the photos' files.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EventLibraryTest::SetUp());
    shoot = dir / "shoot";
    fs::create_directories(shoot);
  }

  // A photo with files (created as small plain files) and confirmed numbers.
  void photo(const std::string& id, const std::vector<fs::path>& files, const std::vector<std::string>& numbers) {
    // Each file's content names its path, so a test can later tell that the original was not
    // overwritten; the numbers are stored as confirmed for the fixture's event.
    insert_asset(*lib, event, id);
    for (const auto& file : files) {
      spit(file, "original " + file.string());
      insert_file(*lib, id, file.string());
    }
    for (const auto& number : numbers) insert_number(*lib, event, id, number, "confirmed");
  }

  void rider(const std::string& key, const std::string& name, std::optional<std::string> team,
             std::optional<std::string> rider_class) {
    // grouping_key is the number text whose keywords this rider's name, team and class follow, as
    // the first test shows.
    auto added = lib->conn().execute(
        "INSERT INTO riders (event_id, grouping_key, name, team, class) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        event, key, name, team, rider_class);
    ASSERT_TRUE(added) << added.error().display();
  }

  // Clears progress, then writes the event's sidecars while recording each (done, total) callback.
  // An error fails the test and yields an empty report, so the checks after it still run.
  library::XmpReport run() {
    progress.clear();
    auto report = lib->write_xmp_event(event, [this](std::uint64_t d, std::uint64_t t) { progress.push_back({d, t}); });
    EXPECT_TRUE(report) << report.error().display();
    return report ? *report : library::XmpReport{};
  }

  fs::path shoot;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Keywords per sidecar are the numbers in text order, each followed by its rider's cleaned name,
// team and class, skipping empty values and any keyword already present. A pair in one folder
// shares IMG_1.xmp, while a pair split over two folders gets one sidecar in each. So three
// sidecars are written, and progress counts sidecars, 0 to 3, not photos.
TEST_F(Sidecars, KeywordsFollowNumbersThenRiderDetailsWithoutRepeats) {
  rider("7", "Mario Rossi", "Team A", "Open");
  rider("10", "Luca", "Team A", std::nullopt);
  rider("46", "", "X & <Y>", "l'Elite \"B\"");
  rider("93",
        "A\tB\x07"
        "C\xEF\xBF\xBF",
        "Team A", std::string("Ze\0d", 4));
  photo("p1", {shoot / "IMG_1.CR2", shoot / "IMG_1.jpg"}, {"7", "10", "46"});
  photo("p2", {shoot / "raw/IMG_2.NEF", shoot / "jpg/IMG_2.jpg"}, {"93"});
  auto report = run();
  EXPECT_EQ(report.written, 3u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  // 10 comes before 7 (text order); Team A once; an empty name adds nothing.
  EXPECT_EQ(slurp(shoot / "IMG_1.xmp"),
            packet("<rdf:li>10</rdf:li><rdf:li>Luca</rdf:li><rdf:li>Team A</rdf:li><rdf:li>46</rdf:li>"
                   "<rdf:li>X &amp; &lt;Y&gt;</rdf:li><rdf:li>l'Elite &quot;B&quot;</rdf:li><rdf:li>7</rdf:li>"
                   "<rdf:li>Mario Rossi</rdf:li><rdf:li>Open</rdf:li>"));
  const std::string second =
      packet("<rdf:li>93</rdf:li><rdf:li>A\tBC</rdf:li><rdf:li>Team A</rdf:li><rdf:li>Zed</rdf:li>");
  EXPECT_EQ(slurp(shoot / "raw/IMG_2.xmp"), second);
  EXPECT_EQ(slurp(shoot / "jpg/IMG_2.xmp"), second);
  // Each written sidecar must also parse with xmllint.
  for (const auto& sidecar : {shoot / "IMG_1.xmp", shoot / "raw/IMG_2.xmp", shoot / "jpg/IMG_2.xmp"}) {
    EXPECT_TRUE(xmllint_accepts(sidecar)) << sidecar;
  }
  // Only sidecars were added beside the originals.
  EXPECT_EQ(slurp(shoot / "IMG_1.CR2"), "original " + (shoot / "IMG_1.CR2").string());
}

// Only our own sidecar is refreshed. A foreign packet, and a file holding the CreatorTool
// attribute behind invalid bytes, are both skipped and keep their bytes. A photo without numbers
// leaves its existing sidecar alone and is not counted as skipped. A hidden photo and a photo
// whose file is missing get none.
TEST_F(Sidecars, OursIsRefreshedOthersAreLeftAlone) {
  photo("ours", {shoot / "a.jpg"}, {"7"});
  photo("foreign", {shoot / "b.jpg"}, {"8"});
  photo("binary", {shoot / "c.jpg"}, {"9"});
  photo("unnumbered", {shoot / "d.jpg"}, {});
  photo("hidden", {shoot / "e.jpg"}, {"5"});
  photo("missing", {}, {"6"});
  insert_file(*lib, "missing", (shoot / "gone.jpg").string());
  ASSERT_TRUE(lib->conn().execute("UPDATE assets SET hidden = 1 WHERE id = 'hidden'"));
  rider("7", "Mario", std::nullopt, std::nullopt);
  const std::string foreign = "<x:xmpmeta>made elsewhere</x:xmpmeta>\n";
  const std::string binary = "\xFF\xFE xmp:CreatorTool=\"Vireta\"";
  spit(shoot / "b.xmp", foreign);
  spit(shoot / "c.xmp", binary);
  spit(shoot / "d.xmp", "keep me");

  auto first = run();
  EXPECT_EQ(first.written, 1u);
  EXPECT_EQ(first.skipped, 2u);
  EXPECT_EQ(slurp(shoot / "a.xmp"), packet("<rdf:li>7</rdf:li><rdf:li>Mario</rdf:li>"));

  // The rider is gone: our sidecar is rewritten without the name, the others keep their bytes.
  ASSERT_TRUE(lib->conn().execute("DELETE FROM riders"));
  auto second = run();
  EXPECT_EQ(second.written, 1u);
  EXPECT_EQ(second.skipped, 2u);
  EXPECT_EQ(slurp(shoot / "a.xmp"), packet("<rdf:li>7</rdf:li>"));
  EXPECT_EQ(slurp(shoot / "b.xmp"), foreign);
  EXPECT_EQ(slurp(shoot / "c.xmp"), binary);
  EXPECT_EQ(slurp(shoot / "d.xmp"), "keep me");
  EXPECT_FALSE(fs::exists(shoot / "e.xmp"));
  EXPECT_FALSE(fs::exists(shoot / "gone.xmp"));
  // Only the sidecars and the originals: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(shoot), fs::directory_iterator()), 9);
}

// A card taken out before the sidecars are written, or while they are: its photos are named, one
// line each at the end of the errors, and nothing is written where their folder was.
TEST_F(Sidecars, PhotosWhoseFilesAreGoneAreNamedAndGetNone) {
  // card 2 is moved away either before the run or from the first progress callback, while done is
  // still 0, and both ways must report the same.
  photo("there", {shoot / "card 1" / "IMG_1.jpg"}, {"7"});
  photo("pair", {shoot / "card 2" / "IMG_2.NEF", shoot / "card 2" / "IMG_2.jpg"}, {"8"});
  photo("single", {shoot / "card 2" / "IMG_3.jpg"}, {"9"});
  const auto take_out = [&] { fs::rename(shoot / "card 2", shoot / "taken out"); };
  for (const bool while_writing : {false, true}) {
    // Removing card 1's sidecar makes each pass write it anew, so written stays 1.
    fs::remove(shoot / "card 1" / "IMG_1.xmp");
    if (!while_writing) take_out();
    auto report = lib->write_xmp_event(event, [&](std::uint64_t done, std::uint64_t) {
      if (while_writing && done == 0) take_out();
    });
    // card 2 is put back before the checks, so the existence checks show nothing was written at
    // its old path during the run.
    fs::rename(shoot / "taken out", shoot / "card 2");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->written, 1u) << while_writing;
    // unreachable counts photos, so the NEF and jpg pair and the single photo make 2, each named
    // once by its first file.
    EXPECT_EQ(report->unreachable, 2u) << while_writing;
    EXPECT_EQ(report->errors, (std::vector<std::string>{
                                  (shoot / "card 2" / "IMG_2.NEF").string() + ": file non raggiungibile",
                                  (shoot / "card 2" / "IMG_3.jpg").string() + ": file non raggiungibile",
                              }))
        << while_writing;
    EXPECT_TRUE(fs::exists(shoot / "card 1" / "IMG_1.xmp"));
    EXPECT_FALSE(fs::exists(shoot / "card 2" / "IMG_2.xmp"));
    EXPECT_FALSE(fs::exists(shoot / "card 2" / "IMG_3.xmp"));
  }
}

// A pair split over two cards, one of them out: the half that is there gets its sidecar, the other
// is named. A pair in one folder shares one sidecar, which the half there still writes.
TEST_F(Sidecars, AHalfOfAPairIsNamedWhenItsSidecarCannotBeWritten) {
  // The split pair has one file on each card; the other pair has both files on card A.
  const fs::path card_a = shoot / "card A", card_b = shoot / "card B";
  photo("split", {card_a / "IMG_5.NEF", card_b / "IMG_5.jpg"}, {"5"});
  photo("together", {card_a / "IMG_6.NEF", card_a / "IMG_6.jpg"}, {"6"});
  const auto gone_line = [](const fs::path& file) { return file.string() + ": file non raggiungibile"; };
  struct Case {
    fs::path gone;  // a card or one file
    std::vector<fs::path> sidecars;
    std::vector<std::string> errors;
    std::uint64_t unreachable;
  };
  // Three cases: card B out, card A out, or only the jpg of the pair on card A gone. In the last
  // case the NEF beside it still writes the shared IMG_6.xmp, so nothing is unreachable.
  const Case cases[] = {
      {card_b, {card_a / "IMG_5.xmp", card_a / "IMG_6.xmp"}, {gone_line(card_b / "IMG_5.jpg")}, 1},
      {card_a, {card_b / "IMG_5.xmp"}, {gone_line(card_a / "IMG_5.NEF"), gone_line(card_a / "IMG_6.NEF")}, 2},
      {card_a / "IMG_6.jpg", {card_a / "IMG_5.xmp", card_a / "IMG_6.xmp", card_b / "IMG_5.xmp"}, {}, 0},
  };
  for (const auto& c : cases) {
    // Removes every sidecar left by the previous case, so written counts only this run.
    for (const auto& card : {card_a, card_b})
      for (const auto* name : {"IMG_5.xmp", "IMG_6.xmp"}) fs::remove(card / name);
    // The missing card or file is parked outside shoot during the run and put back after it.
    const fs::path away = dir / "taken out";
    fs::rename(c.gone, away);
    auto report = run();
    fs::rename(away, c.gone);
    EXPECT_EQ(report.written, c.sidecars.size()) << c.gone;
    EXPECT_EQ(report.errors, c.errors) << c.gone;
    EXPECT_EQ(report.unreachable, c.unreachable) << c.gone;
    for (const auto& sidecar : c.sidecars) EXPECT_TRUE(fs::exists(sidecar)) << sidecar;
  }
}

// A folder and a symlink at the sidecar paths are both reported as not plain files. The link is
// not followed, so its target keeps its bytes even though it carries the CreatorTool text.
TEST_F(Sidecars, AFolderOrALinkAtThePathIsNotFollowed) {
  photo("folder", {shoot / "a.jpg"}, {"7"});
  photo("link", {shoot / "b.jpg"}, {"8"});
  fs::create_directory(shoot / "a.xmp");
  spit(shoot / "target.txt", "xmp:CreatorTool=\"Vireta\"");
  fs::create_symlink(shoot / "target.txt", shoot / "b.xmp");
  auto report = run();
  EXPECT_EQ(report.written, 0u);
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               (shoot / "a.jpg").string() + ": not a plain file: " + (shoot / "a.xmp").string(),
                               (shoot / "b.jpg").string() + ": not a plain file: " + (shoot / "b.xmp").string(),
                           }));
  EXPECT_EQ(slurp(shoot / "target.txt"), "xmp:CreatorTool=\"Vireta\"");
}

// A FIFO at the sidecar path is reported as not a plain file. Opening a FIFO with no other end
// blocks, so the test would hang if the writer opened it.
TEST_F(Sidecars, AFifoSidecarIsLeftAloneWithoutWaiting) {
  photo("fifo", {shoot / "a.jpg"}, {"7"});
  ASSERT_EQ(::mkfifo((shoot / "a.xmp").c_str(), 0600), 0);
  auto report = run();
  EXPECT_EQ(report.errors,
            std::vector<std::string>{(shoot / "a.jpg").string() + ": not a plain file: " + (shoot / "a.xmp").string()});
}

// With no photos, progress still gets one callback: 0 of 0.
TEST_F(Sidecars, NoPhotoGivesAnEmptyReportAndOneProgressStep) {
  auto report = run();
  EXPECT_EQ(report.written, 0u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

// An unknown event id fails as EventNotFound before anything is written.
TEST_F(Sidecars, AnUnknownEventEndsBeforeAnyWrite) {
  auto report = lib->write_xmp_event("no-such-event", [](auto, auto) {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), error::Kind::EventNotFound);
}

}  // namespace
