#pragma once
// Thin RAII wrappers over the SQLite C API: a connection, prepared statements with
// positional parameters, and transactions that roll back unless committed.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"

namespace db {

struct Blob {
  std::span<const std::uint8_t> bytes;
};

// One result row; valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;
  std::optional<double> opt_f64(int col) const;
  std::vector<std::uint8_t> blob(int col) const;

  // Strict reads: NULL, or a value stored with another type, is an error (SQLITE_MISMATCH)
  // instead of an empty or converted value.
  Result<std::string> checked_text(int col) const;
  Result<std::optional<std::string>> checked_opt_text(int col) const;
  Result<std::int64_t> checked_i64(int col) const;

 private:
  error::Error mismatch(int col, std::string_view expected) const;

  sqlite3_stmt* stmt_;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1..n, in order.
  template <class... Args>
  Status bind(const Args&... args) {
    int index = 0;
    Status status;
    ((status ? (status = bind_one(++index, args), 0) : 0), ...);
    return status;
  }

  // Steps once: true while a row is ready (read it with row()), false when done.
  Result<bool> next();
  Row row() const { return Row(stmt_); }
  // Steps to the end; answers the number of rows changed.
  Result<int> run();
  Status reset();

 private:
  Status bind_one(int index, std::int64_t value);
  Status bind_one(int index, int value) { return bind_one(index, static_cast<std::int64_t>(value)); }
  Status bind_one(int index, unsigned value) { return bind_one(index, static_cast<std::int64_t>(value)); }
  Status bind_one(int index, bool value) { return bind_one(index, static_cast<std::int64_t>(value)); }
  Status bind_one(int index, double value);
  Status bind_one(int index, std::string_view value);
  Status bind_one(int index, const std::string& value) { return bind_one(index, std::string_view(value)); }
  Status bind_one(int index, const char* value) { return bind_one(index, std::string_view(value)); }
  Status bind_one(int index, std::nullopt_t);
  Status bind_one(int index, Blob value);
  template <class T>
  Status bind_one(int index, const std::optional<T>& value) {
    return value ? bind_one(index, *value) : bind_one(index, std::nullopt);
  }

  error::Error last_error() const;

  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Connection;

// A transaction that rolls back in its destructor unless commit() succeeded.
class Txn {
 public:
  explicit Txn(Connection* conn) : conn_(conn) {}
  Txn(Txn&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();
  Status commit();

 private:
  Connection* conn_;
};

class Connection {
 public:
  Connection() = default;
  // Opens (creating when absent) with WAL, foreign keys on and a 5-second busy timeout.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  // Runs a batch of statements without parameters.
  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // A statement kept prepared in the connection's cache; reset when the Stmt goes away.
  Result<Stmt> prepare_cached(const std::string& sql);

  // Runs one statement to its end; answers the number of rows changed.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(args...); !bound) return fail(bound.error());
    return stmt->run();
  }

  // Write transactions take the write lock at once, so a busy library waits instead of
  // failing on the first write after a read.
  Result<Txn> begin_write();
  Result<Txn> begin_read();

  error::Error last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Prepares and binds one statement, then hands every row to `read`.
template <class... Args, class Read>
Status for_each_row(Connection& conn, std::string_view sql, Read&& read, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(args...); !bound) return fail(bound.error());
  for (;;) {
    auto more = stmt->next();
    if (!more) return fail(more.error());
    if (!*more) return {};
    read(stmt->row());
  }
}

// Steps a bound statement to its end, handing every row to `read`, which answers a Status: the
// first row that cannot be read ends the reading with its error.
template <class Read>
Status read_rows(Stmt& stmt, Read&& read) {
  for (;;) {
    auto more = stmt.next();
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (auto done = read(stmt.row()); !done) return fail(done.error());
  }
}

// Prepares and binds one statement, then reads its rows as read_rows does.
template <class... Args, class Read>
Status for_each_checked_row(Connection& conn, std::string_view sql, Read&& read, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(args...); !bound) return fail(bound.error());
  return read_rows(*stmt, read);
}

// The first column of the first row, or none when the query finds no row.
template <class... Args>
Result<std::optional<std::string>> first_text(Connection& conn, std::string_view sql, const Args&... args) {
  std::optional<std::string> found;
  auto read = for_each_row(
      conn, sql, [&](const Row& row) { if (!found) found = row.text(0); }, args...);
  if (!read) return fail(read.error());
  return found;
}

// The error of a failed call on a raw handle.
error::Error sqlite_error(sqlite3* db, int code);

}  // namespace db
