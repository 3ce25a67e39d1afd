#pragma once
// Turns of one conversation thread run one after the other, in the order
// they asked; turns of different threads run side by side. A turn reads the
// thread's saved state when it starts and writes it back after every step,
// so two turns of one thread at once would overwrite each other's messages.
//
// The queue is a per-thread FIFO of waiters on the core's single-threaded
// event loop: no lock, no thread. A waiting turn whose cancel signal fires
// leaves the queue at once. Deleting a session marks the turn that holds
// its thread as deleted (it then stores nothing more) and fires that turn's
// own cancel signal; turns still waiting for the thread at that moment are
// dropped, since they were asked for the conversation that is gone.
//
// Errors: `acquire` throws Error of kind "AbortError" when the waiting turn
// is cancelled or dropped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/cancel.hpp"

namespace zarno::agent {

// The turn that holds a thread.
struct RunningTurn {
  // Set when the session is deleted while the turn runs: from then on the
  // turn writes nothing (checkpoints, summary, turn count, title).
  bool deleted = false;
  // The turn's own signal; fires when the session is deleted. The service
  // forwards the connection's signal to it.
  CancelSignalPtr cancel = std::make_shared<CancelSignal>();
};

class ThreadTurns {
 public:
  // Holds a thread for one turn; giving it up (destruction, `release`)
  // hands the thread to the next waiting turn.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    const std::shared_ptr<RunningTurn>& turn() const noexcept { return turn_; }
    void release() noexcept;

   private:
    friend class ThreadTurns;
    Lease(ThreadTurns* owner, std::string thread_id, std::shared_ptr<RunningTurn> turn)
        : owner_(owner), thread_id_(std::move(thread_id)), turn_(std::move(turn)) {}

    ThreadTurns* owner_ = nullptr;
    std::string thread_id_;
    std::shared_ptr<RunningTurn> turn_;
  };

  ThreadTurns() = default;
  ThreadTurns(const ThreadTurns&) = delete;
  ThreadTurns& operator=(const ThreadTurns&) = delete;

  // Completes when the thread is free and this turn is the first in line.
  // `cancel` may be null. Parameters by value: this is a coroutine.
  boost::asio::awaitable<Lease> acquire(std::string thread_id, CancelSignalPtr cancel);

  // Marks the thread's running turn deleted and fires its signal; drops the
  // turns waiting for it. True when a turn held or waited for the thread.
  bool session_deleted(const std::string& thread_id);

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}
    boost::asio::steady_timer wake;
    bool granted = false;  // the thread was handed to this waiter
    bool cancelled = false;
    bool dropped = false;  // its session was deleted while it waited
  };
  struct Slot {
    std::shared_ptr<RunningTurn> holder;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

  void release(const std::string& thread_id) noexcept;

  std::map<std::string, Slot> threads_;
};

}  // namespace zarno::agent
