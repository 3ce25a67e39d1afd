#pragma once
// The simulated trading account of paper mode, kept in the session database
// beside the sessions, in tables of its own (created when missing, so a
// database written before paper mode opens unchanged):
//   paper_account   key/value facts of the account ("started_at": when the
//                   starting balances were put in; "perps/usdm": the
//                   perpetual account as one JSON document)
//   paper_balances  asset, free, used (held by resting orders)
//   paper_orders    id, symbol, status, created_at, record (the order as JSON,
//                   in the exchange layer's shape)
// The store knows nothing of trading: the exchange layer's paper adapter
// decides what the rows hold. Failures throw "SqliteError".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "sessions/sqlite_db.hpp"

namespace zarno::sessions {

struct PaperBalanceRow {
  std::string asset;
  double free = 0;
  double used = 0;
  bool operator==(const PaperBalanceRow&) const = default;
};

struct PaperOrderRow {
  std::string id;
  std::string symbol;
  std::string status;
  std::int64_t created_at = 0;
  Json record;
  bool operator==(const PaperOrderRow&) const = default;
};

class PaperStore {
 public:
  // Opens (creating when missing) the database at `path` and its paper tables.
  explicit PaperStore(const std::string& path);

  // When the account got its starting balances; none before the first save.
  std::optional<std::int64_t> started_at();
  std::vector<PaperBalanceRow> balances();
  // Oldest first.
  std::vector<PaperOrderRow> orders();

  // In one transaction: every balance replaced by `balances`, each of
  // `orders` inserted or replaced by id, and the start time set when unset.
  void save(const std::vector<PaperBalanceRow>& balances, const std::vector<PaperOrderRow>& orders,
            std::int64_t now_ms);

  // A JSON document kept under `key` in paper_account; none when never put.
  std::optional<Json> document(const std::string& key);
  void put_document(const std::string& key, const Json& document);

 private:
  Database db_;
};

}  // namespace zarno::sessions
