#pragma once
// One chat turn: bounds the context (running summary, token window), runs the
// agent on the thread, and turns the run's events into stream events
// ("token", "tool_start", "tool_end", then "done").
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_event.hpp"
#include "agent/pipeline/history_window.hpp"
#include "common/cancel.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "llm/chat_model.hpp"
#include "wire/records.hpp"

namespace zarno::agent {

// A thread's running summary and how many of the conversation's messages
// (oldest first, the turn's own message counted) it holds.
struct RunningSummary {
  std::string text;
  std::size_t folded_messages = 0;
  bool operator==(const RunningSummary&) const = default;
};

// Where a thread's running summary is kept (the session store).
class SummaryStore {
 public:
  virtual ~SummaryStore() = default;
  virtual std::optional<RunningSummary> load_summary(const std::string& thread_id) = 0;
  virtual void save_summary(const std::string& thread_id, const RunningSummary& summary) = 0;
};

// Built anew for every turn.
struct TokenOptions {
  SummaryStore* summaries = nullptr;                // never null in a turn
  std::shared_ptr<llm::ChatModel> summary_model;    // null: summarisation off
};

struct TurnOptions {
  CancelSignalPtr cancel;  // may be null
  std::string thread_id;   // empty means "default"
  // False when no client reads the turn's events as they come (the batch
  // form of a turn): nothing sent to it could be answered, so a trade
  // approval is refused at once.
  bool interactive = true;
};

// Receives each stream event, synchronously and in order.
using StreamEventSink = std::function<void(const wire::StreamEvent& event)>;

// Runs the agent on `thread_id` with `input` as the conversation (the thread's
// files and plan come from its checkpoint), reporting every model and tool
// event (sub-agents' included) to `events`; completes when the run ends,
// throws when it fails (an "AbortError" when `cancel` fired).
using AgentRun = std::function<boost::asio::awaitable<void>(std::vector<llm::ChatMessage> input, std::string thread_id,
                                                            CancelSignalPtr cancel, AgentEventSink events)>;

// Runs one turn and sends its events to `sink`; completes after "done" or
// throws the run's failure (no "done" then). A cancelled turn ends with
// "done".
//
// The run's input is bounded whatever the thread's length: at most one
// running summary, the newest history messages within the token budget, and
// the user's message exactly once, last (`history` may or may not end with
// it). The summary model receives only the messages that aged out of the
// recent window since the summary was last extended.
boost::asio::awaitable<void> run_chat_turn(AgentRun run, TokenOptions token_options, std::string message,
                                           Json history, StreamEventSink sink, TurnOptions options,
                                           WindowSettings settings, Logger logger);

// The budget settings from AGENT_MESSAGE_TOKENS, AGENT_SUMMARY_THRESHOLD and
// AGENT_SUMMARY_RECENT_MESSAGES (defaults when absent or not a decimal
// integer).
WindowSettings window_settings_from_env();

}  // namespace zarno::agent
