/*
 * Runs one chat turn: it reduces the history to a model input, hands that to the agent run and
 * turns the run's events into messages for the caller's sink. prepare_input loads the thread's
 * stored summary, may extend it through a summary model, then windows and trims the messages.
 * TurnStream receives the events, matches tool ends to their starts by run id and keeps counters,
 * usage and a timeline. run_chat_turn joins the two: a completed or cancelled run ends with a Done
 * message, another failure is logged and rethrown.
 */
#include "agent/pipeline/chat_pipeline.hpp"

#include <charconv>
#include <limits>
#include <chrono>
#include <map>
#include <set>

#include "agent/memory/text_units.hpp"
#include "agent/pipeline/stream_rules.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"

namespace zarno::agent {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The last `max_units` UTF-16 code units of `text`, never splitting a character.
std::string utf16_suffix(std::string_view text, std::size_t max_units) {
  const std::size_t total = utf16_length(text);
  if (total <= max_units) return std::string(text);
  // Take a letter, a four-byte character and a letter: 4 units in total. Keeping 2 means skipping
  // 2, but the prefix can only take the first letter (1 unit), so the wide character is dropped as
  // well and just the last letter is returned.
  const std::size_t skip = total - max_units;
  const std::string_view skipped = utf16_prefix(text, skip);
  std::size_t start = skipped.size();
  // A character straddling the cut is left out rather than split.
  if (utf16_length(skipped) < skip && start < text.size()) {
    ++start;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  }
  return std::string(text.substr(start));
}

std::string preview(std::string_view text, std::size_t max_units) { return std::string(utf16_prefix(text, max_units)); }

// std::visit needs an overload for each alternative of the event body, so a new kind of event must
// be named here too.
struct KindName {
  const char* operator()(const run_event::ModelPiece&) const { return "model_piece"; }
  const char* operator()(const run_event::ModelEnd&) const { return "model_end"; }
  const char* operator()(const run_event::ToolStart&) const { return "tool_start"; }
  const char* operator()(const run_event::ToolEnd&) const { return "tool_end"; }
};

// The names come in order of preference; null pointers and blank names are passed over. The tool
// handlers compare against the fallback "unknown", so the two must stay the same.
std::string first_non_blank(std::initializer_list<const std::string*> names) {
  for (const std::string* n : names) {
    if (n && !is_blank(*n)) return *n;
  }
  return "unknown";
}

// The tool's name as the invocation carries it, or empty.
std::string invocation_name(const Json& invocation) {
  if (!invocation.is_object()) return "";
  auto it = invocation.find("name");
  if (it == invocation.end() || !it->is_string() || is_blank(it->get_ref<const std::string&>())) return "";
  return it->get<std::string>();
}

// Token counts as the stream reports them (u32 members; the counts a model
// reports fit).
std::uint32_t wire_count(std::int64_t n) {
  // Counts out of range are clamped rather than wrapped: -1 becomes 0 and 4294967296 becomes
  // 4294967295.
  if (n < 0) return 0;
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

wire::TokenUsage wire_usage(const UsageCounts& u) {
  wire::TokenUsage out;
  if (u.input_tokens) out.input_tokens = wire_count(*u.input_tokens);
  if (u.output_tokens) out.output_tokens = wire_count(*u.output_tokens);
  if (u.total_tokens) out.total_tokens = wire_count(*u.total_tokens);
  return out;
}

std::optional<std::size_t> decimal_setting(const char* name) {
  const auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  const std::string text = trim(*value);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // The whole trimmed value must be digits that fit the type: " 4000 " gives 4000, while "4k",
  // "-1" and an overflowing number give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The per-turn state of the event stream and its log records.
class TurnStream {
 public:
  TurnStream(std::string thread_id, Logger log, StreamEventSink sink, CancelSignalPtr cancel)
      : thread_id_(std::move(thread_id)), log_(std::move(log)), sink_(std::move(sink)), cancel_(std::move(cancel)) {}

  void on_event(const AgentEvent& event) {
    // Once a cancellation has been noted, later events are dropped, so nothing but the closing
    // Done message can still reach the sink.
    if (stopped_) return;
    if (cancel_ && cancel_->cancelled()) {
      note_abort();
      return;
    }
    // Pieces have their own trace-level record in on_piece and are left out of the debug log.
    if (!std::holds_alternative<run_event::ModelPiece>(event.body)) {
      log_.debug("Stream event",
                 Json{{"event", std::visit(KindName{}, event.body)}, {"name", event.name}, {"runId", event.run_id}});
    }
    if (const auto* piece = std::get_if<run_event::ModelPiece>(&event.body)) on_piece(piece->text);
    if (const auto* end = std::get_if<run_event::ModelEnd>(&event.body)) {
      if (end->usage) take_usage(*end->usage);
    }
    if (const auto* start = std::get_if<run_event::ToolStart>(&event.body)) on_tool_start(event, *start);
    if (const auto* end = std::get_if<run_event::ToolEnd>(&event.body)) on_tool_end(event, *end);
  }

  // The run failed: true when that failure is the framework reporting the
  // turn's own cancellation, which ends the turn normally.
  bool ended_by_cancel(const std::exception_ptr& failure) {
    if (!cancel_ || !cancel_->cancelled()) return false;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // Both conditions are needed: the signal is set and the failure has the kind AbortError.
      // Another error that comes up after a cancellation still counts as a failure.
      if (error_kind(e) != "AbortError") return false;
    } catch (...) {
      return false;
    }
    note_abort();
    return true;
  }

  void log_failure(const std::exception_ptr& failure) const {
    std::string message = error_message(failure);
    std::string stack = message;
    // Rethrowing gives access to the exception behind the pointer. Something not derived from
    // std::exception keeps the plain message as its stack.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      stack = describe_with_causes(e);
    } catch (...) {
    }
    log_.error("Error during graph stream execution",
               Json{{"threadId", thread_id_},
                    {"error", message},
                    {"stack", stack},
                    {"finalResponseSoFar", utf16_suffix(visible_.final_response(), 200)},
                    {"timeline", timeline_json(true)}});
  }

  // Also runs for a cancelled turn, so the sink then gets a Done message with the text shown up to
  // that point. An empty response is replaced by a fixed sentence.
  void finish() {
    log_.info("Graph stream execution completed", Json{{"threadId", thread_id_},
                                                       {"finalResponseLength", utf16_length(visible_.final_response())},
                                                       {"toolCallCount", tool_calls_},
                                                       {"subagentCallCount", delegations_},
                                                       {"pendingToolsAtEnd", active_.size()},
                                                       {"timeline", timeline_json(false)}});
    wire::stream::Done done;
    done.final_response = visible_.final_response().empty() ? "No response from agent" : visible_.final_response();
    if (usage_) done.token_usage = wire_usage(*usage_);
    sink_(done);
  }

 private:
  // One announced tool call. `end` stays empty until the tool's end arrives, and the log shows
  // such an entry with a null duration.
  struct TimelineEntry {
    std::string tool;
    std::string run_id;
    SteadyTime start;
    std::optional<SteadyTime> end;
  };

  static std::int64_t millis(SteadyTime from, SteadyTime to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  }

  // Reached from on_event and from ended_by_cancel; the flag keeps the warning to one per turn,
  // whichever comes first.
  void note_abort() {
    if (stopped_) return;
    stopped_ = true;
    log_.warn("Stream aborted by signal", Json{{"threadId", thread_id_}});
  }

  // A later report replaces the earlier one instead of being added to it. A report that yields no
  // counts leaves the earlier ones in place.
  void take_usage(const llm::TokenUsage& reported) {
    if (auto u = usage_counts(reported)) usage_ = u;
  }

  void on_piece(const std::string& text) {
    if (!text.empty() && log_.enabled(LogLevel::trace)) {
      log_.trace("Assistant token stream", Json{{"length", utf16_length(text)}});
    }
    // The second argument tells the filter whether a tool is running, so active_ must already
    // reflect the tool events that came before this piece.
    for (auto& token : visible_.accept(text, !active_.empty())) sink_(wire::stream::Token{std::move(token)});
  }

  void send_tool_start(const std::string& name, const std::string& id, const std::string& args) {
    sink_(wire::stream::ToolStart{name, id, args});
  }

  // Names the call, marks it as active, then either announces it or holds it back. The name in the
  // invocation is preferred to the event's own.
  void on_tool_start(const AgentEvent& event, const run_event::ToolStart& start) {
    const auto now = std::chrono::steady_clock::now();
    const std::string found = invocation_name(start.invocation);
    const std::string name = first_non_blank({&found, &event.name});
    const std::string& id = event.run_id;
    // A call without an id could not be matched with its end, so it is not entered in the maps.
    if (!id.empty()) {
      // "unknown" is not recorded as a name, so that the names found at the
      // tool's end can still name it.
      if (name != "unknown") names_[id] = name;
      active_.insert(id);
      started_[id] = now;
    }
    std::string args = arguments_text(start.invocation);

    // A nameless call is held until on_tool_end, which may know its name. Returning here keeps it
    // out of the counters and the timeline. Without an id it could not be found again, so it is
    // announced at once as "unknown".
    if (name == "unknown" && !id.empty()) {
      log_.debug("Unknown tool start - buffering", Json{{"toolCallId", id}});
      buffered_[id] = std::move(args);
      return;
    }
    // Delegations are counted apart from tools: two "task" calls and three others give a
    // subagentCallCount of 2 and a toolCallCount of 3.
    if (name == "task") {
      ++delegations_;
      log_.info("Subagent delegation started",
                Json{{"subagentCallCount", delegations_}, {"argsPreview", preview(args, 200)}});
    } else {
      ++tool_calls_;
      // Replacement keeps invalid UTF-8 in the arguments from throwing here. The preview shows the
      // quoted and escaped form, so the opening quote uses one of its 100 units.
      const std::string args_json = Json(args).dump(-1, ' ', false, Json::error_handler_t::replace);
      log_.info("Tool execution started", Json{{"toolName", name},
                                               {"toolCallId", id},
                                               {"toolCallCount", tool_calls_},
                                               {"argsPreview", preview(args_json, 100)}});
    }
    timeline_.push_back(TimelineEntry{name, id, now, std::nullopt});
    send_tool_start(name, id, args);
  }

  void on_tool_end(const AgentEvent& event, const run_event::ToolEnd& end) {
    const auto now = std::chrono::steady_clock::now();
    const std::string& id = event.run_id;
    // The executor names the tool it ran; that name wins over the one
    // recorded at the start.
    if (!id.empty() && !is_blank(event.name)) names_[id] = event.name;
    const std::string* recorded = nullptr;
    if (auto it = names_.find(id); it != names_.end()) recorded = &it->second;
    const std::string name = first_non_blank({recorded, &event.name});
    // With several tools running, the set stays non-empty until the last of them ends, and
    // on_piece goes on reporting a running tool until then.
    active_.erase(id);

    // An end whose start was not recorded is logged with 0 ms.
    std::int64_t duration = 0;
    if (auto it = started_.find(id); it != started_.end()) {
      duration = millis(it->second, now);
      started_.erase(it);
    }
    // Searches from the newest entry and closes only an open one, so a finished entry with the
    // same id keeps its time.
    for (auto it = timeline_.rbegin(); it != timeline_.rend(); ++it) {
      if (it->run_id == id && !it->end) {
        it->end = now;
        break;
      }
    }
    log_.info("Tool execution completed", Json{{"toolName", name},
                                               {"toolCallId", id},
                                               {"durationMs", duration},
                                               {"isSubagent", name == "task"}});
    // The held-back start goes out now, under the name found above and ahead of the ToolEnd
    // message below, so the receiver still sees start before end. The arguments are moved out
    // before erase destroys their entry.
    if (auto it = buffered_.find(id); it != buffered_.end()) {
      const std::string args = std::move(it->second);
      buffered_.erase(it);
      send_tool_start(name, id, args);
    }

    // Shown by the rule for a tool's result message (a blank result shows
    // the whole message).
    std::string result = result_text(Json{{"content", end.content}, {"name", event.name}});
    // The preview is a copy, taken before the result is moved into the message. Line feeds become
    // spaces so that it stays on one line.
    std::string flat = preview(result, 150);
    for (char& c : flat) {
      if (c == '\n') c = ' ';
    }
    log_.debug("Tool result extracted", Json{{"toolName", name}, {"toolCallId", id}, {"resultPreview", flat}});
    sink_(wire::stream::ToolEnd{name, id, std::move(result)});
  }

  // The failure log asks for the `completed` flag; the normal closing record does without it.
  Json timeline_json(bool with_completed) const {
    Json out = Json::array();
    for (const auto& t : timeline_) {
      Json entry = Json::object();
      entry["tool"] = t.tool;
      entry["durationMs"] = t.end ? Json(millis(t.start, *t.end)) : Json(nullptr);
      if (with_completed) entry["completed"] = t.end.has_value();
      out.push_back(std::move(entry));
    }
    return out;
  }

  std::string thread_id_;
  Logger log_;
  StreamEventSink sink_;
  CancelSignalPtr cancel_;
  // Set by note_abort and not cleared again: a cancelled stream stays stopped.
  bool stopped_ = false;

  VisibleText visible_;
  std::optional<UsageCounts> usage_;
  // Names by run id. Entries are kept after the tool has ended.
  std::map<std::string, std::string> names_;
  // Run ids started but not yet ended, including those whose start is held back.
  std::set<std::string> active_;
  // Argument text of held-back starts, by run id, until the tool ends.
  std::map<std::string, std::string> buffered_;
  std::map<std::string, SteadyTime> started_;
  // In the order the calls were announced; entries are closed but not removed.
  std::vector<TimelineEntry> timeline_;
  int tool_calls_ = 0;
  int delegations_ = 0;
};

// A role other than "system" or "assistant" is sent as a user message.
llm::ChatMessage to_chat_message(const WindowMessage& m) {
  std::string text = message_text(m.content);
  if (m.role == "system") return llm::ChatMessage::system(std::move(text));
  if (m.role == "assistant") return llm::ChatMessage::assistant(std::move(text));
  return llm::ChatMessage::user(std::move(text));
}

// One summary call: the existing summary extended (or a new one made) from
// `messages`.
boost::asio::awaitable<std::string> summarise(std::shared_ptr<llm::ChatModel> model,
                                              std::vector<WindowMessage> messages, std::optional<std::string> existing,
                                              CancelSignalPtr cancel, Logger log) {
  Json before = Json::object();
  before["messageCount"] = messages.size();
  before["hasExisting"] = existing.has_value();
  log.info("Generating conversation summary", before);
  llm::ChatRequest request;
  request.messages.push_back(llm::ChatMessage::system(summary_instruction(existing)));
  request.messages.push_back(llm::ChatMessage::user(conversation_text(messages)));
  // The parameters are taken by value, so the coroutine owns them while it is suspended here;
  // `messages` is read again afterwards for the log.
  llm::ChatAnswer answer = co_await model->invoke(std::move(request), cancel);
  Json after = Json::object();
  after["summaryLength"] = utf16_length(answer.text);
  after["messagesConsumed"] = messages.size();
  log.info("Summary generated", after);
  co_return answer.text;
}

// The run's input: the summary (extended at the threshold with what aged out
// of the recent window), the trimmed window and the user's message once.
boost::asio::awaitable<std::vector<llm::ChatMessage>> prepare_input(TokenOptions token_options, std::string message,
                                                                     Json history, std::string thread_id,
                                                                     CancelSignalPtr cancel, WindowSettings settings,
                                                                     Logger root, Logger log) {
  // The store is required even without a summary model, because a summary saved earlier still goes
  // into the input.
  if (!token_options.summaries) throw Error("The chat turn has no summary store");
  const std::vector<WindowMessage> converted = history_messages(history);
  const std::vector<WindowMessage> conversation = conversation_with(converted, message);
  std::optional<RunningSummary> stored = token_options.summaries->load_summary(thread_id);
  std::optional<std::string> summary;
  if (stored) summary = stored->text;

  if (token_options.summary_model) {
    const std::size_t already_folded = stored ? stored->folded_messages : 0;
    std::vector<WindowMessage> part = messages_to_summarise(history, conversation, settings, already_folded);
    if (!part.empty()) {
      std::exception_ptr failure;
      // A copy is moved into the call, so `summary` still holds the stored text if the call fails.
      std::optional<std::string> existing = summary;
      Logger summary_log = root.child_module("summarization");
      try {
        std::string fresh = co_await summarise(token_options.summary_model, std::move(part), std::move(existing),
                                               cancel, std::move(summary_log));
        // The text and the folded count belong together: the next turn reads the count back as
        // already_folded. `summary` is replaced only after the save, so if saving throws, this
        // turn goes on with the old one.
        token_options.summaries->save_summary(thread_id, RunningSummary{fresh, folded_after(conversation, settings)});
        Json fields = Json::object();
        fields["threadId"] = thread_id;
        fields["summaryLength"] = utf16_length(fresh);
        summary = std::move(fresh);
        log.info("Conversation summarised for token optimisation", fields);
      } catch (...) {
        failure = std::current_exception();
      }
      // A failed summary does not end the turn: the earlier summary, if there is one, and the
      // trimmed window are still used. The same holds when the call was cancelled; the run is
      // given the same signal afterwards.
      if (failure) {
        Json fields = Json::object();
        fields["threadId"] = thread_id;
        fields["error"] = error_message(failure);
        log.warn("Summarisation failed \u2013 falling back to windowing only", fields);
      }
    }
  }

  // This must follow the summary step, since the window depends on whether a summary now exists.
  // The window is chosen first, then trimmed to the token setting, and run_input then adds the
  // summary and the message.
  const std::vector<WindowMessage> trimmed =
      trim_window(window_before_trim(conversation, summary.has_value(), settings), settings.message_tokens);
  const std::vector<WindowMessage> input = run_input(summary, trimmed, message);
  Json fields = Json::object();
  fields["threadId"] = thread_id;
  fields["originalMessages"] = converted.size();
  fields["trimmedMessages"] = trimmed.size();
  fields["hasSummary"] = summary.has_value();
  fields["estimatedInputMessages"] = input.size();
  log.info("Messages prepared (windowing + summarisation)", fields);

  std::vector<llm::ChatMessage> out;
  out.reserve(input.size());
  for (const auto& m : input) out.push_back(to_chat_message(m));
  co_return out;
}

// An entry without a text role leaves its place empty, so a user entry, an entry without a role
// and an assistant entry give "user,,assistant".
std::string history_roles(const Json& history) {
  std::string out;
  if (!history.is_array()) return out;
  bool first = true;
  for (const auto& entry : history) {
    if (!first) out += ',';
    first = false;
    if (entry.is_object()) {
      auto it = entry.find("role");
      if (it != entry.end() && it->is_string()) out += it->get<std::string>();
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> run_chat_turn(AgentRun run, TokenOptions token_options, std::string message,
                                           Json history, StreamEventSink sink, TurnOptions options,
                                           WindowSettings settings, Logger logger) {
  // Turns without a thread id share the name "default", and with it one stored summary.
  const std::string thread_id = options.thread_id.empty() ? "default" : options.thread_id;
  const Logger log = logger.child_thread(thread_id);

  // An error in here leaves before the TurnStream exists, so it gets neither the failure record
  // nor a Done message. `message` and `history` are passed as copies because the record below
  // still reads them.
  std::vector<llm::ChatMessage> input =
      co_await prepare_input(token_options, message, history, thread_id, options.cancel, settings, logger, log);

  Json start = Json::object();
  start["threadId"] = thread_id;
  start["messageLength"] = utf16_length(message);
  start["historyLength"] = history.is_array() ? history.size() : 0;
  start["historyRoles"] = history_roles(history);
  log.info("User message received - starting graph execution", start);

  // Shared with the event sink, which the run may hold on to.
  auto stream = std::make_shared<TurnStream>(thread_id, log, std::move(sink), options.cancel);
  AgentEventSink events = [stream](const AgentEvent& event) { stream->on_event(event); };

  std::exception_ptr failure;
  try {
    co_await run(std::move(input), thread_id, options.cancel, std::move(events));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation reported as AbortError falls through to finish. Another failure is logged with
  // the timeline so far and rethrown to the caller, and no Done message is sent.
  if (failure && !stream->ended_by_cancel(failure)) {
    stream->log_failure(failure);
    std::rethrow_exception(failure);
  }
  stream->finish();
}

// A variable that is unset, blank or not a plain decimal number leaves the default of
// WindowSettings in place. Zero is accepted as a value.
WindowSettings window_settings_from_env() {
  WindowSettings s;
  if (auto v = decimal_setting("AGENT_MESSAGE_TOKENS")) s.message_tokens = *v;
  if (auto v = decimal_setting("AGENT_SUMMARY_THRESHOLD")) s.summary_threshold = *v;
  if (auto v = decimal_setting("AGENT_SUMMARY_RECENT_MESSAGES")) s.recent_messages = *v;
  return s;
}

}  // namespace zarno::agent
