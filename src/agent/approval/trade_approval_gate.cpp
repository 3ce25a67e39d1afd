/*
 * Stands between the agent's held tools and the exchange: a call runs its order when the checks
 * pass and, with approvals on, the user agrees. The call is turned into an intent, which is valued
 * and checked against the limits; held_call then parks its coroutine on a Waiter in the pending
 * table until resolve() or withdraw() sets a decision. An approved order that the limits cover is
 * valued and checked once more and counted in the audit log before execute runs. The pending table
 * has no lock, so everything that touches it must run on the one event loop.
 */
#include "agent/approval/trade_approval_gate.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/run_context.hpp"
#include "common/error.hpp"
#include "sessions/session_store.hpp"
#include "tools/envelope.hpp"

namespace zarno::agent {

namespace asio = boost::asio;

// The constructor is private, so make_shared cannot reach it. The gate has to be owned by a
// shared_ptr, because wrap_tools and the coroutines call shared_from_this().
std::shared_ptr<TradeApprovalGate> TradeApprovalGate::create(TradeApprovalGateOptions options) {
  return std::shared_ptr<TradeApprovalGate>(new TradeApprovalGate(std::move(options)));
}

TradeApprovalGate::TradeApprovalGate(TradeApprovalGateOptions options) : options_(std::move(options)) {
  // After these defaults the audit, clock and id source are called without a null check. The
  // valuation has no default and is tested where it is needed.
  if (!options_.audit) options_.audit = exchange::no_order_audit();
  if (!options_.clock) options_.clock = std::make_shared<SystemClock>();
  if (!options_.new_id) options_.new_id = [] { return sessions::random_uuid_v4(); };
}

tools::ToolSet TradeApprovalGate::wrap_tools(tools::ToolSet tools) {
  if (!options_.enabled && !bypass_announced_) {
    options_.logger.info("Trade approval disabled via settings \xE2\x80\x94 HITL bypass active");
    bypass_announced_ = true;  // the external tools are wrapped later: said once
  }
  for (auto& tool : tools) {
    if (!tool->held) continue;
    // The copy keeps the name and parameters and gets a new body; the original stays untouched as
    // `inner`, whose HeldAction does the work. Each wrapped body also holds the gate by a strong
    // pointer, so the gate lives as long as its tools.
    auto held = std::make_shared<tools::Tool>(*tool);
    if (options_.enabled) {
      held->body = [self = shared_from_this(), inner = tool](const Json& args, tools::ToolContext& ctx) {
        return self->held_call(inner, args, ctx);
      };
    } else {
      // This branch depends on `enabled` alone. Even with no limit set the call passes through
      // limited_call, which still refuses a value beyond any real order.
      held->body = [self = shared_from_this(), inner = tool](const Json& args, tools::ToolContext& ctx) {
        return self->limited_call(inner, args, ctx);
      };
    }
    tool = std::move(held);
  }
  return tools;
}

namespace {

// The intent of a held call, or the failure envelope when it cannot be made.
struct IntentOrRefusal {
  std::optional<tools::OrderIntent> intent;
  std::string refusal;
};

// Exactly one of the two results is filled: the intent, or the envelope the caller returns as it
// is. The parameters are references, so the caller must await this at once, while its own frame
// keeps them alive.
asio::awaitable<IntentOrRefusal> intent_of(const tools::Tool& tool, const Json& args, tools::ToolContext& ctx,
                                           const Logger& logger) {
  IntentOrRefusal out;
  try {
    out.intent = co_await tool.held->intent(args, ctx);
  } catch (const std::exception& e) {
    logger.info("Held call refused before a request", Json{{"toolName", tool.name}, {"error", failure_text(e)}});
    out.refusal = tools::error_response(tool.name, e);
  }
  co_return out;
}

Json intent_fields(const std::string& tool, const tools::OrderIntent& intent) {
  return Json{{"tool", tool}, {"symbol", intent.symbol}, {"intent", tools::to_json(intent)}};
}

}  // namespace

double TradeApprovalGate::used_today() const {
  // The first ten characters of the ISO time are the UTC date. The day's use is summed from the
  // log on each call and not kept in a counter, so it starts from 0 at UTC midnight without a
  // reset.
  const std::string day = iso_time_utc(options_.clock->now_ms()).substr(0, 10);
  return spent_on_day(options_.audit->read_lines(), day);
}

bool TradeApprovalGate::limits_apply(const tools::OrderIntent& intent) const {
  return options_.limits.any() && intent.adds_exposure;
}

std::optional<std::string> TradeApprovalGate::refuse_spending(const std::string& tool,
                                                              const tools::OrderIntent& intent,
                                                              const std::string& reason,
                                                              std::optional<double> notional) {
  options_.logger.warn("Order refused by the spending limit",
                       Json{{"toolName", tool}, {"symbol", intent.symbol}, {"reason", reason}});
  Json fields = intent_fields(tool, intent);
  fields["reason"] = reason;
  // Left out when the order could not be valued, so a refusal line without notionalUsd means there
  // was no amount to judge.
  if (notional) fields["notionalUsd"] = *notional;
  options_.audit->record("spending_refused", std::move(fields));
  return reason;
}

asio::awaitable<TradeApprovalGate::Valued> TradeApprovalGate::value_now(std::string tool, tools::OrderIntent intent) {
  auto self = shared_from_this();
  Valued v;
  try {
    v.notional = co_await intent_value_usd(*options_.valuation, intent);
  } catch (const ValueOutOfBounds& e) {
    // `beyond` makes check_spending refuse the order even when no limit applies. The other
    // failures below leave it false, so they stop only an order that a limit covers; any other
    // goes on without a dollar value.
    v.failure = e.message();
    v.beyond = true;
  } catch (const std::exception& e) {
    v.failure = "cannot check the spending limit: " + error_message(e);
    options_.logger.warn("Trade approval valuation failed", Json{{"toolName", tool}, {"error", failure_text(e)}});
  }
  co_return v;
}

std::optional<std::string> TradeApprovalGate::limit_refusal(double notional) const {
  // Tested even when only the per-order limit is set, because the order must later leave its
  // "spending_counted" line in this log.
  if (!options_.audit->available()) return kOrderLogUnavailable;
  double used = 0;
  // Without a daily limit the log is not read and `used` stays 0. With a daily limit of $500 and
  // $450 used, an order of $60 would make $510 and is refused.
  if (options_.limits.max_daily_usd) {
    try {
      used = used_today();
    } catch (const std::exception& e) {
      options_.logger.warn("Order log could not be read", Json{{"error", failure_text(e)}});
      return kOrderLogUnavailable;
    }
  }
  return spending_refusal(options_.limits, notional, used);
}

asio::awaitable<TradeApprovalGate::SpendingCheck> TradeApprovalGate::check_spending(std::string tool,
                                                                                     tools::OrderIntent intent) {
  auto self = shared_from_this();
  SpendingCheck check;
  const bool limited = limits_apply(intent);
  Valued v;
  // The value is worked out even when no limit applies, since the approval request shows it. A
  // limited intent that cannot be valued here gets a failure text and is refused below.
  if (has_value(intent) && options_.valuation) {
    v = co_await value_now(tool, intent);
  } else if (limited) {
    v.failure = "cannot check the spending limit: no price for " + intent.symbol;
  }
  // A value beyond any real order is refused whatever the limits; a missing
  // value only where a limit needs it.
  if (v.beyond || (limited && !v.failure.empty())) {
    check.refusal = refuse_spending(tool, intent, v.failure, std::nullopt);
    co_return check;
  }
  check.notional = v.notional;
  if (!limited) co_return check;
  if (auto refusal = limit_refusal(*check.notional)) {
    check.refusal = refuse_spending(tool, intent, *refusal, check.notional);
    check.notional.reset();
  }
  co_return check;
}

asio::awaitable<std::optional<std::string>> TradeApprovalGate::count_spending(std::string tool,
                                                                              tools::OrderIntent intent,
                                                                              double notional,
                                                                              std::string approval_id) {
  auto self = shared_from_this();
  // Valued again at approval: the market may have moved while the user read.
  if (options_.valuation) {
    const Valued v = co_await value_now(tool, intent);
    if (!v.notional) co_return refuse_spending(tool, intent, v.failure, notional);
    // The larger value counts. An order shown at $100 and now worth $104 counts as 104; if it fell
    // to $97 it still counts as the 100 the user saw.
    notional = std::max(notional, *v.notional);
  }
  // From this check to the record below there must be no co_await. On the one event loop no other
  // order can then read the day's use in between. With $400 of $500 used and two $80 orders
  // approved together, the first is written and makes 480, and the second then finds 560 and is
  // refused.
  if (auto refusal = limit_refusal(notional)) co_return refuse_spending(tool, intent, *refusal, notional);
  Json fields = intent_fields(tool, intent);
  fields["notionalUsd"] = notional;
  if (!approval_id.empty()) fields["approvalId"] = approval_id;
  // The count must be on disk before the order can leave, or tomorrow's
  // check would not see it.
  if (!options_.audit->record("spending_counted", std::move(fields))) {
    co_return refuse_spending(tool, intent, kOrderLogUnavailable, notional);
  }
  co_return std::nullopt;
}

// The path with approvals off: intent, check, count, execute, with no request and no waiting. An
// intent that adds no exposure skips the count, and its line is written without an approvalId when
// it does count.
asio::awaitable<std::string> TradeApprovalGate::limited_call(tools::ToolPtr inner, Json args, tools::ToolContext& ctx) {
  auto self = shared_from_this();
  const IntentOrRefusal made = co_await intent_of(*inner, args, ctx, options_.logger);
  if (!made.intent) co_return made.refusal;
  const SpendingCheck check = co_await check_spending(inner->name, *made.intent);
  if (check.refusal) co_return tools::error_response(inner->name, *check.refusal);
  if (limits_apply(*made.intent)) {
    if (auto refusal = co_await count_spending(inner->name, *made.intent, *check.notional, "")) {
      co_return tools::error_response(inner->name, *refusal);
    }
  }
  co_return co_await inner->held->execute(*made.intent, args, ctx);
}

// Returns a copy, so the caller's request stays valid after the entry leaves the table.
std::optional<wire::TradeApprovalRequest> TradeApprovalGate::pending(const std::string& approval_id) const {
  auto it = pending_.find(approval_id);
  if (it == pending_.end()) return std::nullopt;
  return it->second.request;
}

void TradeApprovalGate::record_decision(const wire::TradeApprovalRequest& request, Decision decision,
                                        const std::string& reason) {
  Json fields{{"approvalId", request.approval_id}, {"tool", request.tool_name}};
  switch (decision) {
    case Decision::approved: fields["decision"] = "approved"; break;
    case Decision::rejected: fields["decision"] = "rejected"; break;
    case Decision::auto_rejected:
      fields["decision"] = "auto_rejected";
      fields["reason"] = reason;
      break;
  }
  options_.audit->record("approval_decided", std::move(fields));
}

asio::awaitable<std::string> TradeApprovalGate::held_call(tools::ToolPtr inner, Json args, tools::ToolContext& ctx) {
  auto self = shared_from_this();
  const std::string& name = inner->name;
  auto* run = dynamic_cast<RunContext*>(&ctx);
  // Empty both when the context is not a RunContext and when the run has no stream sink; either
  // way the call is rejected below without waiting.
  const std::function<void(const wire::StreamEvent&)> deliver = run ? run->stream_event : nullptr;
  const CancelSignalPtr cancel = ctx.cancel;
  auto turn_ended = [&cancel] { return cancel && cancel->cancelled(); };
  const std::string id = options_.new_id();

  // What the call would do, worked out before anything is shown or sent.
  const IntentOrRefusal made = co_await intent_of(*inner, args, ctx, options_.logger);
  if (!made.intent) co_return made.refusal;
  const tools::OrderIntent& intent = *made.intent;

  // The limits come before anything is shown: a refused order never reaches the user.
  const SpendingCheck spending = co_await check_spending(name, intent);
  if (spending.refusal) co_return tools::error_response(name, *spending.refusal);

  wire::TradeApprovalRequest request = build_approval_request(intent, name, id, spending.notional);
  // Binance is the simulated account; an external server is never one, whatever its name.
  const bool on_binance = intent.venue == tools::Venue::spot || tools::is_perpetual(intent.venue);
  // Done before the request is logged, sent and stored, so all three carry the same exchange name.
  if (options_.paper && on_binance) request.exchange += "-paper";
  options_.logger.info("Trade approval requested \xE2\x80\x94 pausing tool execution",
                       Json{{"approvalId", id}, {"toolName", name}, {"symbol", request.symbol}});
  options_.audit->record("approval_requested", Json{{"approvalId", id},
                                                    {"tool", name},
                                                    {"request", wire::encode(request)},
                                                    {"intent", tools::to_json(intent)}});
  const wire::StreamEvent event = wire::stream::TradeApprovalRequest{request};

  // No one can answer: refused at once rather than left waiting.
  std::string refusal;
  // The request is already in the audit log here, so an automatic rejection also leaves its pair
  // of lines. The turn is tested because it may have ended while the intent was being made or
  // valued, when there was no entry to withdraw.
  if (!deliver) {
    options_.logger.warn("Trade approval event emitted but no active stream to receive it",
                         Json{{"event", wire::encode(event)}});
    refusal = "no client can answer the request";
  } else if (turn_ended()) {
    refusal = "the turn ended before a decision";
  }
  if (!refusal.empty()) {
    options_.logger.info("Trade rejected automatically", Json{{"approvalId", id}, {"toolName", name}, {"reason", refusal}});
    record_decision(request, Decision::auto_rejected, refusal);
    co_return trade_cancelled_result(name);
  }

  // Shared by this coroutine and the table entry, so the decision outlives the entry's removal.
  // The timer's expiry is the latest time point there is; in practice the wait ends by
  // wake.cancel(). The loop below tests the decision first, because cancelling a timer nobody
  // waits on yet wakes no one.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  // Entered before the event is sent, so an answer that comes back during delivery already finds
  // its entry.
  pending_.emplace(id, Pending{request, options_.clock->now_ms(), waiter});
  std::size_t cancel_token = 0;
  if (cancel) {
    // The weak pointer keeps the cancel signal from holding the gate alive.
    cancel_token = cancel->on_cancel([weak = weak_from_this(), id] {
      if (auto gate = weak.lock()) gate->withdraw(id, "the turn ended before a decision");
    });
  }
  std::string send_failure;
  try {
    deliver(event);
  } catch (const std::exception& e) {
    send_failure = failure_text(e);
  }
  // A failed send goes through withdraw(), which sets the decision, so the loop below does not
  // wait. If the request was already decided, withdraw() finds no entry and that decision stands.
  if (!send_failure.empty()) {
    options_.logger.error("Trade approval request could not be sent", Json{{"approvalId", id}, {"error", send_failure}});
    withdraw(id, "the request could not be sent");
  }

  // resolve() and withdraw() both take the entry out of the table before
  // they set the decision, so exactly one of them decides.
  while (!waiter->decision) co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (cancel) cancel->remove(cancel_token);

  switch (*waiter->decision) {
    case Decision::approved:
      // Time has passed since the first check and other orders may have been counted. A refusal
      // here answers with the limit's text, not with the cancelled result.
      if (limits_apply(intent)) {
        if (auto refusal = co_await count_spending(name, intent, *spending.notional, id)) {
          co_return tools::error_response(name, *refusal);
        }
      }
      options_.logger.info("Trade approved by user \xE2\x80\x94 executing", Json{{"approvalId", id}, {"toolName", name}});
      // Runs the same intent the request was built from; it is not worked out again from the
      // arguments.
      co_return co_await inner->held->execute(intent, args, ctx);
    case Decision::rejected:
      options_.logger.info("Trade rejected by user", Json{{"approvalId", id}, {"toolName", name}});
      break;
    case Decision::auto_rejected:
      break;  // logged where it was withdrawn
  }
  co_return trade_cancelled_result(name);
}

bool TradeApprovalGate::resolve(const std::string& approval_id, bool approved) {
  auto it = pending_.find(approval_id);
  if (it == pending_.end()) {
    options_.logger.warn("Trade approval not found (may have expired or already resolved)",
                         Json{{"approvalId", approval_id}});
    return false;
  }
  // The entry is moved out before the erase, which would otherwise destroy the request and drop
  // the table's hold on the waiter.
  Pending entry = std::move(it->second);
  pending_.erase(it);
  options_.logger.info("Trade approval resolved",
                       Json{{"approvalId", approval_id}, {"approved", approved}, {"toolName", entry.request.tool_name}});
  record_decision(entry.request, approved ? Decision::approved : Decision::rejected, "");
  // The decision is set before the wake, since the waiting loop looks at it to leave. The timer's
  // handler does not run inside cancel(), so true means the decision was taken, not that the order
  // has run.
  entry.waiter->decision = approved ? Decision::approved : Decision::rejected;
  entry.waiter->wake.cancel();
  return true;
}

void TradeApprovalGate::withdraw(const std::string& approval_id, const std::string& reason) {
  auto it = pending_.find(approval_id);
  // Quiet, unlike resolve(): the turn may end after the user has already answered, and there is
  // then nothing to do.
  if (it == pending_.end()) return;
  Pending entry = std::move(it->second);
  pending_.erase(it);
  options_.logger.info("Trade rejected automatically",
                       Json{{"approvalId", approval_id}, {"toolName", entry.request.tool_name}, {"reason", reason}});
  record_decision(entry.request, Decision::auto_rejected, reason);
  entry.waiter->decision = Decision::auto_rejected;
  entry.waiter->wake.cancel();
}

}  // namespace zarno::agent
