#include "tui/loop/chat_stream.hpp"

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation once it inlines both, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/text.hpp"
#include "tui/rpc_client.hpp"
#include "wire/strict_json.hpp"

namespace zarno::tui::loop {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Longest answer line accepted; a longer one is a read failure.
constexpr std::size_t kMaxLine = std::size_t{1} << 24;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

enum class LineKind { Skip, Final, Event };

// Classifies one trimmed answer line; throws for an error line.
LineKind classify(std::string_view line, Json& event) {
  Json value;
  try {
    value = wire::parse_strict(line);
  } catch (const std::exception&) {
    return LineKind::Skip;
  }
  if (!value.is_object()) return LineKind::Skip;
  if (auto err = value.find("error"); err != value.end()) {
    if (err->is_object()) {
      if (auto msg = err->find("message"); msg != err->end() && msg->is_string()) throw Error(msg->get<std::string>());
    }
    throw Error("Unknown error");
  }
  auto result = value.find("result");
  if (result == value.end() || !result->is_object()) return LineKind::Skip;
  if (auto done = result->find("done"); done != result->end() && done->is_boolean() && done->get<bool>())
    return LineKind::Final;
  auto stream = result->find("stream");
  auto ev = result->find("event");
  if (stream != result->end() && stream->is_boolean() && stream->get<bool>() && ev != result->end()) {
    event = std::move(*ev);
    return LineKind::Event;
  }
  return LineKind::Skip;
}

// `state` keeps the cancellation signal the task is bound to alive for as
// long as the task runs.
asio::awaitable<void> network_task(ChatTurn turn, std::shared_ptr<ChatEventChannel> events,
                                   [[maybe_unused]] std::shared_ptr<ChatTaskHandle::State> state) {
  NetworkEnd end;
  try {
    co_await run_chat_stream(std::move(turn.address), std::move(turn.message), std::move(turn.history),
                             std::move(turn.thread), events);
  } catch (...) {
    end.error = std::current_exception();
  }
  NetworkItem item{std::move(end)};
  auto [ec] = co_await events->async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the chat task is gone: nobody waits for the outcome
}

}  // namespace

struct ChatTaskHandle::State {
  bool aborted = false;
  asio::cancellation_signal cancel;          // the chat task
  asio::cancellation_signal network_cancel;  // its network task
};

// Stopping a turn also ends its network task at once: the connection closes
// and the core cancels the run then, rather than going on (calling tools)
// until the next event would have reached a closed channel.
void ChatTaskHandle::abort() {
  if (!state_ || state_->aborted) return;
  state_->aborted = true;
  state_->cancel.emit(asio::cancellation_type::terminal);
  state_->network_cancel.emit(asio::cancellation_type::terminal);
}

ChatTaskHandle ChatTaskHandle::unbound() { return ChatTaskHandle(std::make_shared<State>()); }

bool ChatTaskHandle::aborted() const { return state_ && state_->aborted; }

asio::awaitable<bool> StreamSender::send(StreamMessage message) const {
  auto [ec] = co_await channel->async_send(error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  if (doorbell) doorbell->try_send(error_code{});
  co_return true;
}

std::string chat_request_line(const std::string& message, const std::vector<wire::ChatMessageData>& history,
                              const std::string& thread) {
  Json h = Json::array();
  for (const auto& m : history) h.push_back(wire::encode(m));
  Json p = Json::object();
  p["history"] = std::move(h);
  p["message"] = message;
  p["threadId"] = thread;
  Json params = Json::array();
  params.push_back(std::move(p));
  return request_line(1, "agent.chatStream", params);
}

asio::awaitable<void> run_chat_stream(std::string address, std::string message,
                                      std::vector<wire::ChatMessageData> history, std::string thread,
                                      std::shared_ptr<ChatEventChannel> events) {
  tcp::socket socket = co_await open_core_connection(address);
  error_code ec;

  const std::string request = chat_request_line(message, history, thread);
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw IoError(ec);

  std::string buffer;
  buffer.reserve(8192);
  for (bool at_end = false; !at_end;) {
    std::string line;
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // The rest without a line feed is the last line; then the input ends.
      at_end = true;
      line = std::move(buffer);
      buffer.clear();
      if (line.empty()) break;
    } else if (ec == asio::error::not_found) {
      throw Error("answer line longer than " + std::to_string(kMaxLine) + " bytes");
    } else if (ec) {
      throw IoError(ec);
    } else {
      line = buffer.substr(0, n);
      buffer.erase(0, n);
    }
    if (!valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
    std::string_view trimmed = trim_view(line);
    if (trimmed.empty()) continue;

    Json event;
    LineKind kind = classify(trimmed, event);
    if (kind == LineKind::Final) break;
    if (kind == LineKind::Skip) continue;
    std::optional<wire::StreamEvent> decoded;
    try {
      decoded = wire::decode<wire::StreamEvent>(event);
    } catch (const std::exception&) {
      continue;  // an event this front end cannot read is left out
    }
    NetworkItem item{std::move(*decoded)};
    auto [send_ec] = co_await events->async_send(error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (send_ec) break;  // the chat task is gone: the turn was stopped
  }
  // Leaving closes the connection.
}

namespace {

asio::awaitable<void> chat_task(std::shared_ptr<ChatTaskHandle::State> state, ChatTurn turn, StreamSender sender) {
  auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<ChatEventChannel>(executor, kChatEventCapacity);
  // Whatever way this task ends, the network task must not wait on it.
  struct Release {
    std::shared_ptr<ChatEventChannel> events;
    ~Release() {
      events->cancel();
      events->close();
    }
  } release{events};

  if (state->aborted) co_return;  // stopped before it started
  const std::string thread = turn.thread;
  const std::uint64_t generation = turn.generation;
  asio::co_spawn(executor, network_task(std::move(turn), events, state),
                 asio::bind_cancellation_slot(state->network_cancel.slot(), asio::detached));

  for (;;) {
    auto [ec, item] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || state->aborted) co_return;
    StreamMessage out;
    out.thread = thread;
    out.generation = generation;
    bool closing = false;
    if (auto* event = std::get_if<wire::StreamEvent>(&item)) {
      out.body = StreamMessage::Event{std::move(*event)};
    } else {
      closing = true;
      const auto& end = std::get<NetworkEnd>(item);
      if (end.error)
        out.body = StreamMessage::Failed{error_message(end.error)};
      else
        out.body = StreamMessage::Finished{};
    }
    if (!co_await sender.send(std::move(out))) co_return;  // the loop is gone
    if (closing || state->aborted) co_return;
  }
}

}  // namespace

ChatTaskHandle start_chat_task(asio::any_io_executor executor, ChatTurn turn, StreamSender sender) {
  auto state = std::make_shared<ChatTaskHandle::State>();
  asio::co_spawn(executor, chat_task(state, std::move(turn), std::move(sender)),
                 asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
  return ChatTaskHandle(state);
}

}  // namespace zarno::tui::loop
