#pragma once
// An order audit that keeps the lines an adapter writes, in memory: each
// line is its fields with "event" added.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "exchange/order_audit.hpp"

namespace zarno::testing {

class RecordingAudit final : public exchange::OrderAudit {
 public:
  bool record(std::string_view event, Json fields) override {
    fields["event"] = std::string(event);
    lines.push_back(std::move(fields));
    return true;
  }
  std::vector<Json> lines;
};

}  // namespace zarno::testing
