// The face scan of an event: each visible photo not scanned yet is searched once, its subjects
// stored with their embeddings and tiles, then the new faces are grouped into people.

#include <future>
#include <iostream>

#include "faces.h"
#include "ids.h"
#include "library.h"
#include "thumbs.h"

namespace faces {
namespace {

namespace fs = std::filesystem;

// A photo's upright image; an error when it could not be had.
using Opened = Result<image::Image>;

Result<std::vector<std::string>> pending_photos(library::Library& library, std::string_view event_id) {
  std::vector<std::string> ids;
  auto read = db::for_each_checked_row(
      library.conn(), "SELECT id FROM assets WHERE event_id = ?1 AND hidden = 0 AND faces_scanned = 0 ORDER BY rowid",
      [&](const db::Row& row) -> Status {
        auto id = row.checked_text(0);
        if (!id) return fail(id.error());
        ids.push_back(std::move(*id));
        return {};
      },
      event_id);
  if (!read) return fail(read.error());
  return ids;
}

// A photo whose image could not be had, for the computer's sake or because its files are gone (a
// card taken out), is not marked scanned: it is searched at the next scan. One that cannot be read
// for what it is counts as scanned, without faces.
bool scan_later(const Opened& photo) {
  if (photo) return false;
  const error::Error& e = photo.error();
  return e.of_the_system() || e.kind() == error::Kind::Internal || e.kind() == error::Kind::FilesGone;
}

Opened open_once(const library::ReadableSource& source) {
  auto path = library::make_readable(source);
  if (!path) return fail(path.error());
  auto opened = thumbs::open_oriented(*path);
  if (!opened) return fail(library::reading_failure(source, *path, opened.error()));
  return opened;
}

// The photo's own upright image. A failure that reads as the photo's own is tried once more on its
// files looked up again, as a passing fault or a kept copy cut short (removed by then, so made
// again) looks just like it: only a second failure has the photo counted as searched.
Opened open_photo(const library::ReadableSource& looked_up) {
  auto opened = open_once(looked_up);
  if (opened || scan_later(opened)) return opened;
  auto again = library::look_up_again(looked_up);
  if (!again) return fail(again.error());
  return open_once(*again);
}

// The photo's image, made readable and decoded on a second thread while the job thread works on
// the photo before it. Memory short there is the computer's failure, like the system's own errors.
std::future<Opened> open_ahead(library::Library& library, const std::string& photo_id) {
  auto source = library.readable_source(photo_id, library::ImageUse::FindFaces);
  if (!source) {
    std::promise<Opened> none;
    none.set_value(fail(source.error()));
    return none.get_future();
  }
  auto open = [source = std::move(*source)]() -> Opened {
    try {
      return open_photo(source);
    } catch (const std::exception& e) {
      return fail(error::Error::internal(e.what()));
    }
  };
  try {
    return std::async(std::launch::async, open);
  } catch (const std::system_error&) {
    // No thread to spare: the photo is opened on the job thread when its turn comes.
    return std::async(std::launch::deferred, std::move(open));
  }
}

bool motorsport(recognize::Discipline discipline) { return discipline.value() <= recognize::Discipline::Motocross; }

// Replaces the photo's faces with the kept ones and marks it scanned, in one transaction.
Status store_photo(library::Library& library, const FaceModels& models, const std::string& photo_id,
                   const Opened& photo, const std::vector<Face>& kept, bool mark_people, const fs::path& tiles) {
  auto& conn = library.conn();
  auto txn = conn.begin_write();
  if (!txn) return fail(txn.error());
  if (auto gone = conn.execute("DELETE FROM faces WHERE asset_id = ?1", photo_id); !gone) return fail(gone.error());
  if (photo && !kept.empty()) {
    const auto rgb = image::to_rgb8(*photo);
    for (const auto& face : kept) {
      auto face_id = ids::new_id();
      auto embedding = models.embed(aligned_crop(rgb, face));
      if (!embedding) return fail(embedding.error());
      if (auto tile = save_face_tile(rgb, face, tiles / (face_id + ".jpg")); !tile) return fail(tile.error());
      auto blob = to_blob(*embedding);
      auto stored = conn.execute(
          "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, NULL, ?3, ?4, ?5)",
          face_id, photo_id, box_json(face), static_cast<double>(face.score), db::Blob{blob});
      if (!stored) return fail(stored.error());
    }
    if (mark_people) {
      auto scene = conn.execute(
          "UPDATE assets SET scene = 'people' WHERE id = ?1 AND (scene IS NULL OR scene = 'race')", photo_id);
      if (!scene) return fail(scene.error());
    }
  }
  if (auto marked = conn.execute("UPDATE assets SET faces_scanned = 1 WHERE id = ?1", photo_id); !marked)
    return fail(marked.error());
  return txn->commit();
}

Status group_and_link(library::Library& library, std::string_view event_id) {
  if (auto grouped = group_faces(library, event_id); !grouped) return fail(grouped.error());
  return apply_links(library, event_id);
}

}  // namespace

Result<ScanReport> scan_event(library::Library& library, std::string_view event_id, const fs::path& models_dir,
                              const ModelSource& source, const ScanProgress& progress) {
  auto photos = pending_photos(library, event_id);
  if (!photos) return fail(photos.error());
  auto discipline = library.discipline(event_id);
  if (!discipline) return fail(discipline.error());
  ScanReport report{.photos = photos->size()};
  if (!photos->empty()) {
    if (!models_ready(models_dir, source.table)) {
      if (auto fetched = download_models(models_dir, source); !fetched) return fail(fetched.error());
    }
    auto models = FaceModels::open(models_dir, source.table);
    if (!models) return fail(models.error());
    const auto tiles = library.thumbs_dir() / "faces";
    std::error_code ec;
    fs::create_directories(tiles, ec);
    if (ec) return fail(error::Error::io(ec));
    progress(0, report.photos);
    auto next = open_ahead(library, photos->front());
    for (std::size_t i = 0; i < photos->size(); ++i) {
      auto photo = next.get();
      if (i + 1 < photos->size()) next = open_ahead(library, (*photos)[i + 1]);
      if (scan_later(photo)) {
        if (photo.error().kind() == error::Kind::FilesGone) ++report.unreachable;
        std::cerr << "volti non cercati " << (*photos)[i] << ": " << photo.error().display() << '\n';
        progress(i + 1, report.photos);
        continue;
      }
      std::vector<Face> kept;
      if (photo) {
        auto found = models->detect(*photo);
        if (!found) return fail(found.error());
        kept = keep_subjects(std::move(*found), photo->width, photo->height);
      }
      if (auto stored = store_photo(library, *models, (*photos)[i], photo, kept, motorsport(*discipline), tiles);
          !stored)
        return fail(stored.error());
      if (photo && !kept.empty()) {
        report.faces += kept.size();
        ++report.people_photos;
      }
      progress(i + 1, report.photos);
    }
  }
  if (auto linked = group_and_link(library, event_id); !linked) return fail(linked.error());
  return report;
}

}  // namespace faces
