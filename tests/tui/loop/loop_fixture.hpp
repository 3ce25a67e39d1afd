#pragma once
// An application model on a stepped clock and a loop whose work is recorded
// instead of reaching a core.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async_run.hpp"
#include "term/input.hpp"
#include "tui/loop/interface_loop.hpp"

namespace zarno::tui::loop::testing {

// Keys as the terminal decoder reports them.
inline term::KeyEvent ch(char32_t c, std::uint8_t mods = term::kNoModifier) {
  return term::KeyEvent{term::Key::Char, c, 0, mods};
}
inline term::KeyEvent key(term::Key k) { return term::KeyEvent{k}; }
inline term::KeyEvent ctrl(char32_t c) { return ch(c, term::kCtrl); }
inline std::vector<term::KeyEvent> typed(std::u32string_view text) {
  std::vector<term::KeyEvent> out;
  for (char32_t c : text) out.push_back(ch(c));
  return out;
}
inline std::vector<term::KeyEvent> concat(std::initializer_list<std::vector<term::KeyEvent>> parts) {
  std::vector<term::KeyEvent> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Whether the activity log holds `text` at `level`.
inline bool has_log(const App& app, const std::string& text, LogLevel level) {
  return std::any_of(app.logs.begin(), app.logs.end(),
                     [&](const LogEntry& e) { return e.text == text && e.level == level; });
}

// A held market buy of BTC/USDT as the core would ask for its approval.
inline wire::TradeApprovalRequest market_buy_request(std::string id, double amount = 0.001) {
  wire::TradeApprovalRequest r;
  r.approval_id = std::move(id);
  r.exchange = "binance";
  r.symbol = "BTC/USDT";
  r.side = "buy";
  r.amount = amount;
  r.order_type = "market";
  r.tool_name = "place_order";
  return r;
}

inline wire::TradeApprovalRequest trade(std::string id) { return market_buy_request(std::move(id)); }

struct Recorded {
  std::vector<ChatTurn> chats;
  std::vector<ChatTaskHandle> handles;
  std::vector<SaveRequest> saves;
  std::vector<std::pair<std::string, bool>> decisions;
  std::vector<std::string> deletions;
  std::vector<std::pair<std::string, std::string>> switches;
  std::vector<std::pair<std::string, std::string>> key_saves;
  std::vector<int> themes_saved;
  bool theme_save_fails = false;
  int folder_opens = 0;
  std::optional<wire::SessionInfo> next_session;  // nothing: creating a session fails
  std::map<std::string, std::vector<wire::ChatMessageData>> histories;  // missing: loading fails
  int create_calls = 0;
  int first_session_loads = 0;
};

inline LoopServices recording_services(Recorded& r) {
  LoopServices s;
  s.start_chat = [&r](ChatTurn turn) {
    r.chats.push_back(std::move(turn));
    r.handles.push_back(ChatTaskHandle::unbound());
    return r.handles.back();
  };
  s.start_save = [&r](SaveRequest request) { r.saves.push_back(std::move(request)); };
  s.start_trade_decision = [&r](std::string id, bool approved) { r.decisions.emplace_back(id, approved); };
  s.start_delete_session = [&r](std::string thread) { r.deletions.push_back(thread); };
  s.start_provider_switch = [&r](std::string p, std::string m) { r.switches.emplace_back(p, m); };
  s.start_api_key_save = [&r](std::string p, std::string k) { r.key_saves.emplace_back(p, k); };
  s.start_first_session_load = [&r]() { ++r.first_session_loads; };
  s.save_theme = [&r](int theme) {
    if (r.theme_save_fails) throw std::runtime_error("settings file is not writable");
    r.themes_saved.push_back(theme);
  };
  s.open_data_folder = [&r]() {
    ++r.folder_opens;
    return true;
  };
  s.create_session = [&r]() -> boost::asio::awaitable<wire::SessionInfo> {
    ++r.create_calls;
    if (!r.next_session) throw std::runtime_error("connection refused");
    co_return *r.next_session;
  };
  s.load_history = [&r](std::string thread) -> boost::asio::awaitable<std::vector<wire::ChatMessageData>> {
    auto it = r.histories.find(thread);
    if (it == r.histories.end()) throw std::runtime_error("nope");
    co_return it->second;
  };
  s.load_config = [](App&) -> boost::asio::awaitable<bool> { co_return false; };
  return s;
}

struct LoopFixture {
  Instant now = Instant{} + std::chrono::hours(1);
  std::int64_t wall = 1'700'000'000'000;
  App app{AppPreferences{}, AppClock{[this] { return now; }, [this] { return wall; }}, 1};
  Recorded rec;
  InterfaceLoop loop{app, recording_services(rec), "127.0.0.1:1"};
  view::ViewState view;  // as the last frame left it
  boost::asio::io_context io;

  LoopFixture() { app.current_model = "gpt-test"; }

  void run(boost::asio::awaitable<void> task) { zarno::testing::run_task(io, std::move(task)); }
  void send(const std::string& text) { run(loop.send_chat(text)); }
  bool key(const term::KeyEvent& k) { return zarno::testing::run_task(io, loop.after_key(handle_key(app, view, k))); }

  // Message of the latest turn of `thread`.
  StreamMessage msg(const std::string& thread, decltype(StreamMessage::body) body) {
    StreamMessage m;
    m.thread = thread;
    auto g = loop.stream_generations().find(thread);
    m.generation = g == loop.stream_generations().end() ? 0 : g->second;
    m.body = std::move(body);
    return m;
  }
  bool event(const std::string& thread, wire::StreamEvent e) {
    return loop.handle_stream_message(msg(thread, StreamMessage::Event{std::move(e)}));
  }

  // Shows `thread` with a running turn.
  void start_shown(const std::string& thread, const std::string& text = "hi") {
    app.current_thread = thread;
    send(text);
  }
  // Starts a turn in `thread` and moves it to the background as `name`;
  // afterwards nothing is shown.
  void start_background(const std::string& thread, const std::string& name) {
    start_shown(thread, "question for " + name);
    app.register_background_task(thread, name);
    app.current_thread.reset();
  }
};

}  // namespace zarno::tui::loop::testing
