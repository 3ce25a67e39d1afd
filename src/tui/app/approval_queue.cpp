/*
 * Keeps requests in arrival order, adding at the back and removing from the front or by thread.
 */
#include "tui/app/approval_queue.hpp"

#include <algorithm>

namespace zarno::tui {

void ApprovalQueue::push(std::string thread, wire::TradeApprovalRequest request) {
  items_.push_back(PendingApproval{std::move(thread), std::move(request)});
}

std::optional<PendingApproval> ApprovalQueue::pop_front() {
  if (items_.empty()) return std::nullopt;
  PendingApproval first = std::move(items_.front());
  items_.pop_front();
  return first;
}

bool ApprovalQueue::drop_thread(const std::string& thread) {
  // Read before the erase, which can empty the queue or bring another thread's request to the
  // front.
  const bool front_dropped = !items_.empty() && items_.front().thread == thread;
  std::erase_if(items_, [&](const PendingApproval& p) { return p.thread == thread; });
  return front_dropped;
}

}  // namespace zarno::tui
