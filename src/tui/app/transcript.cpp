// The transcript rules, for the shown session and the background ones alike.
#include "tui/app/transcript.hpp"

#include <algorithm>
#include <ctime>
#include <variant>

#include "common/text.hpp"

namespace zarno::tui {

namespace {

// tool_entry appends these to the tool's name and tool_name_of strips them again, so both must use
// the same text, leading space included. The label is also written to saved histories, where a
// changed suffix would no longer be recognised.
constexpr std::string_view kCallSuffix = " call";
constexpr std::string_view kResultSuffix = " result";

// Blank text gets a visible substitute, "{}" for a call and "(empty result)" for a result, so that
// the entry has content to show.
ChatMessage tool_entry(const std::string& name, std::string_view text, bool is_call, std::string timestamp) {
  ChatMessage m;
  m.role = ChatRole::tool;
  if (is_call)
    m.content = is_blank(text) ? std::string("{}") : std::string(text);
  else
    m.content = is_blank(text) ? std::string("(empty result)") : std::string(text);
  m.tool_label = name + std::string(is_call ? kCallSuffix : kResultSuffix);
  m.is_tool_call = is_call;
  m.timestamp = std::move(timestamp);
  return m;
}

bool is_pending_answer(const ChatMessage& m) { return m.pending && m.role == ChatRole::assistant; }

// Whole seconds since the answer started (0 without a start), at least 1.
std::uint64_t answer_seconds(const std::optional<Instant>& started, Instant now) {
  // The cast drops fractions: 2.9 s gives 2, and 0.4 s gives 0, which is raised to 1.
  std::int64_t s = 0;
  if (started) s = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
  return s < 1 ? 1 : static_cast<std::uint64_t>(s);
}

std::uint64_t wall_ms_now(const AppClock& clock) {
  const std::int64_t wall = clock.wall_ms();
  // The wire time is unsigned; a negative wall time would turn into a huge value when cast.
  return wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
}

}  // namespace

// Durations use the steady clock, so setting the system time during an answer does not distort its
// seconds or the token merging; timestamps use the system clock.
AppClock AppClock::system() {
  return AppClock{[] { return std::chrono::steady_clock::now(); },
                  [] {
                    using namespace std::chrono;
                    return static_cast<std::int64_t>(
                        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
                  }};
}

std::optional<std::string> format_local_time(std::int64_t ms_since_epoch, const char* format) {
  // Whole seconds, rounded towards the past so that times before 1970 keep
  // their second.
  std::int64_t seconds = ms_since_epoch / 1000;
  // Division truncates towards zero: -1 ms gives second 0 with remainder -1 and is moved to second
  // -1, while -1000 ms has no remainder and stays at -1.
  if (ms_since_epoch % 1000 < 0) --seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  // Catches a time_t too narrow for the value, which would otherwise format a different time.
  if (static_cast<std::int64_t>(t) != seconds) return std::nullopt;
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, format, &local);
  // strftime returns 0 when the text does not fit the buffer, whose contents are then unspecified.
  if (n == 0) return std::nullopt;
  return std::string(text, n);
}

std::string local_timestamp(const AppClock& clock) {
  return format_local_time(clock.wall_ms(), "%H:%M:%S").value_or("--:--:--");
}

std::optional<std::string> tool_name_of(const ChatMessage& message) {
  if (!message.tool_label) return std::nullopt;
  std::string_view label = trim_view(*message.tool_label);
  if (label.empty()) return std::nullopt;
  // One suffix at most is removed, so a tool whose own name ends in " result" keeps that part when
  // its label ends in " call".
  if (label.ends_with(kCallSuffix))
    label.remove_suffix(kCallSuffix.size());
  else if (label.ends_with(kResultSuffix))
    label.remove_suffix(kResultSuffix.size());
  return std::string(label);
}

bool tool_result_failed(std::string_view result) {
  // The core's tools answer a compact envelope whose first member is
  // "success"; an external tool's failure reads "Error: ...".
  return result.starts_with(R"({"success":false)") || result.starts_with("Error:");
}

// apply_tool passes each name through here, so its labels hold a non-blank name that tool_name_of
// can recover.
std::string display_tool_name(std::string_view name) {
  if (is_blank(name) || name == "unknown") return "unknown_tool";
  return std::string(name);
}

ChatMessage answer_placeholder(std::string timestamp) {
  ChatMessage m;
  m.role = ChatRole::assistant;
  m.content = std::string(kThinking);
  m.pending = true;
  m.timestamp = std::move(timestamp);
  return m;
}

ChatMessage from_wire(const wire::ChatMessageData& data, const std::string& now_local) {
  ChatMessage m;
  m.content = data.content;
  m.role = data.role;
  std::optional<std::string> stamp;
  // The range is checked before the cast, since a larger unsigned value would come out as a
  // negative time.
  if (data.timestamp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    stamp = format_local_time(static_cast<std::int64_t>(data.timestamp), "%H:%M:%S");
  m.timestamp = stamp.value_or(now_local);
  m.tool_label = data.tool_name;
  m.is_tool_call = data.is_reasoning.value_or(false);
  m.meta = data.completion_meta;
  m.usage = data.token_usage;
  return m;
}

std::vector<wire::ChatMessageData> to_wire(const std::vector<ChatMessage>& messages, std::uint64_t now_ms) {
  std::vector<wire::ChatMessageData> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.pending) continue;
    // The call id is never sent; "isReasoning" marks a tool call.
    out.push_back(wire::ChatMessageData{m.role, m.content, now_ms, m.tool_label, std::nullopt,
                                        m.is_tool_call ? std::optional<bool>(true) : std::nullopt, m.meta,
                                        m.usage});
  }
  return out;
}

void Transcript::mark_changed() {
  mark_restyled();
  scroll = kScrollFollow;
}

void Transcript::mark_restyled() {
  // Stops at the largest value instead of wrapping, which would return to revisions already used.
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
}

// Whoever still needs the streamed text or the start time must read them before this call, as
// apply_done does.
void Transcript::end_stream() {
  streaming = false;
  stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  last_flush.reset();
}

// save_counter is kept, so the next save still gets a higher revision than those sent before.
void Transcript::clear() {
  messages.clear();
  end_stream();
  mark_changed();
}

void Transcript::begin_turn(std::string text, const AppClock& clock) {
  ChatMessage user;
  user.role = ChatRole::user;
  user.content = std::move(text);
  user.timestamp = local_timestamp(clock);
  messages.push_back(std::move(user));
  messages.push_back(answer_placeholder(local_timestamp(clock)));
  streaming = true;
  stop_requested = false;
  stream_buffer.clear();
  stream_started = clock.now();
  // Without a last copy, the first token of the turn is shown at once instead of waiting for the
  // merge interval.
  last_flush.reset();
  mark_changed();
}

bool Transcript::apply_token(std::string_view text, const AppClock& clock) {
  // Buffered before the interval check, so a token that returns false is delayed and not lost.
  // With tokens at 0, 40 and 120 ms, the first is copied at once, the second waits, and the third
  // brings both along. What still waits at the end is picked up by apply_done.
  stream_buffer.append(text);
  const Instant t = clock.now();
  if (last_flush && t - *last_flush < kTokenMergeInterval) return false;
  last_flush = t;
  if (messages.empty() || !is_pending_answer(messages.back()))
    messages.push_back(answer_placeholder(local_timestamp(clock)));
  // Assigns the whole buffer instead of appending, which replaces "Thinking..." and includes
  // tokens whose copy was skipped.
  messages.back().content = stream_buffer;
  // A reader who scrolled up keeps their place while the answer grows; one
  // who follows the end goes on following it.
  const std::size_t kept = scroll;
  mark_changed();
  scroll = kept;
  return true;
}

void Transcript::apply_tool(std::string_view name, std::string_view text, bool is_call, const AppClock& clock) {
  ChatMessage entry = tool_entry(display_tool_name(name), text, is_call, local_timestamp(clock));
  // The pending answer must stay last, because apply_token and apply_done look for it there. From
  // user, answer, a call and its result lead to user, call, result, answer.
  if (!messages.empty() && is_pending_answer(messages.back()))
    messages.insert(messages.end() - 1, std::move(entry));
  else
    messages.push_back(std::move(entry));
  mark_changed();
}

void Transcript::apply_done(std::string_view final_text, std::optional<wire::TokenUsage> usage,
                            const std::string& model, const AppClock& clock) {
  if (messages.empty() || messages.back().role != ChatRole::assistant)
    messages.push_back(answer_placeholder(local_timestamp(clock)));
  ChatMessage& last = messages.back();
  // Has to run before end_stream, which empties the buffer; the same holds for stream_started in
  // the completion line.
  last.content = final_text.empty() ? stream_buffer : std::string(final_text);
  last.pending = false;
  const std::string model_text = is_blank(model) ? std::string("unknown-model") : model;
  // For example "some-model - 12s", or "unknown-model - 1s" for a blank model and a very short
  // answer.
  last.meta = model_text + " - " + std::to_string(answer_seconds(stream_started, clock.now())) + "s";
  if (usage) last.usage = usage;
  // Whitespace counts as no answer too, such as a stream that delivered just "\n" before an empty
  // final text.
  if (is_blank(final_text) && is_blank(last.content)) last.content = std::string(kNoResponse);
  end_stream();
  mark_changed();
}

void Transcript::apply_error(std::string_view message, const AppClock& clock) {
  if (messages.empty()) messages.push_back(answer_placeholder(local_timestamp(clock)));
  ChatMessage& last = messages.back();
  // A last entry that is already complete keeps its text, and the error then merely ends the turn.
  // The second test covers an answer that still reads "Thinking..." without being marked pending.
  if (last.pending || (last.role == ChatRole::assistant && last.content == kThinking)) {
    constexpr std::string_view kPrefix = "Error: ";
    last.content = message.starts_with(kPrefix) ? std::string(message) : std::string(kPrefix) + std::string(message);
    last.pending = false;
    last.meta = std::string(kFailedMeta);
  }
  end_stream();
  mark_changed();
}

void Transcript::apply_stop(std::string_view text) {
  // A stop that arrives after the turn has ended must not overwrite the finished answer.
  if (!streaming) return;
  // Clears stream_buffer before `text` is copied, so `text` must not be a view into that buffer.
  end_stream();
  if (!messages.empty() && (messages.back().pending || messages.back().role == ChatRole::assistant)) {
    ChatMessage& last = messages.back();
    last.content = std::string(text);
    last.pending = false;
    last.meta = std::string(kStoppedMeta);
  }
  mark_changed();
}

void Transcript::finish_turn(const std::string& model, const AppClock& clock) {
  // A turn that ended without its final event still ends its answer, so that
  // nothing stays pending and the answer is saved.
  if (streaming || (!messages.empty() && messages.back().pending)) apply_done("", std::nullopt, model, clock);
  // Cleared even when the turn had already ended by done, error or stop and the line above did
  // nothing.
  stop_requested = false;
}

bool Transcript::apply_event(const wire::StreamEvent& event, const std::string& model, const AppClock& clock) {
  return std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wire::stream::ToolStart>) {
          apply_tool(e.tool_name, e.args, true, clock);
          return true;
        } else if constexpr (std::is_same_v<E, wire::stream::ToolEnd>) {
          apply_tool(e.tool_name, e.result, false, clock);
          return true;
        } else if constexpr (std::is_same_v<E, wire::stream::Token>) {
          // Passes on the merge decision: false while the token just waits in the buffer, so that
          // no new layout is due.
          return apply_token(e.content, clock);
        } else if constexpr (std::is_same_v<E, wire::stream::Done>) {
          apply_done(e.final_response, e.token_usage, model, clock);
          return true;
        } else {
          // Message, SessionTitleUpdated and TradeApprovalRequest leave the
          // transcript alone.
          return false;
        }
      },
      event);
}

void Transcript::load(const std::vector<wire::ChatMessageData>& history, const AppClock& clock) {
  // Read once, so all entries without a usable stored time show the same fallback.
  const std::string now_local = local_timestamp(clock);
  std::vector<ChatMessage> loaded;
  loaded.reserve(history.size());
  for (const auto& d : history) loaded.push_back(from_wire(d, now_local));
  // Replaces the entries as a whole, a pending answer included, but leaves the streaming fields as
  // they are.
  messages = std::move(loaded);
  // The entries now come from a given history, so take_stored_revision may move the counter again.
  stored_history_unknown = false;
  mark_changed();
}

std::vector<wire::ChatMessageData> Transcript::history_for_save(const AppClock& clock) const {
  return to_wire(messages, wall_ms_now(clock));
}

std::vector<wire::ChatMessageData> Transcript::history_for_request(const AppClock& clock) const {
  std::vector<ChatMessage> kept;
  // Tool entries are left out here, unlike in history_for_save, which keeps them.
  for (const auto& m : messages)
    if (!m.pending && (m.role == ChatRole::user || m.role == ChatRole::assistant)) kept.push_back(m);
  return to_wire(kept, wall_ms_now(clock));
}

std::uint64_t Transcript::next_save_revision() {
  // The counter starts at 0, so the first save carries revision 1.
  if (save_counter != std::numeric_limits<std::uint64_t>::max()) ++save_counter;
  return save_counter;
}

bool Transcript::take_stored_revision(std::uint64_t stored) {
  // With counter 1 and stored 12 the counter becomes 12 and the next save is sent as 13. With
  // counter 5 and stored 3, or with equal values, nothing changes.
  if (stored <= save_counter || stored_history_unknown) return false;
  save_counter = stored;
  return true;
}

void Transcript::toggle_tool_group(std::size_t first, std::size_t last) {
  // Both indices are inclusive; the checks also reject every range on an empty transcript, so the
  // iterator arithmetic below stays within bounds.
  if (first >= messages.size() || last >= messages.size() || last < first) return;
  const auto begin = messages.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = messages.begin() + static_cast<std::ptrdiff_t>(last) + 1;
  // One expanded entry makes the whole group count as expanded, so a mixed group collapses first
  // and opens on the next call.
  const bool expanded = std::any_of(begin, end, [](const ChatMessage& m) { return m.group_expanded; });
  for (auto it = begin; it != end; ++it) {
    if (expanded) {
      it->group_expanded = false;
      // Details are closed along with the group, so they do not reappear open when it is expanded
      // again.
      it->details_expanded = false;
    } else {
      it->group_expanded = true;
    }
  }
  mark_restyled();
}

bool Transcript::toggle_tool_details(std::size_t line, const std::vector<ClickTarget>& targets) {
  auto target = std::find_if(targets.begin(), targets.end(), [&](const ClickTarget& t) {
    return t.clickable && t.first_line <= line && line <= t.last_line;
  });
  if (target == targets.end() || line != target->first_line) return false;
  if (target->group_header) {
    toggle_tool_group(target->group_first, target->group_last);
    return true;
  }
  const std::size_t index = target->message_index;
  // Targets describe an earlier layout, so the index is checked against the entries as they are
  // now.
  if (index >= messages.size() || messages[index].role != ChatRole::tool) return false;
  const std::optional<std::string> name = tool_name_of(messages[index]);
  if (!name) return false;
  // Compares names without their suffix, so adjacent calls and results of one tool form a single
  // run and toggle together.
  auto same_tool = [&](std::size_t i) { return messages[i].role == ChatRole::tool && tool_name_of(messages[i]) == name; };
  std::size_t first = index;
  while (first > 0 && same_tool(first - 1)) --first;
  std::size_t last = index;
  while (last + 1 < messages.size() && same_tool(last + 1)) ++last;
  bool expanded = false;
  for (std::size_t i = first; i <= last; ++i) expanded = expanded || messages[i].details_expanded;
  // Every entry gets the same new value: a run with one open and one closed entry closes fully,
  // and the next click opens both.
  for (std::size_t i = first; i <= last; ++i) messages[i].details_expanded = !expanded;
  mark_restyled();
  return true;
}

void Transcript::toggle_last_tool_group() {
  auto it = std::find_if(messages.rbegin(), messages.rend(), [](const ChatMessage& m) { return m.role == ChatRole::tool; });
  if (it == messages.rend()) return;
  // Turns the reverse iterator into an index: with 5 entries and the last tool entry at index 3,
  // rend - it is 4, and 4 - 1 is 3.
  const std::size_t last = static_cast<std::size_t>(messages.rend() - it) - 1;
  // The group takes in neighbouring tool entries whatever their tool, whereas toggle_tool_details
  // stops where the name changes.
  std::size_t first = last;
  while (first > 0 && messages[first - 1].role == ChatRole::tool) --first;
  toggle_tool_group(first, last);
}

}  // namespace zarno::tui
