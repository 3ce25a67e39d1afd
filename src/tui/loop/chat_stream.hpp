#pragma once
// The front end's side of one streamed chat turn ("agent.chatStream").
//
// A turn has two tasks. The network task owns a TCP connection of its own,
// writes the request line, reads the answer lines and passes every decoded
// event on through a bounded event channel (64). The chat task forwards those
// events, tagged with the session's thread id and the turn's generation, to
// the interface loop's stream channel and ends with exactly one closing
// message (Finished or Failed). The loop stops a turn by aborting the chat
// task: no closing message is sent then, and the network task ends at once,
// closing the connection, which the core takes as cancellation of the run.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "wire/records.hpp"

namespace zarno::tui::loop {

// What a chat task tells the interface loop.
struct StreamMessage {
  struct Event {
    wire::StreamEvent event;
  };
  struct Failed {
    std::string text;  // the error's outermost message
  };
  struct Finished {};

  std::string thread;
  std::uint64_t generation = 0;
  std::variant<Event, Failed, Finished> body;
};

// Rings when any of the loop's channels received something, so that the loop
// can wait on all of them at once without taking a value it cannot handle.
using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using StreamChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, StreamMessage)>;

// The sending end of the loop's stream channel. send() waits while the
// channel is full and says false once the channel is closed.
struct StreamSender {
  std::shared_ptr<StreamChannel> channel;
  std::shared_ptr<Doorbell> doorbell;  // may be empty
  boost::asio::awaitable<bool> send(StreamMessage message) const;
};

// Between the network task and the chat task: events, then one end marker.
struct NetworkEnd {
  std::exception_ptr error;  // empty: the exchange ended normally
};
using NetworkItem = std::variant<wire::StreamEvent, NetworkEnd>;
using ChatEventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NetworkItem)>;

inline constexpr std::size_t kChatEventCapacity = 64;

// The request line: {"id":1,"jsonrpc":"2.0","method":"agent.chatStream",
// "params":[{"history":[...],"message":...,"threadId":...}]} and a line feed.
std::string chat_request_line(const std::string& message, const std::vector<wire::ChatMessageData>& history,
                              const std::string& thread);

// The network exchange of one turn. Sends every decoded event into `events`
// (waiting while it is full); returns normally at the final line, at the end
// of input or when `events` is gone; throws for a connection, write or read
// failure and for an error line of the core.
boost::asio::awaitable<void> run_chat_stream(std::string address, std::string message,
                                             std::vector<wire::ChatMessageData> history, std::string thread,
                                             std::shared_ptr<ChatEventChannel> events);

// What the loop gives for one turn.
struct ChatTurn {
  std::string address;
  std::string message;
  std::vector<wire::ChatMessageData> history;
  std::string thread;
  std::uint64_t generation = 0;
};

// The handle of a running chat task. Copies refer to the same task.
class ChatTaskHandle {
 public:
  struct State;
  ChatTaskHandle() = default;
  explicit ChatTaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A handle with no task behind it (for tests that record the turns).
  static ChatTaskHandle unbound();
  // Stops the chat task: nothing more is forwarded and no closing message is sent.
  void abort();
  bool aborted() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

// Starts the chat task (and its network task) on `executor`. Abort the
// handle only from that executor's context (the loop and its tasks share one
// strand).
ChatTaskHandle start_chat_task(boost::asio::any_io_executor executor, ChatTurn turn, StreamSender sender);

}  // namespace zarno::tui::loop
