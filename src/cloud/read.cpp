// The reading run: with online credentials the photos first go to the online reading service in
// batches; what that does not settle is read on this computer with the OCR reader; then the
// look-alike review corrects the counts of photos it sent back to review.
//
// The local part is a pipeline. The job thread starts the photos in list order, handing each
// reading (readable image, plate finder, classifier) to a thread of its own, whose OCR runs go to
// the workers, one per core; as each reading ends, in whatever order, it tests the lock again,
// stores the decision, marks failures and advances the progress, as one photo after another
// would, so one slow photo holds back no store behind it. Only a photo's own failure marks it, and
// only when a second reading of the same files fails too: a library that cannot test a lock or
// store a reading, an OCR program that cannot run or read, and a reading that throws end the run; a
// run of the program ended by its limits or from outside, and a failure of the system reading the
// photo's file, leave its photo as it was. A photo's files that go away while it is read (a card
// pulled out) are gone, not damaged: the photo is read again from the files it has left, and that
// reading is the first of its two.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "cloud.h"
#include "cloud/batch.h"
#include "library.h"
#include "pool.h"
#include "vision.h"

namespace cloud {
namespace {

constexpr std::string_view basic_reader = "basic";
constexpr std::string_view vision_reader = "vision";
constexpr std::string_view ocr_engine = "tesseract";
constexpr std::string_view confirmed_status = "CONFIRMED";
constexpr std::string_view review_status = "REVIEW_REQUIRED";
constexpr std::string_view manual_lock = "manual_lock";

// The working state of one run, dropped at its end.
struct Run {
  library::Library& library;
  std::string_view event_id;
  const Progress& progress;
  std::uint64_t total = 0;
  // Photo ids not yet given to a reader, in the given order.
  std::deque<std::string> queue{};
  // Photos to read on this computer, in the order they were added.
  std::vector<std::string> local{};
  // Photos whose stored outcome in this run was "CONFIRMED".
  std::set<std::string> confirmed{};
  std::uint64_t done = 0;
  ReadReport report{};
};

// Whether a failed reading ends the run: a failure of the OCR program itself, of the library or of
// this program's own work. No photo is marked unreadable for it.
bool ends_the_run(const error::Error& e) {
  return e.kind() == error::Kind::ProgramFailed || e.kind() == error::Kind::Sqlite || e.kind() == error::Kind::Internal;
}

// Whether a photo whose reading failed without ending the run is left as it was: its run of the
// program passed its time limit or was ended from outside, the system failed looking up or reading
// its file or writing its copy, which is the computer's doing, or its files are gone: all of them,
// with an earlier reading made on them, or one of them while it was being read.
bool left_as_it_was(const error::Error& e) {
  return e.kind() == error::Kind::TimedOut || e.kind() == error::Kind::Stopped || e.of_the_system() ||
         e.kind() == error::Kind::FilesGone;
}

// Whether a failed reading may be the photo's own, which marks it unreadable: read once more, as a
// passing fault (a run that aborted while memory was short, a bad read from the device) looks just
// like it.
bool may_be_the_photos(const error::Error& e) {
  return !ends_the_run(e) && !left_as_it_was(e) && e.kind() != error::Kind::ModelServer;
}

// How many readings of one photo may end with one of its files gone before it is left as gone: a
// photo whose files keep going away is not read for ever.
constexpr int readings_with_files_gone = 3;

// The reading, repeated until its outcome can be trusted. A photo's own failure is read once more,
// as a passing fault looks just like it, and stands only when that reading fails too. A reading
// that ended because one of the photo's files went away tells nothing of the files it has left: it
// uses up neither of their two readings, and the next one looks them up again. Once they are all
// gone, a photo with no reading yet is read from its thumbnail, and one with a reading fails at
// each lookup at once, up to the limit.
template <class Reading>
auto read_until_sure(Reading reading) -> decltype(reading()) {
  int files_gone = 0;
  bool failed_once = false;  // on the files found at the last lookup
  for (;;) {
    auto read = reading();
    if (read) return read;
    if (read.error().kind() == error::Kind::FilesGone) {
      if (++files_gone == readings_with_files_gone) return read;
      failed_once = false;
      continue;
    }
    if (!may_be_the_photos(read.error()) || failed_once) return read;
    failed_once = true;
  }
}

// What the work gives, or an internal error with what it threw: work of this program's own that
// throws, on whichever thread, ends the run and is no photo's fault.
template <class Work>
auto guarded(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(error::Error::internal(e.what()));
  } catch (...) {
    return fail(error::Error::internal());
  }
}

void count_outcome(Run& run, const std::string& asset_id, const std::string& status) {
  if (status == confirmed_status) run.confirmed.insert(asset_id);
  ++run.report.counts[status];
}

void photo_done(Run& run) {
  ++run.done;
  run.progress(run.done, run.total);
}

// A photo whose reading failed without ending the run: counted, told on standard error, and marked
// unreadable unless the failure was the computer's. A photo whose files are gone is counted apart.
void photo_failed(Run& run, const std::string& asset_id, const error::Error& e) {
  if (e.kind() == error::Kind::FilesGone) {
    ++run.report.unreachable;
    std::cerr << "lettura saltata " << asset_id << ": " << e.display() << '\n';
    return;
  }
  ++run.report.errors;
  std::cerr << "lettura non riuscita " << asset_id << ": " << e.display() << '\n';
  if (left_as_it_was(e)) return;
  // The count of errors already tells the photo failed; a failed marking changes nothing more.
  (void)run.library.mark_unreadable(run.event_id, asset_id);
}

// One batch from the front of the queue: locked photos are counted, the others sent together and
// their answers stored in batch order; photos set aside go back to the front of the queue.
Status read_batch_online(Run& run, const Credentials& credentials, const recognize::EventRules& rules) {
  std::vector<std::string> sent;
  for (auto& asset_id : take_batch(run.queue)) {
    auto locked = run.library.is_manual_locked(asset_id);
    if (!locked) return fail(locked.error());
    if (*locked) {
      count_outcome(run, asset_id, std::string(manual_lock));
      photo_done(run);
    } else {
      sent.push_back(std::move(asset_id));
    }
  }
  if (sent.empty()) return {};
  const auto photos = prepare_photos(run.library, sent);
  const auto results = ask_batch(credentials, rules, photos);
  const bool all_failed = whole_batch_failed(results);
  // A photo refused alone is read here; one whose failure stops the online part is set aside.
  std::vector<std::string> set_aside;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& result = results[i];
    if (result) {
      auto status = run.library.apply_cloud(run.event_id, sent[i], result->decision);
      if (!status) return fail(status.error());
      count_outcome(run, sent[i], *status);
      ++run.report.online;
      photo_done(run);
    } else if (concerns_photo_only(result.error(), all_failed)) {
      run.local.push_back(sent[i]);
    } else {
      if (!run.report.stopped) run.report.stopped = result.error();
      set_aside.push_back(sent[i]);
    }
  }
  run.queue.insert(run.queue.begin(), std::make_move_iterator(set_aside.begin()),
                   std::make_move_iterator(set_aside.end()));
  return {};
}

Status read_online(Run& run, const Credentials& credentials, const recognize::EventRules& rules) {
  while (!run.queue.empty() && !run.report.stopped) {
    if (auto read = read_batch_online(run, credentials, rules); !read) return read;
  }
  return {};
}

// One photo of the local part from the start of its reading to its store.
struct Photo {
  std::string id;
  // The reading, once its task ran.
  Result<recognize::Decision> decision = fail(error::Error::internal());
  // The worker's task, waited for before the store; dropped first, while the decision still stands.
  std::unique_ptr<pool::Group> task{};
};

// The local part of a run: the workers, the OCR program's check and the photos being read.
class LocalReading {
 public:
  LocalReading(Run& run, const ReadOptions& options)
      : run_(run),
        workers_(options.workers == 0 ? pool::Pool::default_size() : options.workers),
        ocr_(options.ocr),
        ahead_limit_(2 * workers_.size() + 2),
        readings_(unsigned(ahead_limit_)),
        decoders_(workers_.size()) {
    ocr_.workers = &workers_;
    ocr_.decoders = &decoders_;
  }
  ~LocalReading() {
    // Photos of a run that ended early: what has not started is not read.
    for (auto& photo : photos_)
      if (photo.task) photo.task->drop_queued();
  }
  LocalReading(const LocalReading&) = delete;
  LocalReading& operator=(const LocalReading&) = delete;

  // Reads the run's local list from `first` on, storing each photo as soon as its reading ends;
  // fails with the first failure that is not a photo's own.
  Status read_all(std::size_t first = 0) {
    next_ = first;
    while (Photo* photo = next_ended()) {
      // The workers go on with the next photos while this one is stored.
      read_ahead();
      if (auto settled = settle(*photo); !settled) failure_ = settled.error();
      if (failure_) break;
      forget(*photo);
    }
    if (!failure_) return {};
    store_ended_before_failure();
    return fail(*failure_);
  }

 private:
  // Starts the next photos in list order while fewer than the limit are being read. A locked
  // photo is counted at once; a lock that cannot be tested stops the starting and ends the run.
  void read_ahead() {
    while (!failure_ && next_ < run_.local.size() && reading_now() < ahead_limit_) {
      const std::string& id = run_.local[next_++];
      auto locked = settled_by_lock(id);
      if (!locked) failure_ = locked.error();
      if (!locked || *locked) continue;
      photos_.push_back(Photo{id});
      start(photos_.back());
    }
  }

  std::size_t reading_now() {
    std::lock_guard lock(ends_mutex_);
    return reading_;
  }

  // The next photo whose reading ended, starting the next photos whenever a reading ends
  // meanwhile; none once every photo was started and every reading taken.
  Photo* next_ended() {
    std::unique_lock lock(ends_mutex_);
    for (;;) {
      if (!ended_.empty()) {
        Photo* photo = ended_.front();
        ended_.pop_front();
        lock.unlock();
        if (photo->task) photo->task->wait();
        return photo;
      }
      if (!failure_ && next_ < run_.local.size() && reading_ < ahead_limit_) {
        lock.unlock();
        read_ahead();
        lock.lock();
        continue;
      }
      if (reading_ == 0) return nullptr;
      reading_ended_.wait(lock);
    }
  }

  // Photos whose reading had ended when the run's failure was seen keep their readings.
  void store_ended_before_failure() {
    std::deque<Photo*> ended;
    {
      std::lock_guard lock(ends_mutex_);
      ended.swap(ended_);
    }
    for (Photo* photo : ended) {
      if (photo->task) photo->task->wait();
      if (!photo->decision && ends_the_run(photo->decision.error())) continue;
      (void)settle(*photo);
    }
  }

  void forget(const Photo& photo) {
    photos_.remove_if([&photo](const Photo& p) { return &p == &photo; });
  }

  // A photo that could not start ends at once.
  void ended(Photo& photo) {
    std::lock_guard lock(ends_mutex_);
    ended_.push_back(&photo);
  }

  void reading_ended(Photo& photo) {
    {
      std::lock_guard lock(ends_mutex_);
      ended_.push_back(&photo);
      --reading_;
    }
    reading_ended_.notify_all();
  }

  // Told by the worker when a reading ends, also when it throws.
  class Ending {
   public:
    Ending(LocalReading& reading, Photo& photo) : reading_(reading), photo_(photo) {}
    ~Ending() { reading_.reading_ended(photo_); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;

   private:
    LocalReading& reading_;
    Photo& photo_;
  };

  // Starts the photo's reading on the workers; a photo that cannot start ends at once.
  void start(Photo& photo) {
    // The program is checked once, before the first photo it reads: that it starts, and that it
    // reads in every way the reading asks of it.
    if (!engine_) engine_ = guarded([this] { return recognize::tesseract_check(ocr_); });
    if (!*engine_) {
      photo.decision = fail(engine_->error());
      return ended(photo);
    }
    auto source = run_.library.readable_source(photo.id, library::ImageUse::ReadNumbers);
    if (!source) {
      photo.decision = fail(source.error());
      return ended(photo);
    }
    auto rules = run_.library.event_rules(run_.event_id);
    if (!rules) {
      photo.decision = fail(rules.error());
      return ended(photo);
    }
    {
      std::lock_guard lock(ends_mutex_);
      ++reading_;
    }
    photo.task = std::make_unique<pool::Group>(readings_);
    photo.task->submit([&photo, source = std::move(*source), rules = std::move(*rules), engine = **engine_, this] {
      const Ending ending(*this, photo);
      photo.decision = read_one(source, rules, engine);
    });
  }

  // The photo's reading, read again when it fails as the photo's would or its files went away; one
  // that throws ends the run with what it threw.
  Result<recognize::Decision> read_one(const library::ReadableSource& source, const recognize::EventRules& rules,
                                       const std::string& engine) {
    return guarded([&] { return read_until_sure([&] { return read_once(source, rules, engine); }); });
  }

  // The photo's files are looked up again as the reading begins: they may have gone since the
  // photo was started. A run of the program that failed on the photo is the photo's fault only
  // while the program, checked again at once, still reads: a program that broke meanwhile ends the
  // run with what it says.
  Result<recognize::Decision> read_once(const library::ReadableSource& started, const recognize::EventRules& rules,
                                        const std::string& engine) {
    auto source = library::look_up_again(started);
    if (!source) return fail(source.error());
    auto image = readable_image(*source);
    if (!image) return fail(image.error());
    auto decision = recognize::read_checked_file(*image, rules, engine, ocr_);
    if (!decision && decision.error().kind() == error::Kind::RunFailed) {
      if (auto checked = recognize::tesseract_check(ocr_); !checked) return fail(checked.error());
    }
    if (!decision) return fail(library::reading_failure(*source, *image, decision.error()));
    return decision;
  }

  // A RAW photo's readable image is developed from it, which holds a decoded image meanwhile.
  Result<std::filesystem::path> readable_image(const library::ReadableSource& source) {
    return pool::run_on(decoders_, [&] { return library::make_readable(source); });
  }

  // Counts the photo when it is locked now; false when it is not.
  Result<bool> settled_by_lock(const std::string& asset_id) {
    auto locked = run_.library.is_manual_locked(asset_id);
    if (!locked) return fail(locked.error());
    if (!*locked) return false;
    count_outcome(run_, asset_id, std::string(manual_lock));
    photo_done(run_);
    return true;
  }

  // The photo's store: the lock tested again (a lock added while it was read keeps what was typed),
  // then its reading or its failure.
  Status settle(Photo& photo) {
    auto locked = settled_by_lock(photo.id);
    if (!locked) return fail(locked.error());
    if (*locked) return {};
    if (auto stored = store(photo); !stored) return stored;
    photo_done(run_);
    return {};
  }

  Status store(Photo& photo) {
    auto status = photo.decision ? run_.library.store_reading(run_.event_id, photo.id, ocr_engine, *photo.decision)
                                 : fail(photo.decision.error());
    if (!status) {
      if (ends_the_run(status.error())) return fail(status.error());
      photo_failed(run_, photo.id, status.error());
      return {};
    }
    ++run_.report.offline;
    count_outcome(run_, photo.id, *status);
    return {};
  }

  Run& run_;
  // The OCR runs, one at a time on each.
  pool::Pool workers_;
  recognize::OcrOptions ocr_;
  // At most this many photos are being read at once. A photo whose block pass takes longer than
  // the rest of the run starts it early, not last.
  std::size_t ahead_limit_;
  // One thread per photo being read: it mostly waits for the photo's OCR runs.
  pool::Pool readings_;
  // The photos' decoding, one per core at once whatever the number being read: the memory a thread
  // frees stays with it for its next image, so few threads decode.
  pool::Pool decoders_;
  // The engine text of the OCR program's check, once made.
  std::optional<Result<std::string>> engine_{};
  // Why the run ends, once a photo could not be stored or a lock could not be tested.
  std::optional<error::Error> failure_{};
  // The next photo of the local list to start.
  std::size_t next_ = 0;
  std::mutex ends_mutex_;
  std::condition_variable reading_ended_;
  std::size_t reading_ = 0;     // readings started and not ended; guarded by ends_mutex_
  std::deque<Photo*> ended_{};  // readings ended and not yet taken, in the order they ended; guarded too
  // Photos started and not yet stored; declared last so that their running readings end before
  // what they tell is gone.
  std::list<Photo> photos_{};
};

// The model reader's part of the local list: one request at a time, the next photo prepared
// meanwhile. Answers where a failure of the model server stopped it, or the end of the list; the
// OCR reader reads on from there. A failure of this program's own or of the library ends the run;
// one of the computer leaves the photo as it was.
Result<std::size_t> read_with_model(Run& run, vision::VisionServer& reader) {
  for (std::size_t i = 0; i < run.local.size(); ++i) {
    if (i + 1 < run.local.size()) {
      // A photo that cannot be prepared ahead is prepared at its turn.
      if (auto next = run.library.readable_image(run.local[i + 1], library::ImageUse::ReadNumbers))
        reader.read_ahead(*next);
    }
    const auto& asset_id = run.local[i];
    auto status = read_until_sure([&] { return run.library.analyze_with(run.event_id, asset_id, &reader); });
    if (!status && status.error().kind() == error::Kind::ModelServer) {
      vision::report_not_started(status.error());
      return i;
    }
    if (!status && ends_the_run(status.error())) return fail(status.error());
    if (!status) {
      photo_failed(run, asset_id, status.error());
    } else {
      if (*status != manual_lock) ++run.report.offline;
      count_outcome(run, asset_id, *status);
    }
    photo_done(run);
  }
  return run.local.size();
}

Status read_locally(Run& run, const ReadOptions& options) {
  run.local.insert(run.local.end(), std::make_move_iterator(run.queue.begin()),
                   std::make_move_iterator(run.queue.end()));
  run.queue.clear();
  if (run.local.empty()) return {};
  std::size_t first = 0;
  if (auto reader = vision::start_for_library(options.library_path, options.vision)) {
    run.report.reader = vision_reader;
    auto stopped_at = read_with_model(run, *reader);
    if (!stopped_at) return fail(stopped_at.error());
    first = *stopped_at;
    if (first == run.local.size()) return {};
  }
  // No model reader, or its server failed: the OCR reader reads the rest.
  run.report.reader = basic_reader;
  LocalReading reading(run, options);
  return reading.read_all(first);
}

// Online first when there are credentials, then what is left on this computer.
Status read_all(Run& run, const std::optional<Credentials>& credentials, const recognize::EventRules& rules,
                const ReadOptions& options) {
  if (credentials) {
    if (auto online = read_online(run, *credentials, rules); !online) return online;
  }
  return read_locally(run, options);
}

// Photos confirmed in this run that the review sent back are counted as reviews instead.
Status review_lookalikes(Run& run) {
  auto changed = run.library.review_lookalike_numbers(run.event_id);
  if (!changed) return fail(changed.error());
  auto demoted = static_cast<std::uint64_t>(std::count_if(
      changed->begin(), changed->end(), [&run](const std::string& id) { return run.confirmed.contains(id); }));
  if (demoted == 0) return {};
  auto& confirmed = run.report.counts[std::string(confirmed_status)];
  confirmed -= std::min(confirmed, demoted);
  run.report.counts[std::string(review_status)] += demoted;
  return {};
}

}  // namespace

Result<ReadReport> read_photos(library::Library& library, std::string_view event_id,
                               std::span<const std::string> asset_ids, const std::optional<Credentials>& credentials,
                               const Progress& progress, const ReadOptions& options) {
  Run run{library, event_id, progress};
  run.total = asset_ids.size();
  run.queue.assign(asset_ids.begin(), asset_ids.end());
  progress(0, run.total);
  // An unknown event or unreadable rules end the run before any photo is read.
  auto rules = library.event_rules(event_id);
  if (!rules) return fail(rules.error());
  // A run that failed part-way, also for the computer refusing it a thread or memory, still
  // reviews what it stored, then ends with its failure.
  auto read = error::computer_failures_caught([&] { return read_all(run, credentials, *rules, options); });
  auto reviewed = review_lookalikes(run);
  if (!read) return fail(read.error());
  if (!reviewed) return fail(reviewed.error());
  return std::move(run.report);
}

}  // namespace cloud
