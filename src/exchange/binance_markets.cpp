/*
 * Turns one exchange-information answer into a MarketList and answers lookups on it. Each usable
 * row becomes a Market in one vector, and only after the last row are the two hash indexes filled,
 * because their keys view strings inside the vector's elements. A lookup goes from key to index to
 * element and hands back a pointer into the list. The spot check and the memory estimate read
 * finished markets and change nothing.
 */
#include "exchange/binance_markets.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/error.hpp"

namespace zarno::exchange {

namespace {

// A missing key and a value of another JSON type both give an empty string, so callers have one
// condition to test.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The date is taken in UTC, so a dated symbol does not depend on the host's time zone:
// 1758873600000 gives "250926".
std::string yymmdd(long long epoch_ms) {
  std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y%m%d", &tm);
  return buf;
}

// Heap bytes of one string. Texts of up to 15 characters are taken to sit inside the string
// object, which sizeof already counts; longer ones add their capacity plus the terminating zero.
std::size_t str_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

MarketList MarketList::from_exchange_info(const Json& info, BinanceApiKind api) {
  if (!info.is_object() || !info.contains("symbols") || !info["symbols"].is_array())
    throw Error(std::string("Binance ") + api_label(api) + " exchange information has no symbols", "ExchangeError");
  MarketList list;
  list.markets_.reserve(info["symbols"].size());
  std::vector<std::shared_ptr<const std::vector<std::string>>> type_lists;  // distinct order-type lists
  for (const Json& s : info["symbols"]) {
    if (!s.is_object()) continue;
    Market m;
    m.api = api;
    m.id = str(s, "symbol");
    m.base = str(s, "baseAsset");
    m.quote = str(s, "quoteAsset");
    // Without an id, base and quote no symbol can be formed, so such a row is skipped and the rest
    // of the list still loads.
    if (m.id.empty() || m.base.empty() || m.quote.empty()) continue;
    const std::string contract = str(s, "contractType");
    // The presence of the key, not its value, decides between spot and futures below.
    const bool has_contract = s.contains("contractType");
    long long delivery = s.contains("deliveryDate") && s["deliveryDate"].is_number() ? s["deliveryDate"].get<long long>() : 0;
    std::string status = str(s, "status");
    // Rows without `status` may carry their state as `contractStatus`. A row with neither stays in
    // the list as inactive.
    if (status.empty()) status = str(s, "contractStatus");
    m.active = status == "TRADING";
    if (!has_contract) {
      m.spot = true;
      m.symbol = m.base + "/" + m.quote;
      // Accepts both a flat list of names and a list of lists. It can only clear `active`, so a
      // market whose status is not TRADING is never switched back on.
      auto check = [&](const Json& perms) {
        if (!perms.is_array()) return;
        for (const Json& p : perms) {
          if (p.is_string() && p.get<std::string>() == "TRD_GRP_003") m.active = false;
          if (p.is_array()) {
            for (const Json& q : p)
              if (q.is_string() && q.get<std::string>() == "TRD_GRP_003") m.active = false;
          }
        }
      };
      if (s.contains("permissions")) check(s["permissions"]);
      if (s.contains("permissionSets")) check(s["permissionSets"]);
    } else {
      m.settle = str(s, "marginAsset");
      // Without a margin asset the API decides: a COIN-M contract settles in its base (BTC for
      // BTC/USD), any other in its quote.
      if (m.settle.empty()) m.settle = api == BinanceApiKind::coinm ? m.base : m.quote;
      // Either sign is enough, so a row with other contract text still counts as perpetual when it
      // has the perpetual delivery date.
      m.swap = contract == "PERPETUAL" || delivery == kPerpetualDeliveryDate;
      m.linear = m.settle == m.quote;
      m.inverse = m.settle == m.base;
      m.symbol = m.base + "/" + m.quote + ":" + m.settle;
      if (!m.swap) {
        m.symbol.push_back('-');
        m.symbol.append(yymmdd(delivery));
      }
    }
    // The size may come as a number or as text. Text must parse to its last character, and zero,
    // negative or non-finite sizes leave contract_size unset, so a reader never gets an unusable
    // multiplier.
    if (auto size = s.find("contractSize"); size != s.end()) {
      std::optional<double> v;
      if (size->is_number()) v = size->get<double>();
      else if (size->is_string()) {
        const std::string& text = size->get_ref<const std::string&>();
        double parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size()) v = parsed;
      }
      if (v && std::isfinite(*v) && *v > 0) m.contract_size = v;
    }
    if (s.contains("filters") && s["filters"].is_array()) {
      for (const Json& f : s["filters"]) {
        const std::string type = str(f, "filterType");
        if (type == "PRICE_FILTER") m.price_step = str(f, "tickSize");
        if (type == "LOT_SIZE") m.amount_step = str(f, "stepSize");
      }
    }
    std::vector<std::string> types;
    if (s.contains("orderTypes") && s["orderTypes"].is_array())
      for (const Json& t : s["orderTypes"])
        if (t.is_string()) types.push_back(t.get<std::string>());
    // Rows with equal order types share one list. The comparison includes order, and rows without
    // any types share an empty list, so order_types is never null after this step.
    for (const auto& known : type_lists)
      if (*known == types) m.order_types = known;
    if (!m.order_types) {
      m.order_types = std::make_shared<const std::vector<std::string>>(std::move(types));
      type_lists.push_back(m.order_types);
    }
    list.markets_.push_back(std::move(m));
  }
  // Must come before indexing: shrinking may move the elements, and short strings move with them,
  // which would leave the index keys pointing at freed memory.
  list.markets_.shrink_to_fit();
  for (std::size_t i = 0; i < list.markets_.size(); ++i) {
    // emplace keeps the first entry, so with a duplicate symbol or id the earlier row is the one
    // found.
    list.by_symbol_.emplace(list.markets_[i].symbol, i);
    list.by_id_.emplace(list.markets_[i].id, i);
  }
  return list;
}

void require_spot_market(const Market& market) {
  if (market.spot) return;
  if (market.swap) throw Error(market.symbol + " is a perpetual market: use the perpetual tools");
  throw Error(market.symbol + " is a dated futures market: spot orders take spot markets only");
}

// The symbol index is asked first, so it wins if a key matches both. The pointer refers to the
// list's own storage and must not outlive it; null means unknown.
const Market* MarketList::find(const std::string& key) const {
  if (auto it = by_symbol_.find(std::string_view(key)); it != by_symbol_.end()) return &markets_[it->second];
  if (auto it = by_id_.find(std::string_view(key)); it != by_id_.end()) return &markets_[it->second];
  return nullptr;
}

std::size_t MarketList::memory_bytes() const {
  std::size_t n = sizeof(*this) + markets_.capacity() * sizeof(Market);
  // Order-type lists are shared, so they are remembered by address and each is counted once.
  std::vector<const std::vector<std::string>*> counted;
  for (const Market& m : markets_) {
    n += str_bytes(m.id) + str_bytes(m.symbol) + str_bytes(m.base) + str_bytes(m.quote) + str_bytes(m.settle) +
         str_bytes(m.price_step) + str_bytes(m.amount_step);
    const auto* types = m.order_types.get();
    if (types && std::find(counted.begin(), counted.end(), types) == counted.end()) {
      counted.push_back(types);
      n += sizeof(*types) + types->capacity() * sizeof(std::string) + 2 * sizeof(long);  // with its control block
      for (const auto& t : *types) n += str_bytes(t);
    }
  }
  // Hash indexes: one node (key view, value, next pointer, cached hash) per entry plus the buckets.
  for (const auto* index : {&by_symbol_, &by_id_})
    n += index->bucket_count() * sizeof(void*) +
         index->size() * (sizeof(std::string_view) + sizeof(std::size_t) + 2 * sizeof(void*));
  return n;
}

}  // namespace zarno::exchange
