// Grouping: every face without a person joins the person whose average face it resembles most
// (and who is not on its photo yet), or becomes a new person. Grouping only ever adds.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "faces.h"
#include "ids.h"
#include "library.h"

namespace faces {
namespace {

// Threshold on the dot product of unit vectors, that is, cosine similarity.
constexpr float same_person = 0.45f;

// Sums over the shorter length only, so mismatched lengths compare their common prefix.
float dot(const Embedding& a, const Embedding& b) {
  float sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += a[i] * b[i];
  return sum;
}

// Scales to unit length. An all-zero vector stays zero because the norm is floored.
void normalise(Embedding& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::max(std::sqrt(sum), 1.1920929e-07f);
  for (float& x : v) x /= norm;
}

// Weighs the old average as count faces: centroid * count + e, renormalised. The caller increments
// count only afterwards, so this must run first. For example, with count 2 the result is the
// direction of 2c + e.
void blend(Centroid& entry, const Embedding& e) {
  const auto n = static_cast<float>(entry.count);
  for (std::size_t i = 0; i < std::min(entry.centroid.size(), e.size()); ++i)
    entry.centroid[i] = entry.centroid[i] * n + e[i];
  normalise(entry.centroid);
}

// IEEE total order of floats, as integers.
std::int32_t ordered(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// One face still without a person, with its photo for the same-photo exclusion.
struct Unassigned {
  std::string face_id;
  std::string photo_id;
  Embedding embedding;
};

// Sums each person's embeddings, found by linear search over the person-ordered rows. Normalising
// the sum then gives the direction of their mean. count is the person's number of faces in this
// event.
Result<std::vector<Centroid>> read_centroids(db::Connection& conn, std::string_view event_id) {
  std::vector<Centroid> entries;
  auto read = db::for_each_checked_row(
      conn,
      "SELECT f.person_id, f.embedding FROM faces f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.event_id = ?1 AND f.person_id IS NOT NULL ORDER BY f.person_id",
      [&](const db::Row& row) -> Status {
        auto person = row.checked_text(0);
        if (!person) return fail(person.error());
        auto embedding = from_blob(row.blob(1));
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const Centroid& c) { return c.person_id == *person; });
        if (it == entries.end()) {
          // A person's first embedding is taken as is; later ones add element-wise over the common
          // length.
          entries.push_back({std::move(*person), std::move(embedding), 1});
          return {};
        }
        for (std::size_t i = 0; i < std::min(it->centroid.size(), embedding.size()); ++i)
          it->centroid[i] += embedding[i];
        ++it->count;
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  for (auto& entry : entries) normalise(entry.centroid);
  return entries;
}

// Ordered by photo, then face, insertion order, so the grouping is repeatable: earlier faces move
// centroids that later faces are compared with.
Result<std::vector<Unassigned>> read_unassigned(db::Connection& conn, std::string_view event_id) {
  std::vector<Unassigned> faces;
  auto read = db::for_each_checked_row(
      conn,
      "SELECT f.id, f.asset_id, f.embedding FROM faces f JOIN assets a ON a.id = f.asset_id "
      "WHERE a.event_id = ?1 AND f.person_id IS NULL ORDER BY a.rowid, f.rowid",
      [&](const db::Row& row) -> Status {
        auto face = row.checked_text(0);
        if (!face) return fail(face.error());
        auto photo = row.checked_text(1);
        if (!photo) return fail(photo.error());
        faces.push_back({std::move(*face), std::move(*photo), from_blob(row.blob(2))});
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return faces;
}

// Indices of entries whose person already has a face on this photo. It is queried per face because
// assignments made earlier in the same transaction count too, so two faces on one photo never
// share a person.
Result<std::set<std::size_t>> people_on_photo(db::Connection& conn, const std::string& photo_id,
                                              const std::vector<Centroid>& entries) {
  std::set<std::string> people;
  auto read = db::for_each_checked_row(
      conn, "SELECT person_id FROM faces WHERE asset_id = ?1 AND person_id IS NOT NULL",
      [&](const db::Row& row) -> Status {
        auto person = row.checked_text(0);
        if (!person) return fail(person.error());
        people.insert(std::move(*person));
        return {};
      },
      photo_id);
  if (!read) return fail(read.error());
  std::set<std::size_t> excluded;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (people.contains(entries[i].person_id)) excluded.insert(i);
  return excluded;
}

}  // namespace

// Best non-excluded, non-empty centroid scoring at least 0.45; a NaN score fails. Using >= lets a
// later entry win a tie. An empty embedding always gets nothing.
std::optional<std::pair<std::size_t, float>> closest(const Embedding& embedding, const std::vector<Centroid>& entries,
                                                     const std::set<std::size_t>& excluded) {
  std::optional<std::pair<std::size_t, float>> best;
  if (embedding.empty()) return best;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (excluded.contains(i) || entries[i].centroid.empty()) continue;
    const float s = dot(embedding, entries[i].centroid);
    if (!(s >= same_person)) continue;
    if (!best || ordered(s) >= ordered(best->second)) best = {i, s};
  }
  return best;
}

// All reads and writes run in one write transaction, and commit is reached only after every face
// is assigned.
Status group_faces(library::Library& library, std::string_view event_id) {
  auto& conn = library.conn();
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  auto entries = read_centroids(conn, event_id);
  if (!entries) return fail(entries.error());
  auto faces = read_unassigned(conn, event_id);
  if (!faces) return fail(faces.error());
  // One timestamp for every person created in this run.
  const auto created = library::utc_now();
  for (const auto& face : *faces) {
    auto excluded = people_on_photo(conn, face.photo_id, *entries);
    if (!excluded) return fail(excluded.error());
    std::string person;
    if (auto won = closest(face.embedding, *entries, *excluded)) {
      auto& entry = (*entries)[won->first];
      // The centroid moves at once, so later faces in this run compare with the updated average.
      blend(entry, face.embedding);
      ++entry.count;
      person = entry.person_id;
    } else {
      person = ids::new_id();
      auto made =
          conn.execute("INSERT INTO people (id, event_id, created_at) VALUES (?1, ?2, ?3)", person, event_id, created);
      if (!made) return fail(made.error());
      // The new person is seeded with this face at count 1 and appended, so existing indices do
      // not shift and following faces can join it.
      entries->push_back({person, face.embedding, 1});
    }
    auto assigned = conn.execute("UPDATE faces SET person_id = ?1 WHERE id = ?2", person, face.face_id);
    if (!assigned) return fail(assigned.error());
  }
  return txn->commit();
}

}  // namespace faces
