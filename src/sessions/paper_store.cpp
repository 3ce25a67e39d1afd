/*
 * Persists a paper account in SQLite: balances, orders, and a key/value table shared by the start
 * time and free-form JSON documents. save writes balances, orders and the start time in one
 * transaction, so a reader never sees new balances beside old orders; the other methods are single
 * statements.
 */
#include "sessions/paper_store.hpp"

#include <filesystem>

namespace zarno::sessions {

namespace {
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS paper_account (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS paper_balances (
  asset TEXT PRIMARY KEY,
  free REAL NOT NULL,
  used REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS paper_orders (
  id TEXT PRIMARY KEY,
  symbol TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  record TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS paper_orders_by_time ON paper_orders (created_at);
)sql";

double real(const Statement& st, int column) { return st.number(column).get<double>(); }
}  // namespace

namespace {
// The database's folder exists before the database is opened.
const std::string& with_folder(const std::string& path) {
  std::error_code ignored;
  // Called from the constructor's initializer list, because db_ opens the file before the
  // constructor body runs. A bare file name has no parent and needs no folder.
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  return path;
}
}  // namespace

PaperStore::PaperStore(const std::string& path) : db_(with_folder(path)) {
  db_.exec("PRAGMA journal_mode = WAL");
  // A statement that meets another connection's lock waits up to 5000 ms before it fails as busy.
  db_.exec("PRAGMA busy_timeout = 5000");
  db_.exec(kSchema);
}

std::optional<std::int64_t> PaperStore::started_at() {
  auto st = db_.prepare("SELECT value FROM paper_account WHERE key = 'started_at'");
  if (!st.step()) return std::nullopt;
  return std::stoll(st.text(0));
}

std::vector<PaperBalanceRow> PaperStore::balances() {
  std::vector<PaperBalanceRow> out;
  auto st = db_.prepare("SELECT asset, free, used FROM paper_balances ORDER BY asset");
  while (st.step()) out.push_back(PaperBalanceRow{st.text(0), real(st, 1), real(st, 2)});
  return out;
}

std::vector<PaperOrderRow> PaperStore::orders() {
  std::vector<PaperOrderRow> out;
  // Orders with equal created_at fall back to rowid. A replaced row gets a new rowid, so saving A
  // again puts it after B of the same time.
  auto st = db_.prepare("SELECT id, symbol, status, created_at, record FROM paper_orders ORDER BY created_at, rowid");
  while (st.step()) out.push_back(PaperOrderRow{st.text(0), st.text(1), st.text(2), st.int64(3), Json::parse(st.text(4))});
  return out;
}

void PaperStore::save(const std::vector<PaperBalanceRow>& balances, const std::vector<PaperOrderRow>& orders,
                      std::int64_t now_ms) {
  in_transaction(db_, [&] {
    // Balances are replaced as a whole: an asset missing from the list disappears, and an empty
    // list clears the table. An asset listed twice breaks the primary key and fails the save.
    db_.exec("DELETE FROM paper_balances");
    auto put_balance = db_.prepare("INSERT INTO paper_balances (asset, free, used) VALUES (?, ?, ?)");
    for (const auto& b : balances) {
      const Json free = b.free, used = b.used;
      put_balance.bind(1, b.asset).bind_json(2, &free).bind_json(3, &used);
      put_balance.run();
      put_balance.reset();
    }
    // Orders are merged by id instead: a known id is overwritten, and stored orders absent from
    // the list stay.
    auto put_order = db_.prepare(
        "INSERT OR REPLACE INTO paper_orders (id, symbol, status, created_at, record) VALUES (?, ?, ?, ?, ?)");
    for (const auto& o : orders) {
      put_order.bind(1, o.id).bind(2, o.symbol).bind(3, o.status).bind(4, o.created_at).bind(5, o.record.dump());
      put_order.run();
      // SQLite accepts new bindings on a statement that has run only after a reset.
      put_order.reset();
    }
    // Only the first save sets the start time: saves at 1000 and then 2000 leave 1000.
    db_.prepare("INSERT OR IGNORE INTO paper_account (key, value) VALUES ('started_at', ?)")
        .bind(1, std::to_string(now_ms))
        .run();
  });
}

std::optional<Json> PaperStore::document(const std::string& key) {
  auto st = db_.prepare("SELECT value FROM paper_account WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return Json::parse(st.text(0));
}

void PaperStore::put_document(const std::string& key, const Json& document) {
  db_.prepare("INSERT OR REPLACE INTO paper_account (key, value) VALUES (?, ?)").bind(1, key).bind(2, document.dump()).run();
}

}  // namespace zarno::sessions
