// The single background job: its status record, its thread and the guard that closes it.

#include <cstdint>
#include <mutex>
#include <thread>

#include "library.h"
#include "serve.h"

namespace serve {

struct JobStatus {
  std::mutex mutex;
  JobState state;
  // The kind behind state.kind, which decides the refusal sentence.
  JobKind kind = JobKind::Import;
  // Counts the jobs started, so a job's thread on its way out never closes the next job's state.
  std::uint64_t started = 0;
};

namespace {

constexpr const char* interrupted = "Il lavoro si è interrotto.";

std::string refusal_sentence(JobKind running) {
  switch (running) {
    case JobKind::Import: return "Un import è già in corso. Aspetta che finisca.";
    case JobKind::Analyze: return "Una lettura dei numeri è già in corso. Aspetta che finisca.";
    case JobKind::Quality: return "Un controllo della qualità è già in corso. Aspetta che finisca.";
    case JobKind::Faces: return "La ricerca delle persone è in corso. Aspetta che finisca.";
    case JobKind::Model: return "Il download del lettore dei numeri è in corso. Aspetta che finisca.";
    case JobKind::Check: return "La prova di velocità è in corso. Aspetta che finisca.";
    case JobKind::Cloud: return "Una verifica online è già in corso. Aspetta che finisca.";
    case JobKind::Export: return "Un'esportazione è già in corso. Aspetta che finisca.";
    case JobKind::Xmp: return "La scrittura delle parole chiave è già in corso. Aspetta che finisca.";
  }
  return "Un import è già in corso. Aspetta che finisca.";
}

// Closes the status however the job thread ends, also when the job stops abruptly. Once the job
// has recorded its outcome, the next job may already have started: its status is left alone.
class FinishOnDrop {
 public:
  FinishOnDrop(std::shared_ptr<JobStatus> status, std::uint64_t job) : status_(std::move(status)), job_(job) {}
  FinishOnDrop(const FinishOnDrop&) = delete;
  FinishOnDrop& operator=(const FinishOnDrop&) = delete;
  ~FinishOnDrop() {
    std::lock_guard lock(status_->mutex);
    auto& state = status_->state;
    if (status_->started != job_ || !state.running) return;
    state.running = false;
    if (!state.report && !state.error) state.error = interrupted;
  }

 private:
  std::shared_ptr<JobStatus> status_;
  std::uint64_t job_;
};

Result<nlohmann::json> open_and_run(const std::filesystem::path& library_path, JobStatus& status, Job job) {
  auto library = library::Library::open(library_path);
  if (!library) return fail(library.error());
  JobProgress progress = [&status](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(status.mutex);
    status.state.done = done;
    status.state.total = total;
  };
  return job(*library, progress);
}

void record_outcome(JobStatus& status, Result<nlohmann::json> outcome) {
  std::lock_guard lock(status.mutex);
  if (outcome) {
    status.state.report = std::move(*outcome);
  } else {
    status.state.error = user_message(outcome.error());
  }
  status.state.running = false;
}

void run_job(std::filesystem::path library_path, std::shared_ptr<JobStatus> status, std::uint64_t job_number, Job job) {
  FinishOnDrop finish(status, job_number);
  try {
    // The job's connection is closed when open_and_run returns, before the outcome is recorded.
    auto outcome = error::computer_failures_caught([&] { return open_and_run(library_path, *status, std::move(job)); });
    record_outcome(*status, std::move(outcome));
  } catch (...) {
    // An exception must not end the program; the guard records the interruption.
  }
}

nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view job_kind_text(JobKind kind) {
  switch (kind) {
    case JobKind::Import: return "import";
    case JobKind::Analyze: return "analyze";
    case JobKind::Quality: return "quality";
    case JobKind::Faces: return "faces";
    case JobKind::Model: return "model";
    case JobKind::Check: return "check";
    case JobKind::Cloud: return "cloud";
    case JobKind::Export: return "export";
    case JobKind::Xmp: return "xmp";
  }
  return "import";
}

Jobs::Jobs(std::filesystem::path library_path)
    : library_path_(std::move(library_path)), status_(std::make_shared<JobStatus>()) {}

Status Jobs::start(JobKind kind, std::string folder, Job job) {
  std::uint64_t job_number = 0;
  {
    std::lock_guard lock(status_->mutex);
    auto& state = status_->state;
    if (state.running) {
      return fail(error::Error::message(refusal_sentence(status_->kind)));
    }
    state = JobState{};
    state.running = true;
    state.kind = job_kind_text(kind);
    status_->kind = kind;
    state.folder = std::move(folder);
    job_number = ++status_->started;
  }
  auto started = error::computer_failures_caught([&]() -> Status {
    std::thread(run_job, library_path_, status_, job_number, std::move(job)).detach();
    return {};
  });
  if (!started) {
    std::lock_guard lock(status_->mutex);
    status_->state.running = false;
    status_->state.error = user_message(started.error());
  }
  return started;
}

nlohmann::json Jobs::snapshot() const {
  std::lock_guard lock(status_->mutex);
  const auto& state = status_->state;
  return nlohmann::json{
      {"done", state.done},
      {"error", optional_json(state.error)},
      {"folder", state.folder},
      {"kind", state.kind},
      {"report", state.report ? *state.report : nlohmann::json(nullptr)},
      {"running", state.running},
      {"total", state.total},
  };
}

}  // namespace serve
