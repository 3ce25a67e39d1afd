#pragma once
// The trade-approval gate: every tool with a HeldAction (tools::Tool::held)
// is held until the user decides.
//
// A held call first works out its order intent (the tool's HeldAction:
// what the order or change does, checked against the exchange, nothing
// sent); a call whose intent cannot be made answers the failure envelope
// with the reason. The request the user sees is made from the intent alone
// (with the order's dollar value, order_valuation.hpp), entered in the
// pending table, sent as a "trade_approval_request" stream event to the turn
// whose run made the call (RunContext::stream_event), and the call waits.
// `resolve` with the request's id carries out exactly the approved intent
// (its result is the call's result) or answers {"success":false,"tool":
// <name>,"error":"Trade cancelled by user"} without sending anything.
//
// Nothing waits where no one can answer and nothing acts after its turn:
//  - a call whose run has no stream for the request (no sink, or the batch
//    form of a turn, which shows no requests) is rejected at once;
//  - when the turn's cancel signal fires while its request is pending (the
//    client disconnected, the session was deleted), the entry is removed as
//    rejected and the call ends; a later resolve of that id finds nothing.
// There is no time limit otherwise: a request waits until its turn's client
// answers or goes away.
//
// Each request (with its intent) and decision is also written to the order
// audit log ("approval_requested", "approval_decided": approved, rejected,
// or auto_rejected with its reason).
//
// An intent whose dollar value is beyond any real order (above $1e12, or not
// finite) is refused before anything is shown. Spending limits
// (spending_limits.hpp), when set, are checked next for an intent that adds
// exposure: one that breaks a limit, whose value cannot be worked out, or
// whose day's use cannot be read because the order log is unavailable,
// answers the failure envelope with the refusal and is recorded as
// "spending_refused"; no request is shown and the tool does not run. Once the
// user approves, the order is valued again with fresh prices and both limits
// are checked again (orders approved meanwhile count); the larger of the two
// values is recorded as "spending_counted", and an order whose line cannot be
// written is refused. With approvals switched off the limits still hold: the
// gate then wraps the held tools with the limit check alone.
//
// With paper trading on, a request for a Binance exchange names it with
// "-paper" ("binance-paper", "binance-futures-paper"), so the dialog and the
// audit log tell a simulated order from a real one.
//
// One gate serves every turn of the agent service; everything runs on the
// core's event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/approval/approval_request.hpp"
#include "agent/approval/order_valuation.hpp"
#include "agent/approval/spending_limits.hpp"
#include "common/clock.hpp"
#include "common/logger.hpp"
#include "exchange/order_audit.hpp"
#include "tools/tool.hpp"
#include "wire/records.hpp"

namespace zarno::agent {

struct TradeApprovalGateOptions {
  bool enabled = true;                                  // TRADE_APPROVAL_ENABLED, see trade_approval_enabled()
  std::shared_ptr<OrderValuation> valuation;            // null: requests carry no dollar value
  std::shared_ptr<exchange::OrderAudit> audit;          // null: nothing is recorded
  std::shared_ptr<const Clock> clock;                   // null: the system clock
  std::function<std::string()> new_id;                  // empty: a random version-4 UUID
  SpendingLimits limits;                                // none set: nothing is checked
  bool paper = false;                                   // Binance is the simulated account
  Logger logger;
};

class TradeApprovalGate : public std::enable_shared_from_this<TradeApprovalGate> {
 public:
  static std::shared_ptr<TradeApprovalGate> create(TradeApprovalGateOptions options);

  // The same tools in the same order, each with a HeldAction replaced by
  // its held form (same name, description and parameters). When the gate is
  // off it logs "Trade approval disabled via settings — HITL bypass active"
  // and returns the list as it is, or with a spending limit set, each such
  // tool behind the limit check alone.
  tools::ToolSet wrap_tools(tools::ToolSet tools);

  // Decides a pending request: removes it, logs "Trade approval resolved" and
  // lets its call go on; true. An id that is not pending (already decided,
  // withdrawn with its turn, or never issued) changes nothing: false, with
  // the "warn" record "Trade approval not found (may have expired or already
  // resolved)".
  bool resolve(const std::string& approval_id, bool approved);

  bool enabled() const { return options_.enabled; }
  // The request pending under `approval_id`, if any.
  std::optional<wire::TradeApprovalRequest> pending(const std::string& approval_id) const;

 private:
  enum class Decision { approved, rejected, auto_rejected };
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : wake(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    std::optional<Decision> decision;
  };
  struct Pending {
    wire::TradeApprovalRequest request;
    std::int64_t created_at = 0;
    std::shared_ptr<Waiter> waiter;
  };

  explicit TradeApprovalGate(TradeApprovalGateOptions options);
  boost::asio::awaitable<std::string> held_call(tools::ToolPtr inner, Json args, tools::ToolContext& ctx);
  boost::asio::awaitable<std::string> limited_call(tools::ToolPtr inner, Json args, tools::ToolContext& ctx);
  // The intent's value and the limit check: the value where there is one,
  // the refusal text when the order may not go ahead (already logged and
  // recorded).
  struct SpendingCheck {
    std::optional<double> notional;
    std::optional<std::string> refusal;
  };
  boost::asio::awaitable<SpendingCheck> check_spending(std::string tool, tools::OrderIntent intent);
  // The intent's dollar value now, or why there is none (`beyond`: above any
  // real order, refused whatever the limits). Needs the valuation.
  struct Valued {
    std::optional<double> notional;
    std::string failure;
    bool beyond = false;
  };
  boost::asio::awaitable<Valued> value_now(std::string tool, tools::OrderIntent intent);
  // The limits' refusal of an order of `notional` dollars, given the day's
  // use on the order log (an unavailable log is a refusal); none when it fits.
  std::optional<std::string> limit_refusal(double notional) const;
  // The check again once approved, with fresh prices; the refusal when the
  // order no longer fits (recorded), else the order is recorded as counted.
  boost::asio::awaitable<std::optional<std::string>> count_spending(std::string tool, tools::OrderIntent intent,
                                                                    double notional, std::string approval_id);
  std::optional<std::string> refuse_spending(const std::string& tool, const tools::OrderIntent& intent,
                                             const std::string& reason, std::optional<double> notional);
  bool limits_apply(const tools::OrderIntent& intent) const;
  double used_today() const;
  // Removes a pending entry as rejected without the user (its turn ended).
  void withdraw(const std::string& approval_id, const std::string& reason);
  void record_decision(const wire::TradeApprovalRequest& request, Decision decision, const std::string& reason);

  TradeApprovalGateOptions options_;
  std::map<std::string, Pending> pending_;
  bool bypass_announced_ = false;
};

}  // namespace zarno::agent
