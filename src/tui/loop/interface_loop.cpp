/*
 * Carries out key outcomes and the results of background work on the App: chat turns, session
 * loads, saves, provider and API key changes. A text goes through send_chat to start_turn, and the
 * chat task's messages come back through handle_stream_message until end_turn forgets the task.
 * Turns are numbered per thread, and a message with another number than the current one is
 * dropped, so raising the number silences a turn whose messages are still on the way.
 * first_session_pending_ holds texts back until the first session is known; action_running_ admits
 * one provider or key change at a time.
 */
#include "tui/loop/interface_loop.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"

namespace zarno::tui::loop {

namespace asio = boost::asio;

namespace {

void rename_session(std::vector<wire::SessionInfo>& sessions, const std::string& thread, const std::string& title) {
  for (auto& s : sessions)
    if (s.thread_id == thread) s.name = title;
}

}  // namespace

InterfaceLoop::InterfaceLoop(App& app, LoopServices services, std::string address)
    : app_(app), services_(std::move(services)), address_(std::move(address)) {}

asio::awaitable<void> InterfaceLoop::load_config() {
  bool loaded = co_await services_.load_config(app_);
  // One successful load keeps the flag set, even if a later load fails.
  config_loaded_ = config_loaded_ || loaded;
}

void InterfaceLoop::start_first_session_load() {
  // Set before the load starts, so that texts sent from here on are held back; the
  // FirstSessionLoaded result clears it.
  first_session_pending_ = true;
  services_.start_first_session_load();
}

asio::awaitable<void> InterfaceLoop::send_waiting_messages() {
  if (first_session_pending_) co_return;
  // Taken into a local list because send_chat can suspend and can itself add to waiting_messages_,
  // which would upset a loop over the member. With three texts waiting, the first starts a turn
  // and the other two are queued behind it.
  auto waiting = std::move(waiting_messages_);
  waiting_messages_.clear();
  for (auto& text : waiting) {
    // After the first, they wait behind its answer as typed ones would.
    if (app_.shown().streaming && app_.current_thread)
      app_.queue_message(*app_.current_thread, std::move(text));
    else
      co_await send_chat(std::move(text));
  }
}

void InterfaceLoop::save_chat_history(const std::string& thread, std::vector<wire::ChatMessageData> messages,
                                      std::chrono::milliseconds limit) {
  // Nothing is sent for an empty transcript, and no revision is used up.
  if (messages.empty()) return;
  SaveRequest request;
  request.thread = thread;
  request.messages = std::move(messages);
  request.revision = app_.transcript(thread).next_save_revision();
  request.limit = limit;
  services_.start_save(std::move(request));
}

void InterfaceLoop::save_shown(std::chrono::milliseconds limit) {
  if (app_.current_thread) save_chat_history(*app_.current_thread, app_.history_for_save(*app_.current_thread), limit);
}

void InterfaceLoop::start_turn(const std::string& thread, std::string text,
                               std::vector<wire::ChatMessageData> history) {
  // A new thread's counter starts at 0, so its first turn is 1. Once turn 2 starts, messages still
  // arriving from turn 1 no longer match. The caller has to put the turn into the transcript with
  // begin_turn before this.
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

// Forgets the task without aborting it; a caller that wants it stopped aborts it first. The
// generation stays as it is, so the closing message that follows a "done" event is still accepted.
// A second call for the same turn finds no handle to erase and does no harm.
void InterfaceLoop::end_turn(const std::string& thread) {
  stream_tasks_.erase(thread);
  if (app_.approvals.drop_thread(thread)) app_.show_next_approval();
}

void InterfaceLoop::show_session(const std::string& thread) {
  app_.show_thread(thread);
  auto listed = std::find_if(app_.sessions.begin(), app_.sessions.end(),
                             [&](const wire::SessionInfo& s) { return s.thread_id == thread; });
  // A session missing from the list leaves the name as show_thread set it.
  if (listed != app_.sessions.end()) app_.current_session_name = listed->name;
}

// Returns true when the loop should end. Quit leaves before the stop handling, as quit() aborts
// the tasks itself. A requested stop is carried out before the outcome is dispatched, because
// dispatch may change which session is shown, and the stop belongs to the one shown now.
asio::awaitable<bool> InterfaceLoop::after_key(KeyOutcome outcome) {
  if (std::holds_alternative<command::Quit>(outcome)) co_return true;
  if (app_.shown().stop_requested) {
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
      end_turn(*app_.current_thread);
    }
    // Outside the thread check, so that a turn whose session does not exist yet is stopped as
    // well.
    app_.apply_stop(kStoppedByUser);
  }
  co_await dispatch(std::move(outcome));
  co_return false;
}

asio::awaitable<void> InterfaceLoop::dispatch(KeyOutcome outcome) {
  if (auto* c = std::get_if<command::SendMessage>(&outcome)) {
    co_await send_chat(std::move(c->text));
  } else if (auto* c = std::get_if<command::LoadSessionHistory>(&outcome)) {
    co_await load_session_history(std::move(c->thread));
  } else if (auto* c = std::get_if<command::SwitchProvider>(&outcome)) {
    if (action_running_) {
      app_.set_status("Please wait, model switch in progress", ToastLevel::Error, 1800);
    } else {
      // Shared with the API key branch, so neither action starts while the other runs;
      // handle_action_result clears it when the result arrives.
      action_running_ = true;
      app_.push_log(LogLevel::Warn, "provider > switching model/provider...");
      services_.start_provider_switch(std::move(c->provider), std::move(c->model));
    }
  } else if (auto* c = std::get_if<command::SetApiKey>(&outcome)) {
    if (action_running_) {
      app_.set_status("Please wait, another action is running", ToastLevel::Error, 1800);
    } else {
      action_running_ = true;
      app_.push_log(LogLevel::Warn, "apikey > saving API key...");
      services_.start_api_key_save(std::move(c->provider), std::move(c->api_key));
    }
  } else if (auto* c = std::get_if<command::SubmitTradeDecision>(&outcome)) {
    if (c->approved)
      app_.push_log(LogLevel::Ok, "trade > approved " + c->approval_id);
    else
      app_.push_log(LogLevel::Warn, "trade > rejected " + c->approval_id);
    // Moves the id out, so the log lines that read it have to come before.
    services_.start_trade_decision(std::move(c->approval_id), c->approved);
  } else if (auto* c = std::get_if<command::DeleteSession>(&outcome)) {
    // The core stops the deleted session's turn; its answer is not waited for.
    if (auto task = stream_tasks_.find(c->thread); task != stream_tasks_.end()) {
      task->second.abort();
      // As with a stop, messages already waiting on the channel are dropped by the new generation.
      ++stream_generations_[c->thread];
    }
    end_turn(c->thread);
    if (!is_shown(c->thread)) app_.drop_transcript(c->thread);
    // The id is moved here, after its last other use.
    services_.start_delete_session(std::move(c->thread));
    app_.push_log(LogLevel::Warn, "session > deleted");
  } else if (auto* c = std::get_if<command::SaveTheme>(&outcome)) {
    try {
      services_.save_theme(c->theme);
    } catch (const std::exception& e) {
      // The theme stays in effect for this run.
      app_.push_log(LogLevel::Error, "theme > not saved: " + error_message(e));
    }
  } else if (std::holds_alternative<command::OpenDataFolder>(outcome)) {
    if (!services_.open_data_folder()) app_.push_log(LogLevel::Error, "config > could not open the data folder");
  }
  // None does nothing; Quit is the caller's (see after_key).
}

asio::awaitable<void> InterfaceLoop::send_chat(std::string text) {
  if (first_session_pending_) {
    // Which session it belongs to is not known yet: it goes out when it is.
    waiting_messages_.push_back(std::move(text));
    if (app_.core_link == CoreLink::Up)
      app_.set_status("Loading the session: the message is sent when it is loaded", ToastLevel::Info, 1800);
    else if (app_.core_link == CoreLink::Connecting)
      app_.set_status("Connecting to the core: the message is sent when it answers", ToastLevel::Info, 1800);
    co_return;
  }
  // The turn appears at once, before a session exists. The request history is read under the key
  // the transcript has at this point, before adopt_unsaved moves it to the new session.
  app_.begin_turn(text);
  auto history = app_.history_for_request(app_.shown_key());
  if (!app_.current_thread) {
    std::optional<wire::SessionInfo> created;
    std::exception_ptr failure;
    try {
      created = co_await services_.create_session();
    } catch (...) {
      failure = std::current_exception();
    }
    // `created` stays empty only when create_session threw, so `failure` is set here.
    if (!created) {
      // No session, no turn: the answer's place says why instead of
      // waiting for a stop.
      app_.apply_error(error_message(failure));
      co_return;
    }
    app_.adopt_unsaved(created->thread_id);
    app_.current_session_name = created->name;
    // The list may have gained the session while create_session was suspended; adding it again
    // would show it twice.
    const bool listed = std::any_of(app_.sessions.begin(), app_.sessions.end(),
                                    [&](const wire::SessionInfo& s) { return s.thread_id == created->thread_id; });
    if (!listed) app_.sessions.push_back(*created);
  }
  const std::string thread = *app_.current_thread;
  // Requested before the turn starts, so that storing the question does not depend on an answer.
  save_shown(kSaveLimit);
  start_turn(thread, std::move(text), std::move(history));
}

asio::awaitable<void> InterfaceLoop::load_session_history(std::string thread) {
  // A session of this run is shown as it is now (its answer may still be
  // streaming); an empty one was only touched and loads its history.
  if (auto kept = app_.transcripts.find(thread);
      kept != app_.transcripts.end() && (!kept->second.messages.empty() || kept->second.streaming)) {
    show_session(thread);
    co_return;
  }
  std::optional<std::vector<wire::ChatMessageData>> history;
  std::exception_ptr failure;
  try {
    history = co_await services_.load_history(thread);
  } catch (...) {
    failure = std::current_exception();
  }
  if (history) {
    // The transcript is filled before it is shown. After a failed load neither happens, and the
    // session shown before stays on screen.
    app_.transcript(thread).load(*history, app_.clock);
    show_session(thread);
    // Has to come before the heap release, which could not give back memory the history still
    // holds.
    history.reset();
    platform::release_free_heap();  // the decoded answer is freed now
  } else
    app_.push_log(LogLevel::Error, "session > failed to load history: " + error_message(failure));
}

// Applies one event of a current turn. Returns false only when the thread is shown and the App
// reports no change. Title and approval events are dealt with here and do not reach
// app_.apply_event.
bool InterfaceLoop::apply_event(const std::string& thread, wire::StreamEvent event) {
  using namespace wire::stream;
  const bool shown = is_shown(thread);
  if (auto* e = std::get_if<SessionTitleUpdated>(&event)) {
    // The event names its own thread, which is used instead of the stream's. The title is kept in
    // up to three places: the current name, the session list and the background task.
    if (app_.current_thread == e->thread_id) app_.current_session_name = e->title;
    rename_session(app_.sessions, e->thread_id, e->title);
    if (auto task = app_.background_tasks.find(e->thread_id); task != app_.background_tasks.end())
      task->second.name = e->title;
    return true;
  }
  if (auto* e = std::get_if<wire::stream::TradeApprovalRequest>(&event)) {
    if (shown) {
      // Requests wait in arrival order; the dialog keeps showing the oldest.
      const bool first = app_.approvals.empty();
      app_.approvals.push(thread, e->request);
      if (first) app_.show_next_approval();
      return true;
    }
    // Nobody sees a background session's dialog: the trade is refused.
    services_.start_trade_decision(e->request.approval_id, false);
    app_.push_log(LogLevel::Warn, "trade > auto-rejected " + e->request.tool_name + " (background session)");
    return true;
  }
  const bool changed = app_.apply_event(thread, event);
  if (!std::holds_alternative<Done>(event)) return !shown || changed;
  if (shown) {
    save_shown(kSaveLimit);
    // Remembered for the Finished message, which skips its save if the revision is still the same.
    saved_at_done_[thread] = app_.transcript(thread).revision;
  }
  // Comes before a queued text is started: start_turn stores its handle under the same thread, and
  // ending the old turn afterwards would erase it.
  end_turn(thread);
  // One queued text is taken per "done" event. Its turn raises the generation, so the old stream's
  // Finished message is dropped and cannot end the new turn.
  if (auto next = app_.next_queued(thread)) {
    app_.begin_turn(thread, *next);
    start_turn(thread, std::move(*next), app_.history_for_request(thread));
  }
  return true;
}

// Returns false for a message of an outdated turn: after a stop has raised the counter from 2 to
// 3, what turn 2 still delivers ends here. The lookup uses find, so an unknown thread gets no
// counter.
bool InterfaceLoop::handle_stream_message(StreamMessage message) {
  auto generation = stream_generations_.find(message.thread);
  if (generation == stream_generations_.end() || generation->second != message.generation) return false;
  const std::string& thread = message.thread;
  const bool shown = is_shown(thread);

  if (auto* e = std::get_if<StreamMessage::Event>(&message.body)) return apply_event(thread, std::move(e->event));

  if (std::holds_alternative<StreamMessage::Finished>(message.body)) {
    app_.finish_turn(thread);
    // After a "done" event that saved the shown transcript, the end of the
    // stream usually changes nothing: saving the same messages again would
    // only send the whole transcript once more.
    const auto done = saved_at_done_.find(thread);
    // Compared after finish_turn, which may change the transcript: 12 at "done" and 12 now skips
    // the save, 13 now saves. A background thread is saved in either case.
    const bool unchanged = done != saved_at_done_.end() && shown && done->second == app_.transcript(thread).revision;
    // Removed so that a later turn is not compared with this one's revision.
    if (done != saved_at_done_.end()) saved_at_done_.erase(done);
    if (!unchanged) save_chat_history(thread, app_.history_for_save(thread), kSaveLimit);
    if (!shown) {
      app_.push_log(LogLevel::Warn, "bg > chat done for " + thread);
      if (auto name = app_.finish_background_task(thread, true))
        app_.set_status("Session '" + *name + "' completed", ToastLevel::Info, 3000);
    }
    end_turn(thread);
    return true;
  }

  const std::string text = std::get<StreamMessage::Failed>(message.body).text;
  // Applied before the save, so that the saved history is taken from the transcript as the error
  // left it.
  app_.apply_error(thread, text);
  save_chat_history(thread, app_.history_for_save(thread), kSaveLimit);
  if (!shown) {
    if (auto name = app_.finish_background_task(thread, false))
      app_.set_status("Session '" + *name + "' failed: " + text, ToastLevel::Error, 3000);
  }
  end_turn(thread);
  return true;
}

// Deals with a save the core ignored because it holds a newer revision; other answers need
// nothing. It either reports the session as not saved or sends the transcript again.
void InterfaceLoop::handle_save_answer(const SaveAnswered& saved) {
  if (!saved.answer.ignored_as_stale) return;
  auto kept = app_.transcripts.find(saved.thread);
  if (kept == app_.transcripts.end()) return;  // the session was deleted meanwhile
  if (kept->second.stored_history_unknown && saved.answer.saved_revision > kept->second.save_counter) {
    // Repeating could drop stored turns this run never saw; say (once per
    // session) that this run's turns were not stored instead of losing them
    // silently.
    if (not_saved_reported_.insert(saved.thread).second)
      app_.push_log(LogLevel::Error, "session > not saved: the stored history of this session could not be loaded");
    return;
  }
  // A refusal ends the matter without another save. Otherwise the transcript as it is now goes
  // out, not the copy that was ignored, under a new revision and the same time limit.
  if (!kept->second.take_stored_revision(saved.answer.saved_revision)) return;
  save_chat_history(saved.thread, app_.history_for_save(saved.thread), saved.limit);
}

void InterfaceLoop::handle_action_result(ActionResult result) {
  if (auto* saved = std::get_if<SaveAnswered>(&result)) {
    handle_save_answer(*saved);
    // The save's copy and encoding of the whole transcript are freed now.
    platform::release_free_heap();
    return;
  }
  if (auto* first = std::get_if<FirstSessionLoaded>(&result)) {
    // Cleared even if no session came back; the held texts go out at the next
    // send_waiting_messages.
    first_session_pending_ = false;
    if (first->current) {
      // Has to come first: the history and the unknown mark below go to whichever transcript is
      // shown.
      app_.show_thread(first->current->thread_id);
      app_.current_session_name = first->current->name;
      if (first->history)
        app_.load_history(*first->history);
      else
        app_.shown().stored_history_unknown = true;
    }
    if (first->sessions) app_.sessions = std::move(*first->sessions);
    platform::release_free_heap();  // the decoded answer is freed now
    return;
  }
  // Save and first-session results have returned above, so they cannot release the flag while a
  // switch or key save is still running.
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
    // A stored key leads on to the model choice, which opens with an empty search and the first
    // entry selected.
    app_.model_selection = 0;
    app_.model_query.clear();
    app_.open_overlay(Overlay::Model);
  } else {
    app_.push_log(LogLevel::Error, "apikey > " + r.error.value_or("Unknown error"));
  }
}

// Shows the quitting screen before any work, then aborts the turns and starts the last saves. If
// drawing fails, the turns are still stopped but nothing is saved.
void InterfaceLoop::quit(const std::function<bool()>& draw_once) {
  app_.overlay = Overlay::Quitting;
  const bool drawn = draw_once();
  for (auto& [thread, task] : stream_tasks_) task.abort();
  stream_tasks_.clear();
  app_.apply_stop(kStoppedByUser);
  if (!drawn) return;
  // The shown session is saved first; the background ones follow with a limit of their own.
  save_shown(kSaveLimit);
  // The ids are collected first, so that no save touches app_.transcripts while it is being
  // iterated. The unsaved transcript is left out, as it belongs to no session.
  std::vector<std::string> others;
  for (const auto& [thread, transcript] : app_.transcripts)
    if (!is_shown(thread) && thread != kUnsavedThread) others.push_back(thread);
  for (const auto& thread : others)
    save_chat_history(thread, app_.history_for_save(thread), kQuitBackgroundSaveLimit);
}

}  // namespace zarno::tui::loop
