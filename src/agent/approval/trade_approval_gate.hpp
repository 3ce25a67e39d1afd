#pragma once
// The trade-approval gate: every tool whose declaration says it requires
// approval (tools::Tool::requires_approval) is held until the user decides.
//
// A held call builds a TradeApprovalRequest from its arguments (with the
// order's dollar size and leverage filled in where they can be found, see
// order_valuation.hpp), enters it in the pending table, sends it as a
// "trade_approval_request" stream event to the turn whose run made the call
// (RunContext::stream_event) and waits. `resolve` with the request's id lets
// the inner tool run with the same arguments (its result is the call's
// result) or answers {"success":false,"tool":<name>,"error":"Trade cancelled
// by user"} without calling it.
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
// Each request and decision is also written to the order audit log
// ("approval_requested", "approval_decided": approved, rejected, or
// auto_rejected with its reason).
//
// Spending limits (spending_limits.hpp), when set, are checked first: a call
// that adds exposure and breaks a limit, or whose notional cannot be worked
// out, answers the failure envelope with the refusal and is recorded as
// "spending_refused"; no request is shown and the tool does not run. The
// daily limit is checked again once the user approves (orders approved
// meanwhile count). An order that goes ahead is recorded as
// "spending_counted". With approvals switched off the limits still hold: the
// gate then wraps the gated tools with the limit check alone.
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
  std::shared_ptr<OrderValuation> valuation;            // null: requests carry what the arguments give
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

  // The same tools in the same order, each that requires approval replaced by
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
  // The limit check of one call: its notional when it counts and passes, the
  // refusal text when it breaks a limit (already logged and recorded).
  struct SpendingCheck {
    std::optional<double> notional;
    std::optional<std::string> refusal;
  };
  boost::asio::awaitable<SpendingCheck> check_spending(std::string tool, Json args);
  // The daily limit again for a checked order; the refusal when it no longer
  // fits (recorded), else the order is recorded as counted.
  std::optional<std::string> count_spending(const std::string& tool, const Json& args, double notional,
                                            const std::string& approval_id);
  std::optional<std::string> refuse_spending(const std::string& tool, const Json& args, const std::string& reason,
                                             std::optional<double> notional);
  double used_today() const;
  // Removes a pending entry as rejected without the user (its turn ended).
  void withdraw(const std::string& approval_id, const std::string& reason);
  void record_decision(const wire::TradeApprovalRequest& request, Decision decision, const std::string& reason);

  TradeApprovalGateOptions options_;
  std::map<std::string, Pending> pending_;
};

}  // namespace zarno::agent
