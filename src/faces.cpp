/*
 * Builds an event's people list in three steps that share one Listing: read_faces gathers each
 * person's visible photos and the face with the largest box, read_known_numbers gathers the photos
 * confirmed for each grouping key, and suggest weighs each unlinked person's photos against those
 * numbers. people runs them in that order and drops numbers already linked to someone before
 * suggesting. people_by_asset and pending are single queries of their own.
 */
#include "faces.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "library.h"

namespace faces {
namespace {

using PhotoSet = std::set<std::string>;

// largest_area starts at 0, so a face whose box gives area 0 is the representative only as the
// person's first face; rejected_keys is the raw comma-separated text.
struct Entry {
  Person person;
  float largest_area = 0;
  std::string rejected_keys;
};

// Width times height of a box written as [x, y, width, height]; 0 for anything else.
float box_area(const std::string& box_json) {
  // Parsing without exceptions yields a discarded value on bad text, which is not an array, so
  // malformed JSON also gives 0; [10, 20, 30, 40] gives 1200.
  auto box = nlohmann::json::parse(box_json, nullptr, false);
  if (!box.is_array() || box.size() != 4) return 0;
  for (const auto& value : box) {
    if (!value.is_number()) return 0;
  }
  return box[2].get<float>() * box[3].get<float>();
}

// Splits the text answer_link builds by appending "number,": "12,34," gives "12" and "34"; empty
// pieces from a trailing or doubled comma are dropped.
std::vector<std::string> split_rejected(std::string_view keys) {
  std::vector<std::string> parts;
  while (!keys.empty()) {
    auto comma = keys.find(',');
    auto part = keys.substr(0, comma);
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return parts;
}

std::size_t shared_photos(const PhotoSet& photos, const PhotoSet& numbered) {
  return static_cast<std::size_t>(
      std::count_if(photos.begin(), photos.end(), [&](const std::string& id) { return numbered.contains(id); }));
}

// known_numbers maps a grouping key to the photos confirmed to carry it; photos_with_people holds
// the visible photos with a face tied to a person, since read_faces joins faces to people.
struct Listing {
  std::map<std::string, Entry> entries;
  PhotoSet photos_with_people;
  std::map<std::string, PhotoSet> known_numbers;
};

// A number the person is on most often among its photos, provided that the number is mostly on
// photos of people and no other person is on as many of its photos.
std::optional<std::string> suggest(const Entry& entry, const Listing& listing) {
  auto rejected = split_rejected(entry.rejected_keys);
  const auto& mine = entry.person.photos;
  std::optional<std::string> best;
  std::size_t best_n = 0;
  for (const auto& [key, numbered] : listing.known_numbers) {
    if (std::find(rejected.begin(), rejected.end(), key) != rejected.end()) continue;
    auto n = shared_photos(mine, numbered);
    if (n < 2) continue;
    // At least two shared photos are needed, and the person must be on at least half of the
    // number's photos that show people: with n = 3, a number on 7 such photos is skipped, on 6 it
    // is kept.
    if (shared_photos(listing.photos_with_people, numbered) > 2 * n) continue;
    // Every other person must share strictly fewer of the number's photos, so a tie between two
    // people suggests that number to neither.
    bool others_fewer = std::all_of(listing.entries.begin(), listing.entries.end(), [&](const auto& other) {
      return other.first == entry.person.id || shared_photos(other.second.person.photos, numbered) < n;
    });
    if (!others_fewer) continue;
    // Keys are visited in ascending order, so on equal counts the greater key wins.
    if (n >= best_n) {
      best = key;
      best_n = n;
    }
  }
  return best;
}

Status read_faces(library::Library& library, std::string_view event_id, Listing& listing) {
  return db::for_each_checked_row(
      library.conn(),
      "SELECT p.id, p.name, p.grouping_key, p.rejected_keys, f.id, f.asset_id, f.box_json FROM people p JOIN faces f "
      "ON f.person_id = p.id JOIN assets a ON a.id = f.asset_id WHERE p.event_id = ?1 AND a.hidden = 0",
      [&](const db::Row& row) -> Status {
        auto person_id = row.checked_text(0);
        auto name = row.checked_opt_text(1);
        auto key = row.checked_opt_text(2);
        auto rejected = row.checked_text(3);
        auto face_id = row.checked_text(4);
        auto photo_id = row.checked_text(5);
        auto box = row.checked_text(6);
        // Required columns are checked together; name and key are optional texts of another type
        // and are checked one by one.
        for (auto* failed : {&person_id, &rejected, &face_id, &photo_id, &box}) {
          if (!*failed) return fail(failed->error());
        }
        if (!name) return fail(name.error());
        if (!key) return fail(key.error());
        float area = box_area(*box);
        listing.photos_with_people.insert(*photo_id);
        // Only a person's first row fills the Person; later rows add photos and change the face
        // only for a strictly larger box, so on equal areas the earlier face stays.
        auto [at, made] = listing.entries.try_emplace(*person_id);
        auto& entry = at->second;
        if (made) {
          entry.person = Person{.id = *person_id, .face = *face_id, .name = *name, .grouping_key = *key};
          entry.rejected_keys = *rejected;
        }
        entry.person.photos.insert(*photo_id);
        if (area > entry.largest_area) {
          entry.person.face = *face_id;
          entry.largest_area = area;
        }
        return {};
      },
      event_id);
}

// Numbers confirmed by a reader or by the photographer; those derived from people links and
// bursts would only echo the suggestions back.
Status read_known_numbers(library::Library& library, std::string_view event_id, Listing& listing) {
  return db::for_each_checked_row(
      library.conn(),
      "SELECT grouping_key, asset_id FROM asset_numbers WHERE event_id = ?1 AND state = 'confirmed' AND origin NOT IN "
      "('face', 'routine')",
      [&](const db::Row& row) -> Status {
        auto key = row.checked_text(0);
        if (!key) return fail(key.error());
        auto photo = row.checked_text(1);
        if (!photo) return fail(photo.error());
        listing.known_numbers[*key].insert(*photo);
        return {};
      },
      event_id);
}

}  // namespace

Result<std::vector<Person>> people(library::Library& library, std::string_view event_id) {
  Listing listing;
  if (auto read = read_faces(library, event_id, listing); !read) return fail(read.error());
  if (auto read = read_known_numbers(library, event_id, listing); !read) return fail(read.error());
  // Numbers linked to any person are removed so they are never suggested to someone else.
  for (const auto& [id, entry] : listing.entries) {
    if (entry.person.grouping_key) listing.known_numbers.erase(*entry.person.grouping_key);
  }
  std::vector<Person> list;
  for (auto& [id, entry] : listing.entries) {
    // suggest reads every entry's photos, so people are moved out only after all suggestions are
    // made.
    if (!entry.person.grouping_key) entry.person.suggestion = suggest(entry, listing);
  }
  for (auto& [id, entry] : listing.entries) list.push_back(std::move(entry.person));
  // Entries come out of the map in id order and the sort is stable, so equal photo counts stay
  // ordered by id.
  std::stable_sort(list.begin(), list.end(),
                   [](const Person& a, const Person& b) { return a.photos.size() > b.photos.size(); });
  return list;
}

Result<std::map<std::string, std::vector<std::string>>> people_by_asset(library::Library& library,
                                                                        std::string_view event_id) {
  std::map<std::string, std::vector<std::string>> by_photo;
  // DISTINCT lists a person once per photo even with several of their faces on it; hidden photos
  // are not filtered here.
  auto read = db::for_each_checked_row(
      library.conn(),
      "SELECT DISTINCT f.asset_id, f.person_id FROM faces f JOIN assets a ON a.id = f.asset_id WHERE a.event_id = ?1 "
      "AND f.person_id IS NOT NULL",
      [&](const db::Row& row) -> Status {
        auto photo = row.checked_text(0);
        if (!photo) return fail(photo.error());
        auto person = row.checked_text(1);
        if (!person) return fail(person.error());
        by_photo[*photo].push_back(std::move(*person));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return by_photo;
}

Result<std::uint64_t> pending(library::Library& library, std::string_view event_id) {
  std::uint64_t count = 0;
  auto read = db::for_each_checked_row(
      library.conn(), "SELECT COUNT(*) FROM assets WHERE event_id = ?1 AND hidden = 0 AND faces_scanned = 0",
      [&](const db::Row& row) -> Status {
        auto n = row.checked_i64(0);
        if (!n) return fail(n.error());
        count = static_cast<std::uint64_t>(*n);
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return count;
}

}  // namespace faces
