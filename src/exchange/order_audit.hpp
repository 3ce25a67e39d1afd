#pragma once
// The order audit log: what the agent did with the trader's account, one JSON
// object per line in ~/.zarno/logs/orders.jsonl, kept across restarts (never
// emptied, unlike deep-agent.log), owner-only.
//
// Each line is {"time": <ISO 8601 UTC with milliseconds>, "event": <event>,
// ...fields}. The events and their fields:
//   "approval_requested"  approvalId, tool, request (the request as the stream
//                         event carries it)
//   "approval_decided"    approvalId, tool, decision ("approved", "rejected",
//                         "auto_rejected"), reason (auto_rejected only)
//   "order_sent"          clientOrderId, exchange, symbol, side, type, amount,
//                         price (when the order has one: a limit price, or
//                         the last price a quote-amount market buy is sized
//                         from), quoteAmount (quote-amount market orders),
//                         triggerPrice (stop-loss / take-profit orders),
//                         contractType (futures orders)
//   "order_result"        clientOrderId, then orderId and status when the
//                         exchange answered, or error when it refused, or
//                         status "unknown" and error when the outcome is unknown
// With paper trading on, "order_sent" and "order_result" lines of the
// simulated account carry "paper": true and exchange "binance-paper".
// With a spending limit set (agent/approval/spending_limits.hpp):
//   "spending_counted"    tool, symbol, notionalUsd, approvalId (when the
//                         order was approved by the user): an order that went
//                         ahead; the day's lines are the day's use
//   "spending_refused"    tool, symbol, reason, notionalUsd (when known)
// No secret (keys, signatures, signed query strings) ever goes into a line.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"

namespace zarno::exchange {

class OrderAudit {
 public:
  virtual ~OrderAudit() = default;
  // Appends one line. The line has reached the file (one write on an
  // append-only descriptor) when this returns. Never throws: a line that
  // cannot be written is reported on the structured log as an error.
  virtual void record(std::string_view event, Json fields) = 0;
  // Every line written so far, oldest first; a line that is not a JSON object
  // is left out. An audit that keeps nothing answers none. Throws
  // platform::FileError (step create) when the file cannot be opened.
  virtual std::vector<Json> read_lines() const { return {}; }
};

// The audit file at `path` (its folder must exist): created with mode 0600,
// an existing file set to 0600, opened for appending.
std::shared_ptr<OrderAudit> open_order_audit_file(const std::string& path, std::shared_ptr<const Clock> clock,
                                                  Logger logger);

// Records nothing: for programs and tests without a data folder.
std::shared_ptr<OrderAudit> no_order_audit();

}  // namespace zarno::exchange
