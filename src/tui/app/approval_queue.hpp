#pragma once
// Trade approval requests waiting for the user's decision, oldest first,
// each with the thread whose turn holds it. The dialog shows the oldest and
// how many more wait; a request whose turn ended (stopped, failed, closed)
// leaves the queue, so no decision is ever sent for a turn that is gone and
// no held trade is lost behind another.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "wire/records.hpp"

namespace zarno::tui {

struct PendingApproval {
  std::string thread;
  wire::TradeApprovalRequest request;
  bool operator==(const PendingApproval&) const = default;
};

class ApprovalQueue {
 public:
  void push(std::string thread, wire::TradeApprovalRequest request);
  // The oldest request, shown by the dialog; null when none waits.
  const PendingApproval* front() const { return items_.empty() ? nullptr : &items_.front(); }
  std::optional<PendingApproval> pop_front();
  // Removes every request of `thread`; true when the oldest was among them.
  bool drop_thread(const std::string& thread);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<PendingApproval> items_;
};

}  // namespace zarno::tui
