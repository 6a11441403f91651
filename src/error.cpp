/*
 * Builds each kind of Error through its named constructors, each setting only the fields its kind
 * uses. It also reads errors back: of_the_system sorts failures of the system from facts about a
 * file, and display turns an error into one line of text.
 */
#include "error.h"

#include <cerrno>

namespace error {

Error Error::sqlite(int code, std::string message) {
  Error e(Kind::Sqlite);
  e.code_ = code;
  e.text_ = std::move(message);
  return e;
}

// The system's own message for the code becomes the text.
Error Error::io(std::error_code code) {
  Error e(Kind::Io);
  e.code_ = code.value();
  e.text_ = code.message();
  return e;
}

Error Error::io(std::error_code code, std::string text) {
  Error e(Kind::Io);
  e.code_ = code.value();
  e.text_ = std::move(text);
  return e;
}

// The typed text is kept unchanged as the text, together with the discipline passed in.
Error Error::invalid_number(std::string typed, recognize::Discipline discipline) {
  Error e(Kind::InvalidNumber);
  e.text_ = std::move(typed);
  e.discipline_ = discipline;
  return e;
}

Error Error::image(std::string text) { return Error(Kind::Image, std::move(text)); }

Error Error::message(std::string text) { return Error(Kind::Message, std::move(text)); }

Error Error::cloud_failure(std::string text) { return Error(Kind::CloudFailure, std::move(text)); }

// code() gives errno_value, which defaults to 0 when no start failed.
Error Error::program_failed(std::string text, int errno_value) {
  Error e(Kind::ProgramFailed, std::move(text));
  e.code_ = errno_value;
  return e;
}

Error Error::run_failed(std::string text) { return Error(Kind::RunFailed, std::move(text)); }

Error Error::timed_out(std::string text) { return Error(Kind::TimedOut, std::move(text)); }

Error Error::stopped(std::string text) { return Error(Kind::Stopped, std::move(text)); }

Error Error::model_server(std::string text) { return Error(Kind::ModelServer, std::move(text)); }

Error Error::internal() { return Error(Kind::Internal, "errore interno"); }

Error Error::internal(std::string_view detail) {
  return Error(Kind::Internal, "errore interno: " + std::string(detail));
}

Error Error::internal_sentence(std::string text) { return Error(Kind::Internal, std::move(text)); }

Error Error::files_gone(std::string path) { return Error(Kind::FilesGone, std::move(path)); }

Error Error::computer_failed(std::error_code code) { return Error(Kind::ComputerFailed, code.message()); }

// Io errors whose errno says the path is absent, a folder, too large, a loop or too long are facts
// about the file. Any other Io code, and every ComputerFailed, counts as the system's. Example:
// ENOENT gives false, EACCES gives true.
bool Error::of_the_system() const {
  if (kind_ == Kind::ComputerFailed) return true;
  if (kind_ != Kind::Io) return false;
  switch (code_) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EFBIG:
    case ELOOP:
    case ENAMETOOLONG: return false;
    default: return true;
  }
}

// Kinds with a fixed label ignore the text, and kinds that carry a ready sentence return it
// unchanged.
std::string Error::display() const {
  switch (kind_) {
    case Kind::Sqlite: return "sqlite: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::InvalidNumber: return "invalid manual number: " + text_;
    case Kind::Image: return "image: " + text_;
    case Kind::EventNotFound: return "event not found";
    case Kind::AssetNotFound: return "asset not found";
    case Kind::FilesGone: return "file not found: " + text_;
    case Kind::ComputerFailed: return "system: " + text_;
    case Kind::Message:
    case Kind::CloudFailure:
    case Kind::ProgramFailed:
    case Kind::RunFailed:
    case Kind::TimedOut:
    case Kind::Stopped:
    case Kind::ModelServer:
    case Kind::Internal: return text_;
  }
  // Reached only by a Kind value outside the enumerators.
  return text_;
}

}  // namespace error
