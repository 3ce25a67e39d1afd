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
// Jupiter swaps have no client order id: their lines name the Ultra request
// and the transaction (its signature is the transaction's public id):
//   "order_sent"          exchange "jupiter", requestId, inputMint,
//                         outputMint, amountAtomic (the input amount in atomic
//                         units, as text), signature
//   "order_result"        requestId, signature, then status (the execute
//                         answer's), or error, or status "unknown" and error
// With paper trading on, "order_sent" and "order_result" lines of the
// simulated account carry "paper": true and exchange "binance-paper".
// With a spending limit set (agent/approval/spending_limits.hpp):
//   "spending_counted"    tool, symbol, notionalUsd, approvalId (when the
//                         order was approved by the user): an order that went
//                         ahead; the day's lines are the day's use
//   "spending_refused"    tool, symbol, reason, notionalUsd (when known)
// No secret (keys, request signatures, signed query strings, signed
// transactions) ever goes into a line.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"

namespace zarno::exchange {

class OrderAudit {
 public:
  virtual ~OrderAudit() = default;
  // Appends one line and has it on the disk before returning: one write on an
  // append-only descriptor, then fdatasync. True when the line was written
  // and synced, false when it was not (nothing to write to, the write or the
  // sync failed). Never throws: a line that cannot be kept is reported on the
  // structured log as an error. An order whose "order_sent" line was not kept
  // is not sent.
  virtual bool record(std::string_view event, Json fields) = 0;
  // Whether lines are being kept: false for an audit that has no file, and
  // for the file audit after a write or sync failed (true again once a later
  // line is kept).
  virtual bool available() const { return true; }
  // Every line written so far, oldest first; a line that is not a JSON object
  // is left out. An audit that keeps nothing answers none. Throws
  // platform::FileError (step create) when the file cannot be opened, and
  // Error "the order log is unavailable: <reason>" for an unavailable audit.
  virtual std::vector<Json> read_lines() const { return {}; }
};

// The audit file at `path` (its folder must exist): created with mode 0600,
// an existing file set to 0600, opened for appending.
std::shared_ptr<OrderAudit> open_order_audit_file(const std::string& path, std::shared_ptr<const Clock> clock,
                                                  Logger logger);

// Records nothing and reports every line kept: for programs and tests that
// need no log.
std::shared_ptr<OrderAudit> no_order_audit();

// The audit of a program whose order log could not be opened: writes
// nothing, `record` answers false (so no order is sent), `available()` is
// false and `read_lines()` throws Error "the order log is unavailable:
// <reason>".
std::shared_ptr<OrderAudit> unavailable_order_audit(std::string reason);

// The refusal of an order whose "order_sent" line was not kept: "Order <id>
// was not sent: the order log could not record it".
Error unrecorded_order_error(const std::string& client_order_id);

}  // namespace zarno::exchange
