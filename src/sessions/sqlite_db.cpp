/*
 * Wraps an SQLite connection and its prepared statements, turning failed result codes into
 * exceptions. A Database prepares a Statement, which is bound, stepped or run, and read column by
 * column while a row is current. JSON values go in through bind_json, numbers come back through
 * number, and holds tests a stored value against JSON by the same storage rules. These three must
 * agree on how each kind of number is kept, so a change to one concerns the others.
 */
#include "sessions/sqlite_db.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/error.hpp"

namespace zarno::sessions {

namespace {
[[noreturn]] void raise_text(const std::string& text) { throw Error(text, "SqliteError"); }
}  // namespace

Database::Database(const std::string& path) {
  // NOMUTEX turns off SQLite's own lock on the connection, so two threads must not use it at the
  // same time.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // The text is copied first because it belongs to the connection.
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    raise_text(text);
  }
  sqlite3_extended_result_codes(db_, 1);
  // The two connections on the file (sessions and checkpoints) wait for each
  // other instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  // Each connection keeps at most 256 KiB of pages (SQLite's default is
  // 2 MiB): the core holds several connections on one file, and reading a
  // long transcript once would otherwise leave its pages resident.
  exec("PRAGMA cache_size = -256");
}

Database::~Database() { close(); }

void Database::close() noexcept {
  if (db_) {
    // Statements still alive do not make this close fail: SQLite frees the connection once the
    // last of them is finalized. The null pointer makes a second close do nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Database::raise(int rc) const {
  if (!db_) raise_text("The database connection is not open");
  // Describes the most recent call on the connection, so raise must directly follow the call that
  // failed.
  const char* msg = sqlite3_errmsg(db_);
  raise_text(msg && *msg ? msg : sqlite3_errstr(rc));
}

// Runs every statement in the text, as the schema script needs, and discards any rows.
void Database::exec(const std::string& sql) {
  if (!db_) raise(SQLITE_MISUSE);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errstr(rc);
    // SQLite allocated the message, so it is copied above and then released with SQLite's own
    // function.
    sqlite3_free(err);
    raise_text(text);
  }
}

Statement Database::prepare(const std::string& sql) {
  if (!db_) raise(SQLITE_MISUSE);
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement of the text; a script belongs in exec.
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) raise(rc);
  return Statement(*this, stmt);
}

std::string Database::query_text(const std::string& sql) {
  auto st = prepare(sql);
  // No row and a NULL value both give an empty string.
  if (!st.step() || st.is_null(0)) return {};
  return st.text(0);
}

std::vector<std::string> Database::column_names(const std::string& table) {
  std::vector<std::string> names;
  auto st = prepare("PRAGMA table_info(" + table + ")");
  while (st.step()) names.push_back(st.text(1));
  return names;
}

int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, const std::string& text) {
  // Parameters count from 1, result columns from 0. SQLITE_TRANSIENT makes SQLite copy the text,
  // so temporaries such as "summary:" + thread_id may be passed.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}

Statement& Statement::bind_json(int index, const Json* value) {
  if (value == nullptr || value->is_null()) return bind_null(index);
  if (value->is_string()) return bind(index, value->get_ref<const std::string&>());
  // Tested before is_number_integer, which is also true for unsigned values and would turn the
  // large ones negative. 9223372036854775807 is bound as an integer, 9223372036854775808 as a BLOB
  // of 19 digits.
  if (value->is_number_unsigned()) {
    const std::uint64_t u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return bind(index, static_cast<std::int64_t>(u));
    // SQLite integers are signed 64-bit; larger counts are kept as their
    // decimal digits in a BLOB, which no column affinity converts.
    const std::string digits = std::to_string(u);
    int rc = sqlite3_bind_blob(stmt_, index, digits.data(), static_cast<int>(digits.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_->raise(rc);
    return *this;
  }
  if (value->is_number_integer()) return bind(index, value->get<std::int64_t>());
  if (value->is_number_float()) {
    double d = value->get<double>();
    int rc = sqlite3_bind_double(stmt_, index, d);
    if (rc != SQLITE_OK) db_->raise(rc);
    return *this;
  }
  // Reached by booleans, arrays and objects.
  throw Error("SQLite3 can only bind numbers, strings and null", "TypeError");
}

// Column values belong to the current row and must be read before the next step.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->raise(rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats an error that step has already raised. Clearing
  // the bindings keeps one row's values from leaking into the next.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Ask this before text(), because a conversion there can leave the reported type undefined.
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // Taken after the text call, so it is the length of the converted text. Using it keeps zero
  // bytes inside the string.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Json Statement::number(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, column);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
      const int n = sqlite3_column_bytes(stmt_, column);
      std::uint64_t u = 0;
      auto [end, ec] = std::from_chars(p, p + n, u);
      // The digits must fill the whole BLOB; an empty one also fails.
      if (p == nullptr || ec != std::errc() || end != p + n)
        raise_text("A stored number is neither an integer nor a real");
      return u;
    }
    default:
      return sqlite3_column_int64(stmt_, column);
  }
}

// Answers whether bind_json would store `value` as what the column already holds, so the storage
// class counts as well as the value.
bool Statement::holds(int column, const Json* value) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (value == nullptr || value->is_null()) return type == SQLITE_NULL;
  if (value->is_string()) {
    if (type != SQLITE_TEXT) return false;
    const auto& text = value->get_ref<const std::string&>();
    const auto* p = sqlite3_column_text(stmt_, column);
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    // The length 0 case skips memcmp, which must not be given a null pointer.
    return n == text.size() && (n == 0 || std::memcmp(p, text.data(), n) == 0);
  }
  if (value->is_number_unsigned()) {
    const std::uint64_t u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return type == SQLITE_INTEGER && sqlite3_column_int64(stmt_, column) == static_cast<std::int64_t>(u);
    if (type != SQLITE_BLOB) return false;
    const std::string digits = std::to_string(u);
    const auto* p = sqlite3_column_blob(stmt_, column);
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return n == digits.size() && std::memcmp(p, digits.data(), n) == 0;
  }
  if (value->is_number_integer())
    return type == SQLITE_INTEGER && sqlite3_column_int64(stmt_, column) == value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column) == d;
    // An INTEGER column stores 5.0 as the integer 5, so a whole real also matches an integer. 5.5
    // stays a real and is compared above.
    return type == SQLITE_INTEGER && static_cast<double>(sqlite3_column_int64(stmt_, column)) == d &&
           std::trunc(d) == d;
  }
  return false;
}

}  // namespace zarno::sessions
