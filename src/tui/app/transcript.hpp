#pragma once
// One session's transcript and every rule that changes it: user turns,
// streamed tokens merged at most every 100 ms, tool entries, the three ways
// an answer ends (done with its completion line, error, stop), a turn whose
// stream closed early, saved histories in and out, and the tool toggles.
//
// The shown session and the sessions answering in the background are the
// same type under the same rules; which one is shown is only the
// application's choice of key (see `App::transcripts`). A transcript knows
// nothing of the screen: the view lays it out and reports the click targets
// back through the toggle calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app/chat_message.hpp"
#include "tui/app/click_target.hpp"
#include "wire/records.hpp"

namespace zarno::tui {

using Instant = std::chrono::steady_clock::time_point;

// Where the model reads time. Tests replace both functions to step time and
// to fix the local timestamps.
struct AppClock {
  std::function<Instant()> now;           // monotonic
  std::function<std::int64_t()> wall_ms;  // milliseconds since the Unix epoch
  static AppClock system();
};

// `scroll` at this value keeps the chat view on its last line.
inline constexpr std::size_t kScrollFollow = std::numeric_limits<std::size_t>::max();

inline constexpr std::string_view kThinking = "Thinking...";
inline constexpr std::string_view kNoResponse = "(no response)";
// Completion line of an answer whose turn failed, and of one the user stopped.
inline constexpr std::string_view kFailedMeta = "failed";
inline constexpr std::string_view kStoppedMeta = "stopped";
// Tokens that arrive within this time of the last copy wait in the buffer.
inline constexpr auto kTokenMergeInterval = std::chrono::milliseconds(100);

// "%H:%M:%S" (or another strftime format) of a wall-clock time in the local
// time zone; nothing when the time cannot be represented.
std::optional<std::string> format_local_time(std::int64_t ms_since_epoch, const char* format);
// The clock's local wall-clock time, "%H:%M:%S" ("--:--:--" when unknown).
std::string local_timestamp(const AppClock& clock);

// Whether a tool's result text reports a failure: the failure envelope
// ({"success":false,...}) or an external tool's "Error: ...".
bool tool_result_failed(std::string_view result);

// Tool name of a transcript entry: the trimmed label without a trailing
// " call" or " result"; none for a missing or blank label.
std::optional<std::string> tool_name_of(const ChatMessage& message);
// A tool name as shown: an empty or "unknown" name is "unknown_tool".
std::string display_tool_name(std::string_view name);

// The answer placeholder: a pending assistant entry "Thinking...".
ChatMessage answer_placeholder(std::string timestamp);

// Conversions between transcript entries and the wire record. Loading formats
// the stored time in local time (a time outside the calendar gives `now_local`);
// saving stamps every entry with `now_ms` and leaves pending entries out.
ChatMessage from_wire(const wire::ChatMessageData& data, const std::string& now_local);
std::vector<wire::ChatMessageData> to_wire(const std::vector<ChatMessage>& messages, std::uint64_t now_ms);

struct Transcript {
  std::vector<ChatMessage> messages;
  std::string stream_buffer;  // the answer streamed so far
  bool streaming = false;     // a turn is running
  bool stop_requested = false;
  std::optional<Instant> stream_started;
  std::optional<Instant> last_flush;  // when the buffer was last copied into the answer
  std::uint64_t revision = 1;         // + 1 on every change the view must lay out again
  std::size_t scroll = kScrollFollow; // first shown line; kScrollFollow keeps the last line in view
  std::uint64_t save_counter = 0;     // revision of the last save sent, the highest sent in this run
  // The session's stored history could not be loaded: this transcript may
  // lack entries the store holds, so it never replaces a stored revision of
  // an earlier run (see take_stored_revision).
  bool stored_history_unknown = false;

  // The transcript changed: revision + 1 and the view follows the end.
  void mark_changed();
  // A display flag changed: revision + 1, scroll kept.
  void mark_restyled();
  // Empty, idle, following the end.
  void clear();
  // No turn runs any more: the streamed text, its start and the merge clock
  // are dropped (the entries are the caller's to finish).
  void end_stream();

  // A user entry and the answer placeholder; the turn starts now.
  void begin_turn(std::string text, const AppClock& clock);
  // Buffers a token and copies the buffer into the pending answer (added
  // when missing) unless the last copy is less than 100 ms old. True when
  // the transcript changed. A reader who scrolled up keeps their place.
  bool apply_token(std::string_view text, const AppClock& clock);
  // A tool call or result, above the pending answer (appended without one).
  void apply_tool(std::string_view name, std::string_view text, bool is_call, const AppClock& clock);
  // The final text (else what was streamed, else "(no response)") with the
  // completion line "{model} - {s}s" and the usage; the turn ends.
  void apply_done(std::string_view final_text, std::optional<wire::TokenUsage> usage, const std::string& model,
                  const AppClock& clock);
  // "Error: {message}" in place of the pending (or "Thinking...") answer,
  // with the completion line "failed"; the turn ends. A message that already
  // starts with "Error: " (the core's failure text "Kind: message" of an
  // Error) keeps its one prefix.
  void apply_error(std::string_view message, const AppClock& clock);
  // While a turn runs: the answer becomes `text` marked "stopped"; the turn ends.
  void apply_stop(std::string_view text);
  // The turn's stream closed: a turn still running ends as if done with no text.
  void finish_turn(const std::string& model, const AppClock& clock);
  // Tokens, tool starts and ends, and done; true when the transcript changed
  // (message, title and trade-approval events leave it alone).
  bool apply_event(const wire::StreamEvent& event, const std::string& model, const AppClock& clock);

  void load(const std::vector<wire::ChatMessageData>& history, const AppClock& clock);
  // Every entry that is not pending, stamped with the wall-clock time.
  std::vector<wire::ChatMessageData> history_for_save(const AppClock& clock) const;
  // The user and assistant entries that are not pending, for a chat request.
  std::vector<wire::ChatMessageData> history_for_request(const AppClock& clock) const;
  // The revision of the next save (saturates at the largest value).
  std::uint64_t next_save_revision();
  // A save was refused as stale because the store holds revision `stored`.
  // When `stored` is above every revision sent in this run, it was written by
  // an earlier run (whose counter went further than this one's, which starts
  // at 1): the counter continues above it and the answer is true, meaning
  // that the transcript, which holds everything stored plus this run's turns,
  // must be saved again. A refusal in favour of a save of this run (saves of
  // one run can arrive out of order, each on its own connection) changes
  // nothing and is false: a newer save of this run is already stored. So is
  // a transcript whose stored history is unknown: repeating it could drop
  // stored turns.
  bool take_stored_revision(std::uint64_t stored);

  void toggle_tool_group(std::size_t first, std::size_t last);
  // True when the click target starting at `line` was toggled.
  bool toggle_tool_details(std::size_t line, const std::vector<ClickTarget>& targets);
  void toggle_last_tool_group();
};

}  // namespace zarno::tui
