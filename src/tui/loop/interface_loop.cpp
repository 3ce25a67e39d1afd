#include "tui/loop/interface_loop.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"

namespace zarno::tui::loop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSwitchProvider = "__switch_provider__:";
constexpr std::string_view kSetApiKey = "__set_api_key__:";
constexpr std::string_view kTradeDecision = "__submit_trade_approval__:";
constexpr std::string_view kDeleteSession = "__delete_session__:";
constexpr std::string_view kLoadHistory = "__load_session_history__:";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The two parts of "a:b", split at the first colon; nothing without one.
std::optional<std::pair<std::string, std::string>> split_pair(std::string_view rest) {
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
}

std::string log_tool_name(const std::string& name) {
  return (is_blank(name) || name == "unknown") ? "unknown_tool" : name;
}

void rename_session(std::vector<wire::SessionInfo>& sessions, const std::string& thread, const std::string& title) {
  for (auto& s : sessions)
    if (s.thread_id == thread) s.name = title;
}

}  // namespace

InterfaceLoop::InterfaceLoop(App& app, LoopServices services, std::string address)
    : app_(app), services_(std::move(services)), address_(std::move(address)) {}

asio::awaitable<void> InterfaceLoop::load_config() {
  bool loaded = co_await services_.load_config(app_);
  config_loaded_ = config_loaded_ || loaded;
}

std::vector<wire::ChatMessageData> InterfaceLoop::request_history(const std::vector<ChatMessage>& messages) const {
  std::vector<ChatMessage> kept;
  for (const auto& m : messages)
    if (!m.pending && (m.role == ChatRole::user || m.role == ChatRole::assistant)) kept.push_back(m);
  const std::int64_t wall = app_.clock.wall_ms();
  return to_wire(kept, wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
}

std::vector<wire::ChatMessageData> InterfaceLoop::shown_history_for_save() const {
  return app_.current_thread ? app_.history_for_save(*app_.current_thread) : std::vector<wire::ChatMessageData>{};
}

void InterfaceLoop::save_chat_history(const std::string& thread, std::vector<wire::ChatMessageData> messages,
                                      std::chrono::milliseconds limit) {
  if (messages.empty()) return;
  SaveRequest request;
  request.thread = thread;
  request.messages = std::move(messages);
  request.revision = app_.bump_save_counter(thread);
  request.limit = limit;
  services_.start_save(std::move(request));
}

void InterfaceLoop::save_shown(std::chrono::milliseconds limit) {
  if (app_.current_thread) save_chat_history(*app_.current_thread, shown_history_for_save(), limit);
}

void InterfaceLoop::start_turn(const std::string& thread, std::string text,
                               std::vector<wire::ChatMessageData> history) {
  const std::uint64_t generation = ++stream_generations_[thread];
  ChatTurn turn;
  turn.address = address_;
  turn.message = std::move(text);
  turn.history = std::move(history);
  turn.thread = thread;
  turn.generation = generation;
  // A handle stored before belongs to an older turn; its messages are
  // dropped by their generation.
  stream_tasks_[thread] = services_.start_chat(std::move(turn));
}

void InterfaceLoop::end_turn(const std::string& thread) { stream_tasks_.erase(thread); }

asio::awaitable<bool> InterfaceLoop::after_key(KeyOutcome outcome) {
  if (outcome.quit) co_return true;
  if (app_.stop_requested) {
    if (app_.current_thread) {
      auto it = stream_tasks_.find(*app_.current_thread);
      if (it != stream_tasks_.end()) {
        it->second.abort();
        stream_tasks_.erase(it);
        // Messages of the stopped turn may already wait on the stream
        // channel; a new generation drops them instead of letting them
        // write over the stopped answer.
        ++stream_generations_[*app_.current_thread];
      }
    }
    app_.apply_stop(kStoppedByUser);
  }
  if (outcome.text) co_await dispatch(std::move(*outcome.text));
  co_return false;
}

asio::awaitable<void> InterfaceLoop::dispatch(std::string text) {
  std::string_view t = text;
  if (starts_with(t, kSwitchProvider)) {
    if (action_running_) {
      app_.set_status("Please wait, model switch in progress", ToastLevel::Error, 1800);
    } else if (auto parts = split_pair(t.substr(kSwitchProvider.size()))) {
      action_running_ = true;
      app_.push_log(LogLevel::Warn, "provider > switching model/provider...");
      services_.start_provider_switch(parts->first, parts->second);
    }
  } else if (starts_with(t, kSetApiKey)) {
    if (action_running_) {
      app_.set_status("Please wait, another action is running", ToastLevel::Error, 1800);
    } else if (auto parts = split_pair(t.substr(kSetApiKey.size()))) {
      action_running_ = true;
      app_.push_log(LogLevel::Warn, "apikey > saving API key...");
      services_.start_api_key_save(parts->first, parts->second);
    }
  } else if (starts_with(t, kTradeDecision)) {
    if (auto parts = split_pair(t.substr(kTradeDecision.size()))) {
      const bool approved = parts->second == "true";
      if (approved)
        app_.push_log(LogLevel::Ok, "trade > approved " + parts->first);
      else
        app_.push_log(LogLevel::Warn, "trade > rejected " + parts->first);
      services_.start_trade_decision(parts->first, approved);
    }
  } else if (starts_with(t, kDeleteSession)) {
    services_.start_delete_session(std::string(t.substr(kDeleteSession.size())));
    app_.push_log(LogLevel::Warn, "session > deleted");
  } else if (starts_with(t, kLoadHistory)) {
    co_await load_session_history(std::string(t.substr(kLoadHistory.size())));
  } else {
    co_await send_chat(std::move(text));
  }
}

asio::awaitable<void> InterfaceLoop::send_chat(std::string text) {
  app_.begin_turn(text);
  auto history = request_history(app_.messages);
  if (!app_.current_thread) {
    std::optional<wire::SessionInfo> created;
    std::exception_ptr failure;
    try {
      created = co_await services_.create_session();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!created) {
      // No session, no turn: the answer's place says why instead of
      // waiting for a stop.
      app_.apply_error(error_message(failure));
      co_return;
    }
    app_.current_thread = created->thread_id;
    app_.current_session_name = created->name;
    const bool listed = std::any_of(app_.sessions.begin(), app_.sessions.end(),
                                    [&](const wire::SessionInfo& s) { return s.thread_id == created->thread_id; });
    if (!listed) app_.sessions.push_back(*created);
  }
  const std::string thread = *app_.current_thread;
  save_shown(kSaveLimit);
  start_turn(thread, std::move(text), std::move(history));
}

asio::awaitable<void> InterfaceLoop::load_session_history(std::string thread) {
  if (app_.background_transcripts.count(thread)) {
    app_.restore_from_background(thread);
    co_return;
  }
  std::optional<std::vector<wire::ChatMessageData>> history;
  std::exception_ptr failure;
  try {
    history = co_await services_.load_history(thread);
  } catch (...) {
    failure = std::current_exception();
  }
  if (history)
    app_.load_history(*history);
  else
    app_.push_log(LogLevel::Error, "session > failed to load history: " + error_message(failure));
}

bool InterfaceLoop::apply_shown_event(const std::string& thread, wire::StreamEvent event) {
  using namespace wire::stream;
  if (auto* e = std::get_if<Token>(&event)) return app_.apply_token(e->content);
  if (auto* e = std::get_if<ToolStart>(&event)) {
    app_.apply_tool_start(e->tool_name, e->args);
  } else if (auto* e = std::get_if<ToolEnd>(&event)) {
    app_.apply_tool_end(e->tool_name, e->result);
  } else if (std::holds_alternative<Message>(event)) {
    return false;
  } else if (auto* e = std::get_if<Done>(&event)) {
    app_.apply_done(e->final_response, e->token_usage);
    save_shown(kSaveLimit);
    app_.streaming = false;
    app_.stop_requested = false;
    end_turn(thread);
    if (auto next = app_.next_queued(thread)) {
      app_.begin_turn(*next);
      start_turn(thread, std::move(*next), request_history(app_.messages));
    }
  } else if (auto* e = std::get_if<SessionTitleUpdated>(&event)) {
    if (app_.current_thread == e->thread_id) app_.current_session_name = e->title;
    rename_session(app_.sessions, e->thread_id, e->title);
  } else if (auto* e = std::get_if<wire::stream::TradeApprovalRequest>(&event)) {
    app_.trade_approval = e->request;
    app_.approval_button = 1;
    app_.overlay = Overlay::TradeApproval;
    app_.overlay_scroll = 0;
  }
  return true;
}

void InterfaceLoop::apply_background(const std::string& thread, wire::StreamEvent event) {
  using namespace wire::stream;
  if (auto* e = std::get_if<SessionTitleUpdated>(&event)) {
    rename_session(app_.sessions, e->thread_id, e->title);
    if (auto task = app_.background_tasks.find(e->thread_id); task != app_.background_tasks.end())
      task->second.name = e->title;
    return;
  }
  if (auto* e = std::get_if<wire::stream::TradeApprovalRequest>(&event)) {
    // Nobody sees a background session's dialog: the trade is refused.
    services_.start_trade_decision(e->request.approval_id, false);
    app_.push_log(LogLevel::Warn, "trade > auto-rejected " + e->request.tool_name + " (background session)");
    return;
  }
  if (auto* e = std::get_if<ToolStart>(&event)) app_.push_log(LogLevel::Ok, "tools > " + log_tool_name(e->tool_name) + " call");
  if (auto* e = std::get_if<ToolEnd>(&event)) app_.push_log(LogLevel::Ok, "tools > " + log_tool_name(e->tool_name) + " done");
  const bool done = std::holds_alternative<Done>(event);
  app_.apply_background_event(thread, event);
  if (!done) return;
  if (auto next = app_.next_queued(thread)) {
    app_.begin_background_turn(thread, *next);
    start_turn(thread, std::move(*next), request_history(app_.transcript_of(thread)));
  }
}

bool InterfaceLoop::handle_stream_message(StreamMessage message) {
  auto generation = stream_generations_.find(message.thread);
  if (generation == stream_generations_.end() || generation->second != message.generation) return false;
  const std::string& thread = message.thread;
  const bool shown = is_shown(thread);

  if (auto* e = std::get_if<StreamMessage::Event>(&message.body)) {
    if (shown) return apply_shown_event(thread, std::move(e->event));
    apply_background(thread, std::move(e->event));
    return true;
  }

  if (std::holds_alternative<StreamMessage::Finished>(message.body)) {
    if (shown) {
      // A turn that ended without its final event still ends its answer, so
      // that nothing stays pending and the answer is saved.
      if (app_.streaming) app_.apply_done("", std::nullopt);
      app_.streaming = false;
      app_.stop_requested = false;
      save_shown(kSaveLimit);
    } else {
      auto& bg = app_.background_transcripts[thread];
      if (!bg.messages.empty() && bg.messages.back().pending)
        app_.apply_background_event(thread, wire::stream::Done{});
      for (auto it = bg.messages.rbegin(); it != bg.messages.rend(); ++it) {
        if (it->role != ChatRole::assistant || it->pending) continue;
        // The final event already wrote the completion line with the real
        // duration; only an answer without one gets it here.
        if (!it->meta) {
          long long s = 0;
          if (bg.stream_started)
            s = std::chrono::duration_cast<std::chrono::seconds>(app_.now() - *bg.stream_started).count();
          it->meta = app_.current_model + " - " + std::to_string(std::max<long long>(s, 1)) + "s";
        }
        break;
      }
      save_chat_history(thread, app_.history_for_save(thread), kSaveLimit);
      app_.push_log(LogLevel::Warn, "bg > chat done for " + thread);
      if (auto name = app_.finish_background_task(thread, true))
        app_.set_status("Session '" + *name + "' completed", ToastLevel::Info, 3000);
    }
    end_turn(thread);
    return true;
  }

  const std::string text = std::get<StreamMessage::Failed>(message.body).text;
  if (shown) {
    app_.apply_error(text);
    save_shown(kSaveLimit);
    app_.streaming = false;
    app_.stop_requested = false;
  } else {
    app_.apply_background_error(thread, text);
    save_chat_history(thread, app_.history_for_save(thread), kSaveLimit);
    if (auto name = app_.finish_background_task(thread, false))
      app_.set_status("Session '" + *name + "' failed: " + text, ToastLevel::Error, 3000);
  }
  end_turn(thread);
  return true;
}

void InterfaceLoop::handle_action_result(ActionResult result) {
  action_running_ = false;
  if (auto* r = std::get_if<ProviderSwitched>(&result)) {
    if (r->success) {
      app_.current_provider = r->provider;
      app_.current_model = r->model;
      if (r->providers) app_.providers = *r->providers;
      app_.push_log(LogLevel::Ok, "provider > switched to " + r->provider + " / " + r->model);
    } else {
      app_.push_log(LogLevel::Error, "provider > " + r->error.value_or("Unknown error"));
    }
    return;
  }
  const auto& r = std::get<ApiKeySet>(result);
  if (r.success) {
    if (r.providers) app_.providers = *r.providers;
    app_.push_log(LogLevel::Ok, "apikey > API key set for " + r.provider);
    app_.model_selection = 0;
    app_.overlay = Overlay::Model;
  } else {
    app_.push_log(LogLevel::Error, "apikey > " + r.error.value_or("Unknown error"));
  }
}

void InterfaceLoop::quit(const std::function<bool()>& draw_once) {
  app_.overlay = Overlay::Quitting;
  const bool drawn = draw_once();
  for (auto& [thread, task] : stream_tasks_) task.abort();
  stream_tasks_.clear();
  if (app_.streaming) app_.apply_stop(kStoppedByUser);
  app_.snapshot_to_background();
  if (!drawn) return;
  save_shown(kSaveLimit);
  std::vector<std::string> others;
  for (const auto& [thread, transcript] : app_.background_transcripts)
    if (!is_shown(thread)) others.push_back(thread);
  for (const auto& thread : others)
    save_chat_history(thread, app_.history_for_save(thread), kQuitBackgroundSaveLimit);
}

}  // namespace zarno::tui::loop
