// The chat stream consumer against a scripted line server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stream_server.hpp"
#include "support/child_process.hpp"
#include "tui/loop/chat_stream.hpp"

namespace zarno::tui::loop {
namespace {

namespace asio = boost::asio;
using testing::StreamServer;

// Plays whole chat turns against a scripted server and compares what the consumer puts into its
// channel with the expected sequence. The helpers build the server's JSON lines, run_turn drives
// one turn on its own io_context, and describe turns each received message into a short text, so a
// mismatch prints readably. A turn gives any number of events and then one closing message,
// finished or failed. The last test drives the io_context by hand instead, because it has to stop
// a turn halfway.
std::string usage_text(const std::optional<wire::TokenUsage>& u) {
  if (!u) return "none";
  // A missing count shows as "-", which keeps it apart from a count of 0: input 3, no output and
  // total 9 read "3/-/9". Usage that is missing as a whole reads "none".
  auto n = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; };
  return n(u->input_tokens) + "/" + n(u->output_tokens) + "/" + n(u->total_tokens);
}

// One message as a short text, for comparing whole sequences.
std::string describe(const StreamMessage& m) {
  // Thread and generation lead every text, so each comparison also checks that the message carries
  // the ids of its turn, as in "t1#7 token a".
  std::string out = m.thread + "#" + std::to_string(m.generation) + " ";
  if (std::holds_alternative<StreamMessage::Finished>(m.body)) return out + "finished";
  if (auto* f = std::get_if<StreamMessage::Failed>(&m.body)) return out + "failed: " + f->text;
  // Finished and Failed have returned above, so the body must hold an Event here; std::get would
  // throw on anything else.
  const auto& e = std::get<StreamMessage::Event>(m.body).event;
  return out + std::visit(
                   [](const auto& v) -> std::string {
                     using T = std::decay_t<decltype(v)>;
                     // The branches are chosen at compile time for each event type. The final else
                     // takes whatever is not named above it, so a new event type needs its own
                     // branch before it, or it must have the members of an approval request to
                     // compile.
                     if constexpr (std::is_same_v<T, wire::stream::ToolStart>)
                       return "tool_start " + v.tool_name + " " + v.tool_call_id + " " + v.args;
                     else if constexpr (std::is_same_v<T, wire::stream::ToolEnd>)
                       return "tool_end " + v.tool_name + " " + v.tool_call_id + " " + v.result;
                     else if constexpr (std::is_same_v<T, wire::stream::Token>)
                       return "token " + v.content;
                     else if constexpr (std::is_same_v<T, wire::stream::Message>)
                       return std::string("message ") + wire::chat_role_name(v.message.role) + " " + v.message.content;
                     else if constexpr (std::is_same_v<T, wire::stream::Done>)
                       return "done " + v.final_response + " usage " + usage_text(v.token_usage);
                     else if constexpr (std::is_same_v<T, wire::stream::SessionTitleUpdated>)
                       return "title " + v.thread_id + " " + v.title;
                     else
                       return "approval " + v.request.approval_id + " " + v.request.order_type;
                   },
                   e);
}

// Runs one turn to its end and returns what the loop would receive.
std::vector<std::string> run_turn(const std::string& address, std::vector<wire::ChatMessageData> history = {}) {
  // Declared first so that it is destroyed last, after the channel that was built on it.
  asio::io_context io;
  auto channel = std::make_shared<StreamChannel>(io, 64);
  ChatTurn turn{address, "hello", std::move(history), "t1", 7};
  start_chat_task(io.get_executor(), std::move(turn), StreamSender{channel, nullptr});
  // The coroutine below fills this by reference; it is complete once io.run() has returned.
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, m] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          got.push_back(describe(m));
          // The first message that is not an event closes the turn and ends the reading. Anything
          // sent after it would stay in the channel and not show up in the result.
          if (!std::holds_alternative<StreamMessage::Event>(m.body)) co_return;
        }
      },
      asio::detached);
  // Returns once no work is left, which means that both the network task and the reader above have
  // ended. A turn without a closing message would leave the reader waiting and this call would not
  // return.
  io.run();
  return got;
}

// The event is pasted in as raw JSON, so the caller must pass a complete object. The two braces at
// the end close "result" and the outer object, and the line feed ends the line.
std::string result_line(const std::string& event) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"stream":true,"event":)" + event + "}}\n";
}
const std::string kFinal = R"({"jsonrpc":"2.0","id":1,"result":{"done":true}})" "\n";
// The text is not escaped: a quote or backslash in it would change the JSON. Raw bytes also pass
// through unchanged, which the case with "b\xff" relies on.
std::string token(const std::string& text) { return result_line(R"({"type":"token","content":")" + text + "\"}"); }

TEST(ChatStream, RequestLineHoldsHistoryMessageAndThread) {
  wire::ChatMessageData user;
  user.role = wire::ChatRole::user;
  user.content = "hi";
  user.timestamp = 5;
  wire::ChatMessageData answer;
  answer.role = wire::ChatRole::assistant;
  answer.content = "yo";
  answer.timestamp = 6;
  answer.completion_meta = "m - 1s";
  // The missing output count must leave no "outputTokens" key in the request, not a null or a 0.
  // In the same way the user message, which sets no completion_meta or usage, is written without
  // those keys.
  answer.token_usage = wire::TokenUsage{1, std::nullopt, 3};
  // The comparison is by exact text, so it also fixes the order of the keys, which is alphabetical
  // at every level, and the single line feed at the end.
  EXPECT_EQ(chat_request_line("hello", {user, answer}, "t1"),
            R"({"id":1,"jsonrpc":"2.0","method":"agent.chatStream","params":[{"history":[)"
            R"({"content":"hi","role":"user","timestamp":5},)"
            R"({"completionMeta":"m - 1s","content":"yo","role":"assistant","timestamp":6,)"
            R"("tokenUsage":{"inputTokens":1,"totalTokens":3}}],"message":"hello","threadId":"t1"}]})"
            "\n");

  StreamServer server([](int, const std::string&) { return std::vector<std::string>{kFinal}; });
  EXPECT_EQ(run_turn(server.address(), {user}), std::vector<std::string>{"t1#7 finished"});
  ASSERT_EQ(server.requests().size(), 1u);
  // The recorded request comes without its line feed, so it is added back before the comparison.
  EXPECT_EQ(server.requests()[0] + "\n", chat_request_line("hello", {user}, "t1")) << "sent on a connection of its own";
}

TEST(ChatStream, AnswerLinesBecomeMessagesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  const std::string tool_start_snake =
      result_line(R"({"type":"tool_start","tool_name":"get_ticker","tool_call_id":"c1","args":"{}"})");
  const std::string tool_start_camel =
      result_line(R"({"type":"tool_start","toolName":"get_ticker","toolCallId":"c1","args":"{}"})");
  // Same event with the tool name under "name", a spelling that is not accepted: it must produce
  // no message, and the turn goes on with the next line.
  const std::string tool_start_other = result_line(R"({"type":"tool_start","name":"x","toolCallId":"c1","args":""})");
  // Mixes both spellings in one object, so each key has to be looked up by itself and not by one
  // style for the whole event.
  const std::string tool_end =
      result_line(R"({"type":"tool_end","toolName":"get_ticker","tool_call_id":"c1","result":"ok"})");
  // Two outcomes are kept apart here. A line that cannot be used, such as plain text, an unknown
  // event type or an unknown role, is dropped and the turn goes on. An error line or text that is
  // not UTF-8 ends the turn as failed, and the tokens received before it remain. The end of the
  // connection counts as a normal finish, even without a final line.
  const Case cases[] = {
      {"two tokens, then the core closes without a final line",
       {token("a"), token("b")},
       {"t1#7 token a", "t1#7 token b", "t1#7 finished"}},
      {"a token without content is skipped",
       {result_line(R"({"type":"token"})"), token("x"), kFinal},
       {"t1#7 token x", "t1#7 finished"}},
      {"tool names under either spelling; any other member does not decode",
       {tool_start_snake, tool_start_camel, tool_start_other, tool_end, kFinal},
       {"t1#7 tool_start get_ticker c1 {}", "t1#7 tool_start get_ticker c1 {}", "t1#7 tool_end get_ticker c1 ok",
        "t1#7 finished"}},
      {"done with usage, without usage and with null usage",
       {result_line(R"({"type":"done","finalResponse":"A","tokenUsage":{"inputTokens":3,"totalTokens":9}})"),
        result_line(R"({"type":"done","final_response":"B"})"),
        result_line(R"({"type":"done","finalResponse":"C","tokenUsage":null})"), kFinal},
       {"t1#7 done A usage 3/-/9", "t1#7 done B usage none", "t1#7 done C usage none", "t1#7 finished"}},
      {"error line with a message fails the turn; earlier events stand",
       {token("a"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Error: boom"}})" "\n", token("b")},
       {"t1#7 token a", "t1#7 failed: Error: boom"}},
      {"error line without a message",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})" "\n"},
       {"t1#7 failed: Unknown error"}},
      {"done as a string is not the final line; nothing after the final line is read",
       {R"({"jsonrpc":"2.0","id":1,"result":{"done":"true"}})" "\n", token("a"), kFinal,
        result_line(R"({"type":"session_title_updated","threadId":"t1","title":"late"})")},
       {"t1#7 token a", "t1#7 finished"}},
      {"lines that are not JSON, blank, or without a usable result are skipped",
       {"not json\n", "   \r\n", "\n", R"({"jsonrpc":"2.0","id":1})" "\n",
        R"({"jsonrpc":"2.0","id":1,"result":{"stream":true}})" "\n",
        R"({"jsonrpc":"2.0","id":1,"result":{"stream":"yes","event":{"type":"token","content":"no"}}})" "\n",
        result_line(R"({"type":"thinking","content":"x"})"), result_line(R"({"content":"x"})"), token("ok"), kFinal},
       {"t1#7 token ok", "t1#7 finished"}},
      {"trade approval without an order type is skipped; with orderType it decodes",
       {result_line(R"({"type":"trade_approval_request","request":{"approvalId":"a1","exchange":"binance",)"
                    R"("symbol":"BTC/USDT","side":"buy","amount":1}})"),
        result_line(R"({"type":"trade_approval_request","request":{"approvalId":"a2","exchange":"binance",)"
                    R"("symbol":"BTC/USDT","side":"buy","amount":1,"orderType":"market"}})"),
        kFinal},
       {"t1#7 approval a2 market", "t1#7 finished"}},
      {"title and message events",
       {result_line(R"({"type":"session_title_updated","thread_id":"t1","title":"BTC talk"})"),
        result_line(R"({"type":"message","message":{"role":"assistant","content":"c","timestamp":1}})"),
        result_line(R"({"type":"message","message":{"role":"robot","content":"c","timestamp":1}})"), kFinal},
       {"t1#7 title t1 BTC talk", "t1#7 message assistant c", "t1#7 finished"}},
      {"a line split over several writes, and a last line without a line feed",
       {token("a").substr(0, 10), token("a").substr(10), R"({"jsonrpc":"2.0","id":1,"result":{"done":true}})"},
       {"t1#7 token a", "t1#7 finished"}},
      {"text that is not UTF-8 is a read failure",
       {token("a"), token("b\xff")},
       {"t1#7 token a", "t1#7 failed: stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    // Every case gets a new server, which is gone before the next case starts, so the handler may
    // refer to c without copying it.
    StreamServer server([&](int, const std::string&) { return c.lines; });
    EXPECT_EQ(run_turn(server.address()), c.expected) << c.what;
  }
}

TEST(ChatStream, RefusedConnectionFailsWithTheSystemsMessage) {
  auto got = run_turn("127.0.0.1:" + std::to_string(zarno::testing::free_port()));
  ASSERT_EQ(got.size(), 1u);
  // rfind with position 0 matches only at the start, so the system may add more text after
  // "Connection refused".
  EXPECT_EQ(got[0].rfind("t1#7 failed: Connection refused", 0), 0u) << got[0];
}

TEST(ChatStream, AbortedTurnSendsNothingMoreAndClosesTheConnection) {
  // The script stops at kHold after the first token until release() is called, so the turn is
  // aborted while the server is silent. Tokens b and c exist only to show up if the abort did not
  // work.
  StreamServer server([](int, const std::string&) { return std::vector<std::string>{token("a"), testing::kHold, token("b"), token("c")}; },
                      /*keep_open=*/true);
  asio::io_context io;
  auto channel = std::make_shared<StreamChannel>(io, 64);
  ChatTaskHandle handle = start_chat_task(io.get_executor(), ChatTurn{server.address(), "m", {}, "t1", 1},
                                          StreamSender{channel, nullptr});
  std::optional<StreamMessage> first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Takes a single message and ends, so nothing reads the channel after the first token and
        // later messages would stay there for the check at the end.
        auto [ec, m] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) first = std::move(m);
      },
      asio::detached);
  // Runs one handler at a time and stops as soon as the token is there, leaving the turn in
  // progress. run_one() returns 0 when no work is left, so a turn that ends early leaves the loop
  // too and fails the next check.
  while (!first && io.run_one()) {
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "t1#1 token a");
  handle.abort();
  EXPECT_TRUE(handle.aborted());
  // The abort must still take effect with the handle gone, since only the io_context is run from
  // here on.
  handle = ChatTaskHandle();  // the loop drops a stopped turn's handle at once
  // The core has nothing more to say yet: the connection still closes at
  // once, which cancels the run there.
  io.run_for(std::chrono::seconds(5));
  // stopped() is true only if the work ran out before the five seconds did. The server is still
  // holding at this point, so the task cannot have ended because of further data.
  EXPECT_TRUE(io.stopped()) << "the network task kept waiting for the core";
  server.release();  // the scripted core looks for the close after its script
  EXPECT_TRUE(server.wait_peer_closed()) << "closing the connection cancels the run in the core";
  // The handler runs only if a message is waiting, so an empty channel passes. A late token fails
  // the test, and so does a finished or failed message: an aborted turn sends no closing message.
  channel->try_receive([&](boost::system::error_code, StreamMessage m) { ADD_FAILURE() << describe(m); });
}

}  // namespace
}  // namespace zarno::tui::loop
