// Turning what a reader saw into one verdict per photo.

#include <algorithm>
#include <array>
#include <cstdint>

#include "recognize.h"

namespace recognize {
namespace {

// These fixed scores for the online service's numbers lie far above 90, the most an OCR cluster
// can score, so the two sources' scores never overlap.
constexpr std::int64_t cloud_confirmed_score = 9000;
constexpr std::int64_t cloud_review_score = 6000;

// Scores below this are not worth a person's look.
constexpr std::int32_t review_floor = 50;
// A capped observation never scores above this, so it can never be confirmed.
constexpr std::int32_t capped_ceiling = 55;
// A clean observation is never near the edge and so always has the 15 for position. Being firm
// therefore takes a confidence of 80 (60 + 15 = 75), or a confidence of 60 on a bright word (50 +
// 15 + 15 = 80).
constexpr std::int32_t firm_floor = 75;
// Firm clusters whose boxes overlap this much are two readings of one thing: a person decides.
constexpr float overlap_limit = 0.15f;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view t) { return std::ranges::all_of(t, is_digit); }
bool is_i_or_o(char c) { return c == 'I' || c == 'O'; }

// Position and brightness in score_of add up to 30 more, so an observation scores from 30 to 90.
std::int32_t base_score(float confidence) {
  if (confidence >= 80) return 60;
  if (confidence >= 60) return 50;
  if (confidence >= 40) return 38;
  return 30;  // also for a confidence that is not a number
}

// I and O next to digits are what the OCR program makes of 1 and 0.
bool looks_misread(std::string_view t) {
  if (t.size() < 2 || t.size() > 5) return false;
  return (is_i_or_o(t.front()) && all_digits(t.substr(1))) ||
         (is_i_or_o(t.back()) && all_digits(t.substr(0, t.size() - 1)));
}

// Engine sizes and bike classes printed on fairings and stickers, not race numbers.
bool looks_like_moto_marking(std::string_view t) {
  constexpr std::array<std::string_view, 14> markings = {"1000", "1100", "1200", "1250", "1300", "125", "150",
                                                         "250",  "300",  "350",  "450",  "500",  "650", "85"};
  // This is an exact match only: "1250" is a marking, "01250" is not.
  return std::ranges::find(markings, t) != markings.end();
}

// Being near the edge or uncorroborated always counts as suspicious. The marking test applies only
// to moto events, and only to a word that is not bright.
bool is_suspicious(const Observation& o, const EventRules& rules) {
  if (o.near_edge || !o.corroborated) return true;
  if (looks_misread(o.text)) return true;
  return rules.discipline == Discipline::Moto && !o.bright && looks_like_moto_marking(o.text);
}

// One observation's contribution, or none when it is dropped.
struct Scored {
  std::int32_t score = 0;
  bool clean = false;
  bool firm = false;
};

std::optional<Scored> score_of(const Observation& o, const EventRules& rules) {
  if (o.edge_crowd || !rules.accepts_read(o.text)) return std::nullopt;
  // For example, confidence 85 on a centred, bright word gives 60 + 15 + 15 = 90, and the same
  // word near the edge and dull gives 60.
  std::int32_t score = base_score(o.confidence) + (o.near_edge ? 0 : 15) + (o.bright ? 15 : 0);
  const bool strong = !o.near_edge && o.bright && o.corroborated;
  // A one-character token is unsure unless it is strong and read at confidence 80 or more. A NaN
  // confidence fails that comparison, so such a token is capped.
  const bool single_unsure = o.text.size() == 1 && (!strong || !(o.confidence >= 80));
  const bool capped = is_suspicious(o, rules) || single_unsure;
  // A capped observation under 50 could only fall below the review floor, so it is dropped here
  // and never forms a cluster. An uncapped one under 50 still forms a cluster, and classify leaves
  // it out.
  if (capped && score < review_floor) return std::nullopt;
  if (capped) score = std::min(score, capped_ceiling);
  const bool clean = !capped;
  // For example, a bright word near the edge at confidence 85 scores 75 and is cut to 55: it can
  // reach review but never be firm.
  return Scored{score, clean, o.corroborated && clean && score >= firm_floor};
}

std::vector<Cluster> clusters_of(std::span<const Observation> observations, const EventRules& rules) {
  std::vector<Cluster> clusters;
  for (const auto& o : observations) {
    const auto scored = score_of(o, rules);
    if (!scored) continue;
    // Observations merge only when their tokens are identical; the key and the display text are
    // the same token.
    auto it = std::ranges::find(clusters, o.text, &Cluster::key);
    if (it == clusters.end()) {
      clusters.push_back(Cluster{o.text, o.text, o.box, scored->score, scored->clean, scored->firm});
    } else if (scored->score > it->score) {
      // A higher score also brings its box, so the overlap test in classify uses the box of the
      // best reading.
      it->box = o.box;
      it->score = scored->score;
      it->clean = scored->clean;
      it->firm = scored->firm;
    } else if (scored->score == it->score && scored->clean && !it->clean) {
      // On a tied score a clean reading upgrades a capped one, but the box stays that of the first
      // reading.
      it->clean = true;
      it->firm = scored->firm;
    }
  }
  // Clusters are ordered by highest score first, with ties broken by display text. Both lists of
  // the decision keep this order.
  std::ranges::stable_sort(clusters, [](const Cluster& a, const Cluster& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.display < b.display;
  });
  return clusters;
}

// Computed in 64 bits: boxes come from the OCR program's output and may be large.
bool overlap(const Box& a, const Box& b) {
  const std::int64_t iw = std::max<std::int64_t>(
      0, std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width) - std::max(a.x, b.x));
  const std::int64_t ih = std::max<std::int64_t>(
      0, std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height) - std::max(a.y, b.y));
  const std::int64_t i = iw * ih;
  const std::int64_t u = std::int64_t(a.width) * a.height + std::int64_t(b.width) * b.height - i;
  // Overlap is intersection over union. For example, two 100x100 boxes 50 pixels apart
  // horizontally share 5000 of 15000 pixels, a ratio of 0.33, so they overlap. Boxes that only
  // touch have no intersection.
  return i > 0 && u > 0 && float(i) / float(u) >= overlap_limit;
}

bool any_pair_overlaps(const std::vector<Cluster>& clusters) {
  for (std::size_t i = 0; i < clusters.size(); ++i)
    for (std::size_t j = i + 1; j < clusters.size(); ++j)
      if (overlap(clusters[i].box, clusters[j].box)) return true;
  return false;
}

std::vector<library::AutoLink> links_of(const std::vector<Cluster>& clusters) {
  std::vector<library::AutoLink> links;
  for (const auto& c : clusters) links.push_back(link_of(c));
  return links;
}

template <class Keep>
std::vector<Cluster> only(const std::vector<Cluster>& clusters, Keep keep) {
  std::vector<Cluster> out;
  std::ranges::copy_if(clusters, std::back_inserter(out), keep);
  return out;
}

// Each text goes through read_number: refused texts are dropped, and a display number that recurs
// is kept once, at its first place.
std::vector<std::string> accepted_distinct(std::span<const std::string> texts, const EventRules& rules) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto number = rules.read_number(t);
    if (number && std::ranges::find(out, *number) == out.end()) out.push_back(std::move(*number));
  }
  return out;
}

library::AutoLink cloud_link(const std::string& number, std::int64_t score) {
  return library::AutoLink{number, number, score, true};
}

}  // namespace

library::AutoLink link_of(const Cluster& cluster) {
  return library::AutoLink{cluster.display, cluster.key, std::int64_t(cluster.score), cluster.clean};
}

Cluster clone_cluster(const Cluster& cluster) { return cluster; }

Decision classify(std::span<const Observation> observations, std::string_view engine, const EventRules& rules) {
  const std::vector<Cluster> clusters = clusters_of(observations, rules);
  const auto firm = only(clusters, [](const Cluster& c) { return c.firm; });
  const auto clean_review =
      only(clusters, [](const Cluster& c) { return c.clean && !c.firm && c.score >= review_floor; });
  const auto review = only(clusters, [](const Cluster& c) { return !c.firm && c.score >= review_floor; });

  Decision d{std::string(status_unknown), std::string(engine), {}, {}, std::nullopt};
  // With nothing firm, every cluster scoring 50 or more goes to review, capped or not. If there is
  // none, the photo stays UNKNOWN.
  if (firm.empty()) {
    d.review = links_of(review);
    if (!d.review.empty()) d.status = status_review;
  } else if (!clean_review.empty()) {
    // When a clean but weaker cluster exists, all firm clusters go to review as well, firm ones
    // first. Capped clusters are left out of this outcome and the two after it.
    d.review = links_of(firm);
    for (auto& link : links_of(clean_review)) d.review.push_back(std::move(link));
    d.status = status_review;
  } else if (any_pair_overlaps(firm)) {
    // Two firm numbers on overlapping areas may be one plate read twice.
    d.review = links_of(firm);
    d.status = status_review;
  } else {
    // A photo is confirmed only when no clean cluster waits for review and no two firm boxes
    // overlap.
    d.confirmed = links_of(firm);
    d.status = status_confirmed;
  }
  return d;
}

Decision from_cloud_numbers(std::span<const std::string> confirmed, std::span<const std::string> review,
                            std::string_view engine, const EventRules& rules) {
  const std::vector<std::string> sure = accepted_distinct(confirmed, rules);
  std::vector<std::string> unsure = accepted_distinct(review, rules);
  // A number found in both lists is kept only as confirmed.
  std::erase_if(unsure, [&](const std::string& n) { return std::ranges::find(sure, n) != sure.end(); });

  Decision d{std::string(status_unknown), std::string(engine), {}, {}, std::nullopt};
  // Any review number makes the whole photo REVIEW_REQUIRED, yet its sure numbers are still filled
  // in as confirmed below.
  if (!unsure.empty())
    d.status = status_review;
  else if (!sure.empty())
    d.status = status_confirmed;
  for (const auto& n : sure) d.confirmed.push_back(cloud_link(n, cloud_confirmed_score));
  for (const auto& n : unsure) d.review.push_back(cloud_link(n, cloud_review_score));
  return d;
}

}  // namespace recognize
