#pragma once
// The one error type of the core: every fallible operation returns Result<T>.

#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "discipline.h"

namespace error {

enum class Kind {
  Sqlite,
  Io,
  InvalidNumber,
  Image,
  EventNotFound,
  AssetNotFound,
  Message,
  CloudFailure,
  // A helper program itself failed (cannot be started, fails its check): a reading job ends
  // with it rather than marking photos it never read.
  ProgramFailed,
  // A run of a helper program on one input ended by itself with a failure (an exit status, a
  // crash): the input's fault only while the program still passes its check.
  RunFailed,
  // A run of a helper program passed its time limit and was killed.
  TimedOut,
  // A run of a helper program was ended from outside (the system or another program sent it a
  // signal): the computer's fault, and what it was given is left as it was.
  Stopped,
  // A request to the model server failed: the reader is given up, the photo is not to blame.
  ModelServer,
  // Work of this program's own failed (a task threw, an image of its own could not be made): a
  // job ends with it, and no photo is blamed.
  Internal,
  // Every file of a photo that was read before is gone (a card taken out, a folder moved), or one
  // of its files went away while it was being read: the text names the file. Its earlier reading
  // stands; none is made from its small thumbnail.
  FilesGone,
  // The computer refused the work what it needed to go on (a thread, memory): the work ends with
  // the system's words, and nothing it was working on is to blame.
  ComputerFailed,
};

class Error {
 public:
  static Error sqlite(int code, std::string message);
  static Error io(std::error_code code);
  // An Io error of the code's kind with a sentence of our own in place of the system's text.
  static Error io(std::error_code code, std::string text);
  static Error io_errno(int errno_value) { return io(std::error_code(errno_value, std::generic_category())); }
  static Error invalid_number(std::string typed, recognize::Discipline discipline);
  static Error image(std::string text);
  static Error event_not_found() { return Error(Kind::EventNotFound); }
  static Error asset_not_found() { return Error(Kind::AssetNotFound); }
  static Error message(std::string text);
  static Error cloud_failure(std::string text);
  // With the errno value of a start that failed, when it did.
  static Error program_failed(std::string text, int errno_value = 0);
  static Error run_failed(std::string text);
  static Error timed_out(std::string text);
  static Error stopped(std::string text);
  static Error model_server(std::string text);
  // Internal: "errore interno", for work that ended without telling why.
  static Error internal();
  // Internal: "errore interno: " and what went wrong (what the work threw, say).
  static Error internal(std::string_view detail);
  // Internal, with a sentence of its own in place of "errore interno".
  static Error internal_sentence(std::string text);
  static Error files_gone(std::string path);
  // ComputerFailed, with the system's words for the code.
  static Error computer_failed(std::error_code code);

  Kind kind() const { return kind_; }
  // The payload text: the database's or codec's message, the typed number, the sentence.
  const std::string& text() const { return text_; }
  // The SQLite result code for Sqlite, the errno value for Io and for a program that could not
  // start; 0 otherwise.
  int code() const { return code_; }
  std::error_code io_code() const { return std::error_code(code_, std::generic_category()); }
  recognize::Discipline discipline() const { return discipline_; }
  // Whether this is a failure of the system (a device, memory, descriptors, permissions) rather
  // than a fact about the file it concerned (absent, a folder, too large): what was read or
  // written may well be sound.
  bool of_the_system() const;

  // Short English diagnostic text ("event not found", "sqlite: ..."); ready sentences as they are.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  int code_ = 0;
  recognize::Discipline discipline_{};
};

}  // namespace error

template <class T>
using Result = std::expected<T, error::Error>;
using Status = Result<void>;

// `return fail(error::Error::message("..."));` reads better than std::unexpected at every call.
inline std::unexpected<error::Error> fail(error::Error e) { return std::unexpected<error::Error>(std::move(e)); }

namespace error {

// What the work gives, or the computer's refusal that it threw (a thread that could not be started,
// memory short) as an error with the system's words.
template <class Work>
auto computer_failures_caught(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::system_error& e) {
    return fail(Error::computer_failed(e.code()));
  } catch (const std::bad_alloc&) {
    return fail(Error::computer_failed(std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace error
