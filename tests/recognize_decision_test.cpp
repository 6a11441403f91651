/*
 * Pins down how recognize::classify turns per-word OCR observations into a Decision, and how
 * from_cloud_numbers does the same for lists of numbers supplied by an engine. Obs describes one
 * word with in-frame defaults, and make() converts it to an Observation. The local classify
 * wrapper converts a whole list and runs it with an empty entry list and no leading-zero collapse.
 * The tables then compare status, confirmed links and review links against AutoLink values built
 * by ocr. The cases cover scoring, the caps on doubtful reads, clustering by text and by box
 * overlap, and the order of the output.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "recognize.h"

namespace {

using library::AutoLink;
using recognize::Box;
using recognize::Decision;
using recognize::Discipline;
using recognize::EventRules;
using recognize::Observation;

// Builds rules with no entry-list keys and leading-zero collapse off; the cases that need either
// build EventRules directly.
EventRules rules_of(Discipline d) { return EventRules{{}, d, false}; }

// A word well inside the frame unless told otherwise.
struct Obs {
  std::string text;
  // The defaults describe a confident, bright, corroborated word well inside the frame, so each
  // row states only the fields it varies. Brace initialisation fills the fields in declaration
  // order, so {"12", 85, true, false} sets text, confidence, bright and corroborated.
  float confidence = 85;
  bool bright = true;
  bool corroborated = true;
  bool near_edge = false;
  Box box{100, 100, 50, 30};
  bool edge_crowd = false;

  // Observation takes its fields in a different order from Obs, with box second and corroborated
  // last, and this is where the one is mapped onto the other.
  Observation make() const { return Observation{text, box, confidence, bright, near_edge, edge_crowd, corroborated}; }
};

// Converts each Obs and classifies the list under fixed engine text; the discipline defaults to
// Kart, whose limit is four digits.
Decision classify(const std::vector<Obs>& list, Discipline d = Discipline::Kart) {
  std::vector<Observation> obs;
  for (const auto& o : list) obs.push_back(o.make());
  return recognize::classify(obs, "tesseract 5.3.0", rules_of(d));
}

// Builds the expected link with display text and grouping key both equal to n, which is what these
// rows expect when no collapse applies. In the rows, reads whose score was capped expect
// competitive false.
AutoLink ocr(std::string n, std::int64_t score, bool competitive) { return AutoLink{n, n, score, competitive}; }

// One decision case: the input words, the discipline, and the expected status with the confirmed
// and review links in exact order.
struct Row {
  const char* name;
  std::vector<Obs> observations;
  Discipline discipline;
  std::string status;
  std::vector<AutoLink> confirmed;
  std::vector<AutoLink> review;
};

// The three boxes are 250 units apart and never intersect, so words in them count as side by side.
// overlapping_box shifts left_box by 10 and 5, which puts it well over the overlap threshold.
const Box left_box{100, 100, 50, 30};
const Box right_box{400, 100, 50, 30};
const Box far_box{700, 100, 50, 30};
const Box overlapping_box{110, 105, 50, 30};  // i = 40 x 25 = 1000, u = 2000: 0.5

TEST(Classify, DecisionTable) {
  // Firm reads in separate boxes are all confirmed, ordered by score and then by text: 12 and 7 at
  // 90 come before 33 at 75, because "12" sorts before "7". Overlapping firm reads go to review,
  // and so does a firm read beside an uncapped review read. A capped read beside a firm one is
  // dropped. Equal texts merge into one cluster that keeps the higher score.
  const Row rows[] = {
      {"nothing", {}, Discipline::Kart, "UNKNOWN", {}, {}},
      {"strong plate-like word", {{"12", 85}}, Discipline::Kart, "CONFIRMED", {ocr("12", 90, true)}, {}},
      {"not corroborated is capped",
       {{"12", 85, true, false}},
       Discipline::Kart,
       "REVIEW_REQUIRED",
       {},
       {ocr("12", 55, false)}},
      {"dark but corroborated", {{"12", 85, false}}, Discipline::Kart, "CONFIRMED", {ocr("12", 75, true)}, {}},
      {"dark at 70 is clean review",
       {{"12", 70, false}},
       Discipline::Kart,
       "REVIEW_REQUIRED",
       {},
       {ocr("12", 65, true)}},
      {"weak near edge is dropped", {{"12", 30, false, true, true}}, Discipline::Kart, "UNKNOWN", {}, {}},
      {"confidence 40 near edge bright: 53 capped to 53",
       {{"12", 40, true, true, true}},
       Discipline::Kart,
       "REVIEW_REQUIRED",
       {},
       {ocr("12", 53, false)}},
      {"single digit strong at 90", {{"7", 90}}, Discipline::Kart, "CONFIRMED", {ocr("7", 90, true)}, {}},
      {"single digit strong at 70", {{"7", 70}}, Discipline::Kart, "REVIEW_REQUIRED", {}, {ocr("7", 55, false)}},
      {"single digit strong at 79.9", {{"7", 79.9f}}, Discipline::Kart, "REVIEW_REQUIRED", {}, {ocr("7", 55, false)}},
      {"I23 looks misread", {{"I23", 90}}, Discipline::Kart, "REVIEW_REQUIRED", {}, {ocr("I23", 55, false)}},
      {"O7 looks misread", {{"O7", 90}}, Discipline::Kart, "REVIEW_REQUIRED", {}, {ocr("O7", 55, false)}},
      {"45I looks misread", {{"45I", 90}}, Discipline::Kart, "REVIEW_REQUIRED", {}, {ocr("45I", 55, false)}},
      {"A45 is a fine number", {{"A45", 90}}, Discipline::Kart, "CONFIRMED", {ocr("A45", 90, true)}, {}},
      {"moto 125 on dark is a marking",
       {{"125", 90, false}},
       Discipline::Moto,
       "REVIEW_REQUIRED",
       {},
       {ocr("125", 55, false)}},
      {"moto 125 on bright is a number",
       {{"125", 90, true}},
       Discipline::Moto,
       "CONFIRMED",
       {ocr("125", 90, true)},
       {}},
      {"kart 125 on dark is a number", {{"125", 90, false}}, Discipline::Kart, "CONFIRMED", {ocr("125", 75, true)}, {}},
      {"edge crowd is ignored", {{"12", 90, true, true, true, left_box, true}}, Discipline::Kart, "UNKNOWN", {}, {}},
      {"refused by the rules", {{"2024", 90}}, Discipline::Kart, "UNKNOWN", {}, {}},
      {"two firm side by side, score then text",
       {{"7", 90, true, true, false, right_box},
        {"33", 85, false, true, false, far_box},
        {"12", 90, true, true, false, left_box}},
       Discipline::Kart,
       "CONFIRMED",
       {ocr("12", 90, true), ocr("7", 90, true), ocr("33", 75, true)},
       {}},
      {"two firm overlapping go to review",
       {{"12", 90, true, true, false, left_box}, {"13", 90, true, true, false, overlapping_box}},
       Discipline::Kart,
       "REVIEW_REQUIRED",
       {},
       {ocr("12", 90, true), ocr("13", 90, true)}},
      {"firm next to a clean 65 sends both to review",
       {{"65", 70, false, true, false, right_box}, {"12", 90, true, true, false, left_box}},
       Discipline::Kart,
       "REVIEW_REQUIRED",
       {},
       {ocr("12", 90, true), ocr("65", 65, true)}},
      {"firm next to a capped 55 is confirmed alone",
       {{"55", 90, true, false, false, right_box}, {"12", 90, true, true, false, left_box}},
       Discipline::Kart,
       "CONFIRMED",
       {ocr("12", 90, true)},
       {}},
      {"word at 65 and plate at 90 form one cluster",
       {{"12", 70, false, true, false, left_box}, {"12", 90, true, true, false, right_box}},
       Discipline::Kart,
       "CONFIRMED",
       {ocr("12", 90, true)},
       {}},
  };
  // Every row also checks that the engine text passes through unchanged and that this path leaves
  // scene empty.
  for (const auto& row : rows) {
    const Decision d = classify(row.observations, row.discipline);
    EXPECT_EQ(d.status, row.status) << row.name;
    EXPECT_EQ(d.confirmed, row.confirmed) << row.name;
    EXPECT_EQ(d.review, row.review) << row.name;
    EXPECT_EQ(d.engine, "tesseract 5.3.0") << row.name;
    EXPECT_FALSE(d.scene.has_value()) << row.name;
  }
}

// Walks the confidence boundaries of the base score. The NaN case at the end lands on the lowest
// base, 30, plus 30 for a bright plate, which gives 60.
TEST(Classify, BaseScoreSteps) {
  // Dark, inside, corroborated: score = base + 15; single digits would be capped, so two digits.
  const std::pair<float, std::int64_t> steps[] = {{80, 75}, {79.99f, 65}, {60, 65}, {59.9f, 53}, {40, 53}, {39.9f, 45}};
  for (const auto& [confidence, score] : steps) {
    const Decision d = classify({{"12", confidence, false}});
    // The link sits in review when the status is REVIEW_REQUIRED and in confirmed otherwise. The
    // steps show the base falling from 60 to 50 below confidence 80, to 38 below 60 and to 30
    // below 40.
    const auto& links = d.confirmed.empty() ? d.review : d.confirmed;
    // A score below 50 produces no link at all, so at 39.9 (score 45) both lists must be empty.
    ASSERT_EQ(links.size(), score < 50 ? 0u : 1u) << confidence;
    if (score >= 50) {
      EXPECT_EQ(links[0].score, score) << confidence;
    }
  }
  // A confidence that is not a number counts as the lowest.
  EXPECT_EQ(classify({{"12", std::numeric_limits<float>::quiet_NaN(), true}}).review,
            std::vector<AutoLink>{ocr("12", 60, true)});
}

TEST(Classify, EqualScoreCleanObservationMakesTheClusterClean) {
  // Both score 53: near the edge and bright (capped, kept at 53), and dark inside (clean).
  const Obs capped{"12", 40, true, true, true, left_box};
  const Obs clean{"12", 40, false, true, false, right_box};
  // The merged cluster keeps score 53 and becomes competitive because one member is clean,
  // whichever of the two arrives first.
  EXPECT_EQ(classify({capped, clean}).review, std::vector<AutoLink>{ocr("12", 53, true)});
  EXPECT_EQ(classify({clean, capped}).review, std::vector<AutoLink>{ocr("12", 53, true)});
  // A lower later observation changes nothing, a higher one takes over.
  EXPECT_EQ(classify({capped, Obs{"12", 30, false, true, false, right_box}}).review,
            std::vector<AutoLink>{ocr("12", 53, false)});
}

TEST(Classify, OverlapThreshold) {
  // Union-relative overlap of exactly 0.15 counts; just under does not.
  // a = 100x10 at 0; b = 100x10 starting at x: i = (100 - x) * 10, u = 2000 - i.
  // x = 74: i = 260, u = 1740, 0.1494 — side by side; x = 73: i = 270, u = 1730, 0.156 — overlap.
  const auto with_offset = [](std::int32_t x) {
    // Both reads are bright, corroborated and at confidence 90, so only the box overlap can move
    // the status away from CONFIRMED.
    return classify(
        {{"12", 90, true, true, false, Box{0, 0, 100, 10}}, {"34", 90, true, true, false, Box{x, 0, 100, 10}}});
  };
  EXPECT_EQ(with_offset(74).status, "CONFIRMED");
  EXPECT_EQ(with_offset(73).status, "REVIEW_REQUIRED");
  // Touching boxes have no intersection.
  EXPECT_EQ(with_offset(100).status, "CONFIRMED");
}

TEST(Classify, SameDigitsWithLeadingZeroAreTwoClusters) {
  // Clustering is by text: the number store, not the classifier, decides about grouping keys.
  EventRules collapse{{}, Discipline::Kart, true};
  // The two texts differ only by a leading zero and sit in separate boxes. Even with collapse on,
  // each keeps its own cluster and a key equal to its text.
  std::vector<Observation> obs = {Obs{"07", 90, true, true, false, left_box}.make(),
                                  Obs{"7", 90, true, true, false, right_box}.make()};
  const Decision d = recognize::classify(obs, "e", collapse);
  // Both score 90, so text decides the order, and "07" sorts before "7".
  EXPECT_EQ(d.confirmed, (std::vector<AutoLink>{ocr("07", 90, true), ocr("7", 90, true)}));
}

// link_of copies text, key, score and the competitive flag into an AutoLink, and clone_cluster
// must compare equal to its source.
TEST(Cluster, LinkAndClone) {
  const recognize::Cluster c{"12A", "12A", Box{1, 2, 3, 4}, 65, true, false};
  EXPECT_EQ(recognize::link_of(c), (AutoLink{"12A", "12A", 65, true}));
  EXPECT_EQ(recognize::clone_cluster(c), c);
  // A cluster that is not competitive carries false into its link.
  const recognize::Cluster capped{"7", "7", Box{}, 55, false, false};
  EXPECT_FALSE(recognize::link_of(capped).competitive);
}

// Confirmed links carry score 9000 and review links 6000. Each raw string goes through the moto
// read rules and duplicates collapse. A number found in both lists stays only in confirmed. The
// status is REVIEW_REQUIRED when any review link survives, CONFIRMED when only confirmed ones do,
// and UNKNOWN when none do.
TEST(FromCloudNumbers, Table) {
  struct CloudRow {
    std::vector<std::string> confirmed, review;
    std::string status;
    std::vector<AutoLink> out_confirmed, out_review;
  };
  const auto c = [](std::string n) { return AutoLink{n, n, 9000, true}; };
  const auto r = [](std::string n) { return AutoLink{n, n, 6000, true}; };
  // In the fourth row, "#46", "46" and "4-6" all read as 46 and yield one link. In the third row,
  // 12345 fails the four-digit moto limit, abc fails on shape and 2024 fails the year rule.
  const CloudRow rows[] = {
      {{"12", "12", "7"}, {"7", "33"}, "REVIEW_REQUIRED", {c("12"), c("7")}, {r("33")}},
      {{"12"}, {}, "CONFIRMED", {c("12")}, {}},
      {{"12345", "abc"}, {"2024"}, "UNKNOWN", {}, {}},
      {{}, {"#46", "46", "4-6"}, "REVIEW_REQUIRED", {}, {r("46")}},
      {{" 8 "}, {"8"}, "CONFIRMED", {c("8")}, {}},
  };
  const EventRules moto = rules_of(Discipline::Moto);
  for (const auto& row : rows) {
    // Every row uses Moto rules with no entry list, so years and engine sizes are refused.
    const Decision d = recognize::from_cloud_numbers(row.confirmed, row.review, "gemini-x", moto);
    EXPECT_EQ(d.status, row.status);
    EXPECT_EQ(d.engine, "gemini-x");
    EXPECT_EQ(d.confirmed, row.out_confirmed);
    EXPECT_EQ(d.review, row.out_review);
    EXPECT_FALSE(d.scene);
  }
}

}  // namespace
