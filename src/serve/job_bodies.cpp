// The bodies of the background jobs. A constructor packs its inputs with `packed`; the body, a
// plain function of (library, progress, inputs...), runs later on the job thread with the job's
// own library connection. Reports are built from the bodies' outcomes by plain functions.

#include <iostream>

#include "cloud.h"
#include "faces.h"
#include "library.h"
#include "routines.h"
#include "serve.h"
#include "vision.h"

namespace serve {
namespace {

using nlohmann::json;

// The job that calls Body with its library, its progress callback and the packed inputs.
template <auto Body, class... Inputs>
Job packed(Inputs... inputs) {
  // Each input is moved into the closure and passed to Body as an lvalue on every run, so the
  // bodies take their inputs by const reference while the closure keeps them.
  return [... inputs = std::move(inputs)](library::Library& library, const JobProgress& progress) mutable {
    return Body(library, progress, inputs...);
  };
}

// Turns the import counters into the job's result object, one key per field of the report.
json import_report(const library::ImportReport& report) {
  return json{
      {"assets_created", report.assets_created}, {"files_added", report.files_added},
      {"files_seen", report.files_seen},         {"raw_without_preview", report.raw_without_preview},
      {"skipped_paths", report.skipped_paths},   {"thumbnails", report.thumbnails},
      {"read_errors", report.read_errors},       {"thumbnail_errors", report.thumbnail_errors},
  };
}

// The photographer's default look reaches every photo of the event still without one, also
// photos imported earlier.
Status give_default_look(library::Library& library, const std::string& event_id) {
  // The setting lookup can fail, or succeed with no value; no value means there is no default look
  // and nothing to do.
  auto look = library.setting("default_preset");
  if (!look) return fail(look.error());
  if (!*look) return {};
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  // Only photos with no edit_preset are collected: of three photos with one already edited, two
  // get the look.
  std::vector<std::string> without_look;
  for (const auto& photo : *photos) {
    if (!photo.edit_preset) without_look.push_back(photo.id);
  }
  // No set_effect call is made when every photo already has a look.
  if (without_look.empty()) return {};
  auto changed = library.set_effect(event_id, without_look, **look);
  if (!changed) return fail(changed.error());
  return {};
}

// The import's (done, total) counts go straight to the job progress. If giving the default look
// fails, the job fails even though the files are already imported.
Result<json> run_import(library::Library& library, const JobProgress& progress, const std::string& event_id,
                        const std::vector<std::string>& paths) {
  auto report = library.import_paths_with_progress(
      event_id, paths, [&progress](std::size_t done, std::size_t total) { progress(done, total); });
  if (!report) return fail(report.error());
  if (auto looked = give_default_look(library, event_id); !looked) return fail(looked.error());
  return import_report(*report);
}

// The event's photos in display order; with only_new, those neither locked by hand nor read yet
// (hidden photos stay in).
Result<std::vector<std::string>> photos_to_read(library::Library& library, const std::string& event_id, bool only_new) {
  // Without only_new, every photo is returned. With it, each photo not locked by hand costs one
  // latest_recognition query, and any query error ends the listing.
  auto photos = library.assets(event_id);
  if (!photos) return fail(photos.error());
  std::vector<std::string> ids;
  for (const auto& photo : *photos) {
    if (only_new) {
      if (photo.manual_lock) continue;
      auto latest = library.latest_recognition(photo.id);
      if (!latest) return fail(latest.error());
      if (*latest) continue;
    }
    ids.push_back(photo.id);
  }
  return ids;
}

// The linked people's numbers go back onto the photos just read, whose reading replaced their
// rows, links included; then the burst numbers. A failure is told and the job goes on.
void write_linked_numbers(library::Library& library, const std::string& event_id) {
  // The failure is only printed to standard error, and the caller goes on.
  if (auto linked = faces::apply_links(library, event_id); !linked)
    std::cerr << "numeri delle persone non scritti: " << linked.error().display() << '\n';
}

// A failed face scan does not end the reading; its count is then none.
std::optional<std::uint64_t> scan_faces(library::Library& library, const std::string& event_id,
                                        const std::filesystem::path& library_path,
                                        const faces::ModelSource& face_models, const JobProgress& progress) {
  // On success, the count of photos with people is returned. On failure, this function itself
  // calls write_linked_numbers before returning no count.
  auto scan = faces::scan_event(library, event_id, vision::model_dir(library_path), face_models, progress);
  if (!scan) {
    std::cerr << "volti non cercati: " << scan.error().display() << '\n';
    write_linked_numbers(library, event_id);
    return std::nullopt;
  }
  return scan->people_photos;
}

// Fills only what the reading reports; run_analyze sets people_photos and cloud_pending
// afterwards.
AnalyzeOutcome reading_outcome(const cloud::ReadReport& read) {
  AnalyzeOutcome outcome;
  outcome.counts = read.counts;
  outcome.errors = read.errors;
  outcome.unreachable = read.unreachable;
  outcome.online = read.online;
  outcome.offline = read.offline;
  if (read.reader) outcome.local_reader = std::string(*read.reader);
  if (read.stopped) outcome.stopped = ReadingStop{read.stopped->kind, read.stopped->message};
  return outcome;
}

// The steps run in order: choose the photos, read them, scan faces, apply bursts, then count the
// photos still pending in the cloud. Only the face scan may fail without failing the job, and its
// count then reports as null. The same progress callback serves both the reading and the face
// scan.
Result<json> run_analyze(library::Library& library, const JobProgress& progress, const std::string& event_id,
                         const std::filesystem::path& library_path, bool only_new,
                         const faces::ModelSource& face_models, const std::optional<cloud::Credentials>& credentials,
                         const vision::Config& vision) {
  auto ids = photos_to_read(library, event_id, only_new);
  if (!ids) return fail(ids.error());
  cloud::ReadOptions options;
  options.library_path = library_path;
  options.vision = vision;
  auto read = cloud::read_photos(library, event_id, *ids, credentials, progress, options);
  if (!read) {
    // The photos stored before the failure keep their people's numbers and their bursts.
    write_linked_numbers(library, event_id);
    return fail(read.error());
  }
  auto outcome = reading_outcome(*read);
  outcome.people_photos = scan_faces(library, event_id, library_path, face_models, progress);
  if (auto bursts = routines::apply(library, event_id); !bursts) return fail(bursts.error());
  auto pending = library.pending_cloud(event_id);
  if (!pending) return fail(pending.error());
  outcome.cloud_pending = pending->size();
  return analyze_report(outcome);
}

// Unlike the face step in run_analyze, a failed scan here fails the job.
Result<json> run_faces(library::Library& library, const JobProgress& progress, const std::string& event_id,
                       const std::filesystem::path& library_path, const faces::ModelSource& face_models) {
  auto scan = faces::scan_event(library, event_id, vision::model_dir(library_path), face_models, progress);
  if (!scan) return fail(scan.error());
  return with_unreachable(
      json{{"faces", scan->faces}, {"people_photos", scan->people_photos}, {"photos", scan->photos}},
      scan->unreachable);
}

Result<json> run_cloud(library::Library& library, const JobProgress& progress, const std::string& event_id,
                       const std::optional<cloud::Credentials>& credentials) {
  // Without credentials the job fails before any work, with a message that names the three
  // environment variables.
  if (!credentials) {
    return fail(
        error::Error::message("Il modello online non è stato chiamato con successo. Nessun numero è stato "
                              "assegnato. VIRETA_CLOUD_URL, VIRETA_CLOUD_KEY, VIRETA_CLOUD_DEVICE"));
  }
  auto counts = cloud::review_event(library, event_id, *credentials, progress);
  if (!counts) return fail(counts.error());
  // Bursts are applied again after the review; a failure there fails the job even though the
  // review already ran.
  if (auto bursts = routines::apply(library, event_id); !bursts) return fail(bursts.error());
  return json{{"done", counts->done}, {"failed", counts->failed}};
}

// With no online reads, the result is the local reader's name, or "cloud" if there is none. With
// online reads, it is "mixed" only when a local reader exists and some reads were offline. For
// example, online 3, offline 2 and a local reader give "mixed", while online 3 and offline 0 give
// "cloud".
std::string reader_of(const AnalyzeOutcome& outcome) {
  if (outcome.online == 0) return outcome.local_reader.value_or("cloud");
  return outcome.local_reader && outcome.offline != 0 ? "mixed" : "cloud";
}

// No stop gives JSON null; kind 0 is "offline", 1 is "limit", and every other value is "error".
json stop_of(const std::optional<ReadingStop>& stop) {
  if (!stop) return nullptr;
  std::string_view kind = stop->kind == 0 ? "offline" : stop->kind == 1 ? "limit" : "error";
  return json{{"kind", kind}, {"message", stop->message}};
}

// numbers is handed to export_event as given, present or absent, and the destination is echoed
// back in the result.
Result<json> run_export(library::Library& library, const JobProgress& progress, const std::string& event_id,
                        const std::string& destination, const std::optional<std::vector<std::string>>& numbers,
                        export_::ExportKind kind) {
  auto report = library.export_event(event_id, destination, numbers, kind, progress);
  if (!report) return fail(report.error());
  return with_unreachable(json{{"already", report->already},
                               {"copied", report->copied},
                               {"destination", destination},
                               {"errors", report->errors}},
                          report->unreachable);
}

Result<json> run_xmp(library::Library& library, const JobProgress& progress, const std::string& event_id) {
  auto report = library.write_xmp_event(event_id, progress);
  if (!report) return fail(report.error());
  return with_unreachable(json{{"errors", report->errors}, {"skipped", report->skipped}, {"written", report->written}},
                          report->unreachable);
}

// The library connection goes unused; only the models directory and the vision settings reach the
// download.
Result<json> run_model_download(library::Library&, const JobProgress& progress, const std::filesystem::path& models,
                                const vision::Config& vision) {
  if (auto done = vision::download_model(models, progress, vision); !done) return fail(done.error());
  return json{{"ready", true}};
}

// The check reports no progress: the status shows 0 of 0 throughout.
Result<json> run_check(library::Library&, const JobProgress&, const std::filesystem::path& library_path,
                       const vision::Config& vision) {
  // The check's own result becomes the job's result as is.
  return vision::computer_check(library_path, vision);
}

}  // namespace

// Each constructor takes its inputs by value and moves them into packed, so the job holds them
// until it runs on the job thread.
Job export_work(std::string event_id, std::string destination, std::optional<std::vector<std::string>> numbers,
                export_::ExportKind kind) {
  return packed<run_export>(std::move(event_id), std::move(destination), std::move(numbers), kind);
}

Job xmp_work(std::string event_id) { return packed<run_xmp>(std::move(event_id)); }

Job import_work(std::string event_id, std::vector<std::string> paths) {
  return packed<run_import>(std::move(event_id), std::move(paths));
}

// The argument order given to packed must match run_analyze's parameters after library and
// progress.
Job analyze_work(std::string event_id, std::filesystem::path library_path, bool only_new,
                 faces::ModelSource face_models, std::optional<cloud::Credentials> credentials, vision::Config vision) {
  return packed<run_analyze>(std::move(event_id), std::move(library_path), only_new, std::move(face_models),
                             std::move(credentials), std::move(vision));
}

Job faces_work(std::string event_id, std::filesystem::path library_path, faces::ModelSource face_models) {
  return packed<run_faces>(std::move(event_id), std::move(library_path), std::move(face_models));
}

Job cloud_work(std::string event_id, std::optional<cloud::Credentials> credentials) {
  return packed<run_cloud>(std::move(event_id), std::move(credentials));
}

Job model_work(std::filesystem::path models, vision::Config vision) {
  return packed<run_model_download>(std::move(models), std::move(vision));
}

Job check_work(std::filesystem::path library_path, vision::Config vision) {
  return packed<run_check>(std::move(library_path), std::move(vision));
}

// The key appears only when something was unreachable: with 0 the report has no "unreachable"
// field, and with 2 it gains "unreachable": 2.
json with_unreachable(json report, std::uint64_t unreachable) {
  if (unreachable > 0) report["unreachable"] = unreachable;
  return report;
}

// Unlike with_unreachable, this report always carries "unreachable", even at 0; people_photos is
// null when the face scan failed.
json analyze_report(const AnalyzeOutcome& outcome) {
  return json{
      {"cloud_pending", outcome.cloud_pending},
      {"counts", outcome.counts},
      {"errors", outcome.errors},
      {"offline", outcome.offline},
      {"online", outcome.online},
      {"people_photos", outcome.people_photos ? json(*outcome.people_photos) : json(nullptr)},
      {"reader", reader_of(outcome)},
      {"stopped", stop_of(outcome.stopped)},
      {"unreachable", outcome.unreachable},
  };
}

}  // namespace serve
