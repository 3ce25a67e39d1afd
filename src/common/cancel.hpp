#pragma once
// A one-shot cancellation signal shared by the parts of one run.
// Single-threaded: it lives on the core's event loop.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace zarno {

class CancelSignal {
 public:
  using Handler = std::function<void()>;

  bool cancelled() const noexcept { return cancelled_; }

  // Runs every registered handler once; later calls do nothing.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& [id, h] : handlers) h();
  }

  // Registers a handler; it runs at once when the signal is already cancelled.
  // Returns a token for `remove`.
  std::size_t on_cancel(Handler h) {
    if (cancelled_) {
      h();
      return 0;
    }
    handlers_.emplace(++next_, std::move(h));
    return next_;
  }

  void remove(std::size_t token) { handlers_.erase(token); }

 private:
  bool cancelled_ = false;
  std::size_t next_ = 0;
  std::map<std::size_t, Handler> handlers_;
};

using CancelSignalPtr = std::shared_ptr<CancelSignal>;

}  // namespace zarno
