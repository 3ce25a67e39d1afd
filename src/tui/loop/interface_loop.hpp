#pragma once
// The interface loop's decisions: what a key outcome, a stream message or an
// action result does to the application model and which work it starts.
//
// The loop owns `App`; every other piece of work runs as a task that reports
// back through a channel. This class holds the loop's own state (running
// chat tasks and the generation of each thread's latest turn) and applies
// one input at a time. The work it starts goes through `LoopServices`, so
// that tests can record it instead of reaching a core; `rpc_tasks.hpp` has
// the implementation over RPC clients.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "term/buffer.hpp"
#include "tui/app/app.hpp"
#include "tui/loop/chat_stream.hpp"
#include "tui/loop/key_dispatch.hpp"
#include "tui/loop/key_outcome.hpp"
#include "wire/records.hpp"

namespace zarno::tui::loop {

using namespace std::chrono_literals;

// Time limits of transcript saves.
inline constexpr std::chrono::milliseconds kSaveLimit = 3s;
inline constexpr std::chrono::milliseconds kQuitBackgroundSaveLimit = 2s;

inline constexpr const char* kStoppedByUser = "Stopped by user";

// Results of the provider-switch and API-key tasks.
struct ProviderSwitched {
  bool success = false;
  std::string provider;
  std::string model;
  std::optional<std::string> error;
  std::optional<std::vector<wire::ProviderInfo>> providers;
};
struct ApiKeySet {
  bool success = false;
  std::string provider;
  std::optional<std::string> error;
  std::optional<std::vector<wire::ProviderInfo>> providers;
};

// One save of a thread's transcript.
struct SaveRequest {
  std::string thread;
  std::vector<wire::ChatMessageData> messages;
  std::uint64_t revision = 0;
  std::chrono::milliseconds limit{0};
};

// The core's answer to one save (a failed or timed-out save has none).
struct SaveAnswered {
  std::string thread;
  std::uint64_t revision = 0;  // the revision sent
  std::chrono::milliseconds limit{0};
  wire::SaveChatHistoryResponse answer;
};

// The first session data, loaded while the first frames already show: the
// core's current session (none: it has none, or the call failed), that
// session's stored history (none: it failed to load) and the session list
// (none: it failed to load).
struct FirstSessionLoaded {
  std::optional<wire::SessionInfo> current;
  std::optional<std::vector<wire::ChatMessageData>> history;
  std::optional<std::vector<wire::SessionInfo>> sessions;
};

using ActionResult = std::variant<ProviderSwitched, ApiKeySet, SaveAnswered, FirstSessionLoaded>;

// The work the loop starts. Every member must be set.
struct LoopServices {
  // Starts the chat task of one turn.
  std::function<ChatTaskHandle(ChatTurn)> start_chat;
  // Starts a save; failures and time-outs are reported by the task itself,
  // the core's answer as a SaveAnswered action result.
  std::function<void(SaveRequest)> start_save;
  // Fire-and-forget tasks whose outcome is dropped.
  std::function<void(std::string approval_id, bool approved)> start_trade_decision;
  std::function<void(std::string thread)> start_delete_session;
  // Tasks that report an ActionResult on the action channel.
  std::function<void(std::string provider, std::string model)> start_provider_switch;
  std::function<void(std::string provider, std::string api_key)> start_api_key_save;
  // Loads the first session data in the background; reports them as a
  // FirstSessionLoaded action result.
  std::function<void()> start_first_session_load;
  // Local work: storing the chosen theme (throws on failure) and opening the
  // data folder (false when no folder opener could be started).
  std::function<void(int theme)> save_theme;
  std::function<bool()> open_data_folder;
  // Calls the loop waits for. create_session throws on failure (and for an
  // answer without success); load_history throws on failure.
  std::function<boost::asio::awaitable<wire::SessionInfo>()> create_session;
  std::function<boost::asio::awaitable<std::vector<wire::ChatMessageData>>(std::string thread)> load_history;
  // Provider list and configuration; each answer that arrives is applied to
  // the model. Returns whether either arrived.
  std::function<boost::asio::awaitable<bool>(App&)> load_config;
};

class InterfaceLoop {
 public:
  InterfaceLoop(App& app, LoopServices services, std::string address);

  App& app() { return app_; }
  const std::map<std::string, ChatTaskHandle>& stream_tasks() const { return stream_tasks_; }
  const std::map<std::string, std::uint64_t>& stream_generations() const { return stream_generations_; }
  bool action_running() const { return action_running_; }
  bool config_loaded() const { return config_loaded_; }
  bool first_session_pending() const { return first_session_pending_; }

  // Loads the provider list and the configuration (at start, and again when
  // a status update says the core is connected while nothing was loaded).
  boost::asio::awaitable<void> load_config();

  // Starts loading the first session data; until they are applied, chat
  // messages wait (the session they belong to is not known yet).
  void start_first_session_load();
  // Chat messages wait from now until the first session data were applied
  // (the core is still starting: the load comes later).
  void hold_messages() { first_session_pending_ = true; }
  // Sends the chat messages that waited for the first session data, in
  // order, once those were applied (nothing otherwise).
  boost::asio::awaitable<void> send_waiting_messages();

  // A key's outcome, after the key handler ran: stops a turn when asked,
  // then dispatches the command. Returns true when the user quits (the
  // caller then runs quit()).
  boost::asio::awaitable<bool> after_key(KeyOutcome outcome);
  // Carries out one command: a chat message is sent as it is, whatever its
  // text; the others start their tasks.
  boost::asio::awaitable<void> dispatch(KeyOutcome outcome);
  // Sends a chat message for the shown session.
  boost::asio::awaitable<void> send_chat(std::string text);
  // Shows a session: the transcript kept from this run when there is one,
  // else its stored history (a failure is logged and nothing changes).
  boost::asio::awaitable<void> load_session_history(std::string thread);

  // Returns whether the screen needs a redraw.
  bool handle_stream_message(StreamMessage message);
  // A provider or key action clears the running flag; a save's answer goes
  // to handle_save_answer; the first session data show the core's current
  // session (a failed part leaves the interface without it) and let waiting
  // messages go (send_waiting_messages).
  void handle_action_result(ActionResult result);
  // A save refused as stale in favour of a revision written by an earlier
  // run (above every revision this run sent for the thread) is repeated with
  // the thread's transcript as it is now, above the stored revision, so that
  // no acknowledged turn is lost to a run whose counter started lower. A
  // refusal in favour of another save of this run (saves can arrive out of
  // order) is left alone: the newer save is what the store keeps. A session
  // whose stored history could not be loaded is never repeated over it (its
  // transcript may lack stored turns); the activity log says once that its
  // turns were not saved.
  void handle_save_answer(const SaveAnswered& saved);

  // Saves a thread's transcript under its next revision (nothing for an
  // empty list).
  void save_chat_history(const std::string& thread, std::vector<wire::ChatMessageData> messages,
                         std::chrono::milliseconds limit);

  // Quitting: shows the Quitting overlay through `draw_once` (false: the
  // draw failed, and nothing is saved), stops every turn and saves the shown
  // transcript (3 s) and every other session's transcript of this run (2 s).
  // The caller keeps passing save answers to handle_save_answer until no
  // save runs, so that a save repeated above a stored revision still goes out.
  void quit(const std::function<bool()>& draw_once);

 private:
  bool is_shown(const std::string& thread) const { return app_.is_shown(thread); }
  void save_shown(std::chrono::milliseconds limit);
  void start_turn(const std::string& thread, std::string text, std::vector<wire::ChatMessageData> history);
  // The turn of `thread` is over: its task is dropped, and so are its trade
  // approval requests (the dialog moves on to the next or closes).
  void end_turn(const std::string& thread);
  // Makes `thread` the shown session, named as in the session list.
  void show_session(const std::string& thread);
  // An event of a thread's current turn; true when the screen needs a redraw.
  bool apply_event(const std::string& thread, wire::StreamEvent event);

  App& app_;
  LoopServices services_;
  std::string address_;
  std::map<std::string, ChatTaskHandle> stream_tasks_;
  std::map<std::string, std::uint64_t> stream_generations_;
  bool action_running_ = false;
  bool config_loaded_ = false;
  bool first_session_pending_ = false;
  std::vector<std::string> waiting_messages_;  // sent before the first session data arrived
  std::set<std::string> not_saved_reported_;  // sessions whose refused saves were reported
  // The shown transcript's revision when its "done" event saved it; the
  // end of the stream that follows saves again only if it changed since.
  std::map<std::string, std::uint64_t> saved_at_done_;
};

}  // namespace zarno::tui::loop
