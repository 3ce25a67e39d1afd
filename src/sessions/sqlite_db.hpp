#pragma once
// A thin RAII layer over the SQLite C API for the session database.
// Every failure throws zarno::Error of kind "SqliteError" whose message is
// SQLite's own text (for example "NOT NULL constraint failed: chat_messages.content").
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "common/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zarno::sessions {

class Statement;

class Database {
 public:
  // Opens (creating when missing) the file at `path`.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const noexcept { return db_ != nullptr; }
  void close() noexcept;

  // Runs one or more statements that return no rows.
  void exec(const std::string& sql);
  Statement prepare(const std::string& sql);
  // First column of the first row of a PRAGMA or query, as text.
  std::string query_text(const std::string& sql);
  // Names of the columns of `table`, from PRAGMA table_info.
  std::vector<std::string> column_names(const std::string& table);
  int changes() const;

  sqlite3* handle() const noexcept { return db_; }
  [[noreturn]] void raise(int rc) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // Binds a JSON value: strings as text, numbers as integers or reals, null
  // as NULL. An unsigned integer above the signed 64-bit range is stored as a
  // BLOB of its decimal digits (`number` reads it back unchanged). Booleans,
  // objects and arrays cannot be stored and throw a "TypeError".
  Statement& bind_json(int index, const Json* value);

  // Advances to the next row; false when done.
  bool step();
  // Runs to completion (statements without rows).
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::int64_t int64(int column) const;
  // An INTEGER column as an integer, a REAL one as a double, a BLOB of
  // decimal digits (see `bind_json`) as an unsigned integer; any other BLOB
  // throws "SqliteError".
  Json number(int column) const;
  // True when the column holds what `bind_json(value)` into a column of
  // INTEGER or TEXT affinity stores: the same text bytes, the same integer
  // (a whole real counts as that integer, as the affinity converts it), the
  // same real, the same digits of a large unsigned count, or NULL for a
  // missing or null value. Reads the column without copying it.
  bool holds(int column, const Json* value) const;

 private:
  Database* db_;
  sqlite3_stmt* stmt_;
};

// Runs `fn` inside BEGIN IMMEDIATE ... COMMIT; any exception rolls back and
// is rethrown.
template <typename Fn>
auto in_transaction(Database& db, Fn&& fn) {
  db.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      db.exec("COMMIT");
    } else {
      auto result = fn();
      db.exec("COMMIT");
      return result;
    }
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace zarno::sessions
