#pragma once
// The interface loop's work over RPC: every task creates its own RpcClient
// for the core address and uses the retry rule; results travel back through
// the loop's channels.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "tui/loop/chat_stream.hpp"
#include "tui/loop/interface_loop.hpp"

namespace zarno::tui::loop {

using ActionChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ActionResult)>;

struct ActionSender {
  std::shared_ptr<ActionChannel> channel;
  std::shared_ptr<Doorbell> doorbell;  // may be empty
  boost::asio::awaitable<bool> send(ActionResult result) const;
};

// Counts the saves still running, so that the way out can wait for them
// (each has its own time limit) and apply their answers. Used on one strand
// only.
class SaveTracker {
 public:
  explicit SaveTracker(boost::asio::any_io_executor executor);
  void started() { ++running_; }
  void finished();
  std::size_t running() const { return running_; }
  // Returns at once when no save runs, else after the next one finished.
  boost::asio::awaitable<void> wait_finished();

 private:
  std::size_t running_ = 0;
  boost::asio::steady_timer changed_;
};

// One save: "agent.saveChatHistory" under the retry rule, all within the
// request's time limit. Returns the core's answer; a failure or a time-out is
// one line on `errors` and no answer.
boost::asio::awaitable<std::optional<wire::SaveChatHistoryResponse>> run_save(std::string address,
                                                                            SaveRequest request,
                                                                            std::ostream* errors);

// The services of the loop over RPC clients, as tasks on `executor` (the
// loop's strand). A save's answer goes to `actions` before the save counts
// as finished on `saves`.
LoopServices rpc_services(boost::asio::any_io_executor executor, std::string address, StreamSender streams,
                          ActionSender actions, std::shared_ptr<SaveTracker> saves, std::ostream& errors);

}  // namespace zarno::tui::loop
