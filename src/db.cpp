/*
 * Implements the SQLite wrappers. Connection owns the database handle and a cache of persistent
 * prepared statements keyed by their SQL text. A Stmt finalizes its statement when it is dropped,
 * unless it came from that cache; then it only resets it and clears its bindings, so the
 * connection can hand it out again. Row reads the current row of a statement, either loosely (NULL
 * becomes an empty or zero value) or checked (a wrong storage class is an SQLITE_MISMATCH error).
 * Txn holds the connection only while a transaction is open and rolls back in its destructor
 * unless commit cleared it.
 */
#include "db.h"

#include <string>
#include <utility>

namespace db {

// A failed open can still leave a handle whose message is more specific; with a null handle only
// the generic text for the result code is available.
error::Error sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return error::Error::sqlite(code, message ? message : "unknown error");
}

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Row::i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::f64(int col) const { return sqlite3_column_double(stmt_, col); }

// The byte count is taken after the text call, so it matches the UTF-8 conversion and keeps
// embedded zero bytes; a NULL column gives a null pointer and so an empty string.
std::string Row::text(int col) const {
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!data) return {};
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// NULL is tested first because text() alone would turn NULL into an empty string,
// indistinguishable from a stored ''.
std::optional<std::string> Row::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Row::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

std::optional<double> Row::opt_f64(int col) const {
  if (is_null(col)) return std::nullopt;
  return f64(col);
}

// A zero-length blob also yields a null pointer, so NULL and empty blobs both come back as an
// empty vector.
std::vector<std::uint8_t> Row::blob(int col) const {
  auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (!data) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, col));
}

namespace {

// SQLITE_NULL and any unknown code both fall to "null".
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// Example: checked_i64 on column 2 named "taken" that holds a float gives "column 2 (taken) holds
// real, expected integer".
error::Error Row::mismatch(int col, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string message = "column " + std::to_string(col) + " (" + (name ? name : "?") + ") holds " +
                        std::string(storage_class_name(sqlite3_column_type(stmt_, col))) + ", expected " +
                        std::string(expected);
  return error::Error::sqlite(SQLITE_MISMATCH, std::move(message));
}

Result<std::string> Row::checked_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(mismatch(col, "text"));
  return text(col);
}

// Only NULL is let through, as an empty optional; integers, reals and blobs still fail as
// mismatches.
Result<std::optional<std::string>> Row::checked_opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto value = checked_text(col);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Row::checked_i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(mismatch(col, "integer"));
  return i64(col);
}

// The source is left with a null handle, so its destructor does nothing.
Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

// Running the destructor first releases or resets the statement this object held before it takes
// over the other one.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    this->~Stmt();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

// A cached statement must stay prepared for the next prepare_cached, so it is only reset and
// unbound; the connection finalizes it on close.
Stmt::~Stmt() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// The code and message are the connection's latest, so this must be read right after the failing
// call.
error::Error Stmt::last_error() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return error::Error::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Status Stmt::bind_one(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(last_error());
  return {};
}

Status Stmt::bind_one(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(last_error());
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may end before the statement
// steps.
Status Stmt::bind_one(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return fail(last_error());
  return {};
}

Status Stmt::bind_one(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(last_error());
  return {};
}

// Both branches leave SQLite with its own copy or a zero length, so the span need not outlive the
// call.
Status Stmt::bind_one(int index, Blob value) {
  // An empty span may have no data pointer, which SQLite would store as NULL.
  if (value.bytes.empty()) {
    if (sqlite3_bind_zeroblob(stmt_, index, 0) != SQLITE_OK) return fail(last_error());
    return {};
  }
  if (sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(last_error());
  return {};
}

// The error is captured before the reset, and the reset leaves the statement ready to run again
// rather than stuck in its failed step.
Result<bool> Stmt::next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto error = last_error();
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

// Any rows are stepped past and dropped; sqlite3_changes counts the last INSERT, UPDATE or DELETE
// on the connection, so after a SELECT it repeats an earlier count.
Result<int> Stmt::run() {
  for (;;) {
    auto more = next();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

// The result of sqlite3_reset is ignored because it only repeats the error of a step that next()
// already reported.
Status Stmt::reset() {
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return fail(last_error());
  return {};
}

// conn_ is null after a commit or a move, so only an open, uncommitted transaction is rolled back;
// a failing rollback cannot be reported from here.
Txn::~Txn() {
  if (conn_) sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Txn::commit() {
  if (!conn_) return {};
  auto done = conn_->exec("COMMIT");
  if (!done) return done;  // the destructor rolls back
  // Clearing the pointer is what keeps the destructor from issuing ROLLBACK.
  conn_ = nullptr;
  return {};
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Wrapping the handle before rc is checked closes any handle a failed open allocated.
  Connection conn(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  if (int busy = sqlite3_busy_timeout(raw, 5000); busy != SQLITE_OK) return fail(sqlite_error(raw, busy));
  // A listing of a large event touches tens of megabytes of pages; with SQLite's 2 MiB default
  // every request would read them again from the operating system.
  if (auto pragmas = conn.exec("PRAGMA foreign_keys = ON; PRAGMA cache_size = -65536;"); !pragmas)
    return fail(pragmas.error());
  auto mode = conn.prepare("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (auto row = mode->next(); !row) return fail(row.error());
  return conn;
}

// The source map is cleared explicitly, since a moved-from container is only valid but unspecified
// and its close must not finalize these statements again.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized before the close; with statements still open, sqlite3_close_v2
// would only defer closing.
void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

error::Error Connection::last_error() const {
  return error::Error::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// The copy supplies the terminating zero that sqlite3_exec needs; SQLite's own message is copied
// and then freed with sqlite3_free.
Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(error::Error::sqlite(sqlite3_extended_errcode(db_), std::move(why)));
}

// The explicit length means the view need not be terminated; only the first statement in the text
// is compiled.
Result<Stmt> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(last_error());
  return Stmt(stmt, false);
}

// Lookups need the exact SQL text; a hit returns the same handle again, marked cached so its
// destructor resets it instead of finalizing it.
Result<Stmt> Connection::prepare_cached(const std::string& sql) {
  if (auto found = cache_.find(sql); found != cache_.end()) return Stmt(found->second, true);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return fail(last_error());
  cache_.emplace(sql, stmt);
  return Stmt(stmt, true);
}

Result<Txn> Connection::begin_write() {
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return Txn(this);
}

// A plain BEGIN is deferred and takes no lock until the first read.
Result<Txn> Connection::begin_read() {
  if (auto begun = exec("BEGIN"); !begun) return fail(begun.error());
  return Txn(this);
}

}  // namespace db
