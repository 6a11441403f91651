// The one place where the wording of every error lives; the page translates these sentences
// by exact match, so each byte matters.

#include <cerrno>

#include "serve.h"

namespace serve {
namespace {

// ENOENT from the file system and the FilesGone kind share this sentence, so the page can match
// both with one translation.
constexpr std::string_view missing_file_sentence = "File o cartella non trovati. Controlla il percorso.";

// Picks the sentence from the errno the error carries. Any errno other than ENOENT, EACCES or
// EPERM keeps the raw text after a fixed prefix.
std::string io_sentence(const error::Error& e) {
  switch (e.code()) {
    case ENOENT: return std::string(missing_file_sentence);
    case EACCES:
    case EPERM: return "Il programma non ha il permesso di leggere questa cartella.";
    default: return "Errore di lettura: " + e.text();
  }
}

// Aviation is checked against a fixed limit of seven letters or digits. Every other discipline
// puts its own max_digits into the sentence: a discipline with 4 gives "da 1 a 4 cifre".
std::string invalid_number_sentence(const error::Error& e) {
  if (e.discipline() == recognize::Discipline::Aviation)
    return "«" + e.text() + "» non è una marca né un numero di gara: fino a 7 lettere o cifre.";
  return "«" + e.text() + "» non è un numero di gara: da 1 a " + std::to_string(e.discipline().max_digits()) +
         " cifre, con al massimo una lettera.";
}

}  // namespace

// Each kind is listed in the switch. The kinds whose text is already a finished sentence pass it
// through unchanged.
std::string user_message(const error::Error& e) {
  switch (e.kind()) {
    case error::Kind::Sqlite: return "Errore della libreria: " + e.text();
    case error::Kind::Io: return io_sentence(e);
    case error::Kind::InvalidNumber: return invalid_number_sentence(e);
    case error::Kind::Image: return "Errore nell'immagine: " + e.text();
    case error::Kind::EventNotFound: return "Evento non trovato.";
    case error::Kind::AssetNotFound: return "Foto non trovata.";
    case error::Kind::FilesGone: return std::string(missing_file_sentence);
    case error::Kind::ComputerFailed: return "Il computer non ha potuto continuare il lavoro: " + e.text();
    case error::Kind::Message:
    case error::Kind::CloudFailure:
    case error::Kind::ProgramFailed:
    case error::Kind::RunFailed:
    case error::Kind::TimedOut:
    case error::Kind::Stopped:
    case error::Kind::ModelServer:
    case error::Kind::Internal: return e.text();
  }
  // Reached only for a kind value outside the listed enumerators.
  return e.text();
}

}  // namespace serve
