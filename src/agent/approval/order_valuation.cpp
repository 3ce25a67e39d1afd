/*
 * Works out what an order intent is worth in US dollars, reading a market price through the
 * OrderValuation port only when the intent's own numbers are not enough. intent_value_usd picks
 * the formula by venue, checks each looked-up number before multiplying, and passes the product
 * through a final bounds check. Failed lookups and unsupported pairs come out as one "no price"
 * error, while an absurd value keeps its own error type.
 */
#include "agent/approval/order_valuation.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "agent/approval/approval_request.hpp"
#include "agent/approval/spending_limits.hpp"
#include "common/error.hpp"

namespace zarno::agent {

namespace {

using tools::IntentKind;
using tools::Side;
using tools::Venue;

// The price or size a lookup answers, which must be a finite number above 0.
double positive(double value) {
  // NaN fails the isfinite test, so a bad answer stops here and cannot spread into the product.
  if (!std::isfinite(value) || !(value > 0)) throw Error("the market answered " + shortest_decimal(value));
  return value;
}

// Zero passes, but negative values, NaN and a product that overflowed to infinity are refused
// along with those above the cap.
double checked_value(double value) {
  if (std::isfinite(value) && value >= 0 && value <= kMaxNotionalUsd) return value;
  throw ValueOutOfBounds("Order value of $" + (std::isfinite(value) ? dollars(value) : std::string("?")) +
              " is beyond any real order; nothing was sent");
}

}  // namespace

bool is_dollar_asset(std::string_view asset) {
  static constexpr std::array<std::string_view, 8> kDollars{"USD", "USDT", "USDC", "FDUSD", "BUSD", "TUSD", "USDP", "DAI"};
  // Only ASCII letters are raised, independent of the locale, so "usdt" matches. An empty asset
  // matches nothing, which is how a symbol without a slash gets refused.
  std::string upper(asset);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kDollars.begin(), kDollars.end(), upper) != kDollars.end();
}

std::string quote_of(const std::string& symbol) {
  const auto slash = symbol.find('/');
  if (slash == std::string::npos) return "";
  const auto colon = symbol.find(':', slash);
  // For "BTC/USDT:USDT" the slash is at 3 and the colon at 8, so 8 - 3 - 1 = 4 characters are
  // taken: "USDT".
  return symbol.substr(slash + 1, colon == std::string::npos ? std::string::npos : colon - slash - 1);
}

bool has_value(const tools::OrderIntent& intent) {
  switch (intent.kind) {
    case IntentKind::market:
    case IntentKind::limit:
    case IntentKind::stop_loss:
    case IntentKind::take_profit:
    case IntentKind::close:
    case IntentKind::reduce:
    case IntentKind::swap: return true;
    default: return false;
  }
}

// The coroutine keeps its own copy of the intent across suspensions, but holds the valuation by
// reference, so that object must outlive the await.
boost::asio::awaitable<double> intent_value_usd(OrderValuation& valuation, tools::OrderIntent intent) {
  const std::string no_price = "no price for " + intent.symbol;
  if (!has_value(intent)) throw Error(no_price);
  std::optional<double> value;
  std::optional<Error> failure;
  try {
    switch (intent.venue) {
      case Venue::spot: {
        if (!is_dollar_asset(quote_of(intent.symbol))) throw Error("the pair is not quoted in dollars");
        // The quote amount goes first because it already is the dollar value; no price is needed.
        if (intent.quote_amount) {
          value = *intent.quote_amount;
        } else if (intent.price) {
          value = intent.amount * *intent.price;
        } else {
          const double last = co_await valuation.spot_last_price(intent.symbol);
          value = intent.amount * positive(last);
        }
        break;
      }
      case Venue::usdm: {
        if (!is_dollar_asset(quote_of(intent.symbol))) throw Error("the contract is not settled in dollars");
        // The trigger takes precedence over a limit price, so an order carrying both is valued at
        // its trigger without a lookup.
        if (intent.trigger_price) {
          value = intent.amount * *intent.trigger_price;
        } else if (intent.price && intent.side == Side::buy) {
          value = intent.amount * *intent.price;
        } else {
          const std::string usdm = "usdm";
          const double read = co_await valuation.mark_price(intent.symbol, usdm);
          const double mark = positive(read);
          // A sell of 2 with a limit of 90 and a mark of 100 counts as 200, not 180; without a
          // limit price the mark alone is used.
          value = intent.amount * (intent.price ? std::max(*intent.price, mark) : mark);
        }
        break;
      }
      case Venue::coinm: {
        const double size = co_await valuation.contract_size_usd(intent.symbol);
        // The amount counts contracts here, not coins: 3 contracts of 100 dollars are worth 300.
        value = intent.amount * positive(size);
        break;
      }
      case Venue::jupiter: {
        const double price = co_await valuation.token_usd_price(intent.input_token);
        value = intent.amount * positive(price);
        break;
      }
      case Venue::external: break;
    }
  } catch (const std::exception& e) {
    failure = Error(no_price, e);
  }
  if (failure) throw *failure;
  if (!value) throw Error(no_price);
  // Checked outside the try block, so ValueOutOfBounds reaches the caller as itself instead of
  // being wrapped as a missing price.
  co_return checked_value(*value);
}

}  // namespace zarno::agent
