/*
 * Grants each thread to one turn at a time and parks later turns on timers that never expire by
 * themselves. A turn calls acquire and keeps the returned Lease while it works; the Lease's end
 * calls release, which hands the thread to the first waiter not cancelled. To wake a waiter, a
 * flag is set on it and its timer is then cancelled, so the resumed coroutine learns from the
 * flags why it woke.
 */
#include "agent/service/thread_turns.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace zarno::agent {

namespace asio = boost::asio;

ThreadTurns::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), thread_id_(std::move(other.thread_id_)), turn_(std::move(other.turn_)) {
  other.owner_ = nullptr;
}

ThreadTurns::Lease& ThreadTurns::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The thread held so far is given up first; overwriting the lease would leave that thread held
    // for good.
    release();
    owner_ = other.owner_;
    thread_id_ = std::move(other.thread_id_);
    turn_ = std::move(other.turn_);
    other.owner_ = nullptr;
  }
  return *this;
}

void ThreadTurns::Lease::release() noexcept {
  if (!owner_) return;
  ThreadTurns* owner = owner_;
  owner_ = nullptr;
  owner->release(thread_id_);
}

asio::awaitable<ThreadTurns::Lease> ThreadTurns::acquire(std::string thread_id, CancelSignalPtr cancel) {
  if (cancel && cancel->cancelled()) throw Error("The turn was cancelled before it started", "AbortError");
  Slot& slot = threads_[thread_id];
  if (!slot.holder) {
    slot.holder = std::make_shared<RunningTurn>();
    co_return Lease(this, thread_id, slot.holder);
  }

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->wake.expires_at(asio::steady_timer::time_point::max());
  slot.waiting.push_back(waiter);
  std::size_t token = 0;
  if (cancel) {
    token = cancel->on_cancel([weak = std::weak_ptr<Waiter>(waiter)] {
      if (auto w = weak.lock()) {
        w->cancelled = true;
        w->wake.cancel();
      }
    });
  }
  // Cancelling a timer ends only waits that have already begun. A flag set before this point must
  // therefore skip the wait, which would otherwise never end.
  if (!waiter->granted && !waiter->cancelled && !waiter->dropped) {
    co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (cancel) cancel->remove(token);

  if (waiter->granted) {
    Lease lease(this, thread_id, threads_.at(thread_id).holder);
    // Cancelled after the thread was handed over but before this turn
    // resumed: pass the thread on.
    if (waiter->cancelled) throw Error("The turn was cancelled before it started", "AbortError");
    co_return lease;
  }
  // Still in the queue (cancelled) or already out of it (dropped): make sure
  // it is gone, so the thread is never handed to a turn that has left.
  if (auto it = threads_.find(thread_id); it != threads_.end()) {
    auto& queue = it->second.waiting;
    queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
  }
  if (waiter->dropped) throw Error("The session was deleted before this turn started", "AbortError");
  throw Error("The turn was cancelled while it waited for an earlier turn of its thread", "AbortError");
}

void ThreadTurns::release(const std::string& thread_id) noexcept {
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return;
  Slot& slot = it->second;
  slot.holder.reset();
  while (!slot.waiting.empty()) {
    std::shared_ptr<Waiter> next = std::move(slot.waiting.front());
    slot.waiting.pop_front();
    // A cancelled waiter may not have resumed yet to remove itself. With A cancelled and B behind
    // it, A is popped and skipped, and B gets the thread.
    if (next->cancelled) continue;
    next->granted = true;
    // A new RunningTurn, so that a deletion mark or fired signal of the last turn does not reach
    // this one.
    slot.holder = std::make_shared<RunningTurn>();
    next->wake.cancel();
    return;
  }
  threads_.erase(it);
}

bool ThreadTurns::session_deleted(const std::string& thread_id) {
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return false;
  // Take the waiters out first: the cancel handlers below may run code that
  // asks for the thread again.
  std::deque<std::shared_ptr<Waiter>> dropped = std::move(it->second.waiting);
  it->second.waiting.clear();
  for (auto& w : dropped) {
    w->dropped = true;
    w->wake.cancel();
  }
  // The local copy keeps the turn's record alive even if a cancel handler gives up the lease. The
  // slot itself stays until that release.
  if (std::shared_ptr<RunningTurn> holder = it->second.holder) {
    holder->deleted = true;
    holder->cancel->cancel();
  }
  return true;
}

}  // namespace zarno::agent
