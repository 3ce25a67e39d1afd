// Transcript operations: user turns, stream events, saved histories and the
// expansion of tool entries, for the shown session and for sessions running
// in the background.
#include <algorithm>
#include <limits>
#include <variant>

#include "common/text.hpp"
#include "tui/app/app.hpp"

namespace zarno::tui {

namespace {

constexpr auto kFlushInterval = std::chrono::milliseconds(100);
constexpr std::string_view kCallSuffix = " call";
constexpr std::string_view kResultSuffix = " result";

// An empty or "unknown" tool name is shown as "unknown_tool".
std::string display_tool_name(std::string_view name) {
  if (is_blank(name) || name == "unknown") return "unknown_tool";
  return std::string(name);
}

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
  std::int64_t s = 0;
  if (started) s = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
  return s < 1 ? 1 : static_cast<std::uint64_t>(s);
}

// Completes the last entry of a transcript with the final text (or what was
// streamed), the completion line and the usage.
void complete_answer(std::vector<ChatMessage>& messages, std::string_view final_text, const std::string& buffer,
                     const std::optional<Instant>& started, Instant now, const std::string& model,
                     const std::optional<wire::TokenUsage>& usage) {
  if (messages.empty() || messages.back().role != ChatRole::assistant) return;
  ChatMessage& last = messages.back();
  last.content = final_text.empty() ? buffer : std::string(final_text);
  last.pending = false;
  const std::string model_text = is_blank(model) ? std::string("unknown-model") : model;
  last.meta = model_text + " - " + std::to_string(answer_seconds(started, now)) + "s";
  if (usage) last.usage = usage;
  if (is_blank(final_text) && is_blank(last.content)) last.content = std::string(kNoResponse);
}

// Replaces the placeholder or the partial answer with the error text.
void fail_answer(std::vector<ChatMessage>& messages, std::string_view message) {
  if (messages.empty()) return;
  ChatMessage& last = messages.back();
  if (last.pending || (last.role == ChatRole::assistant && last.content == kThinking)) {
    last.content = "Error: " + std::string(message);
    last.pending = false;
    last.meta.reset();
  }
}

}  // namespace

std::optional<std::string> tool_name_of(const ChatMessage& message) {
  if (!message.tool_label) return std::nullopt;
  std::string_view label = trim_view(*message.tool_label);
  if (label.empty()) return std::nullopt;
  if (label.ends_with(kCallSuffix))
    label.remove_suffix(kCallSuffix.size());
  else if (label.ends_with(kResultSuffix))
    label.remove_suffix(kResultSuffix.size());
  return std::string(label);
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

void App::begin_turn(std::string text) {
  ChatMessage user;
  user.role = ChatRole::user;
  user.content = std::move(text);
  user.timestamp = local_timestamp();
  messages.push_back(std::move(user));
  streaming = true;
  stop_requested = false;
  stream_buffer.clear();
  stream_started = now();
  messages.push_back(answer_placeholder(local_timestamp()));
  mark_changed();
}

bool App::apply_token(std::string_view text) {
  stream_buffer.append(text);
  const Instant t = now();
  if (last_flush && t - *last_flush < kFlushInterval) return false;
  last_flush = t;
  if (!messages.empty() && (messages.back().pending || messages.back().role == ChatRole::assistant)) {
    messages.back().content = stream_buffer;
    messages.back().pending = true;
  }
  // A reader who scrolled up (the last draw left the view above the bottom)
  // keeps their place while the answer grows; at the bottom the view follows.
  const bool reading_back =
      scroll != kScrollFollow && total_lines > visible_lines && scroll < total_lines - visible_lines;
  const std::size_t kept = scroll;
  mark_changed();
  if (reading_back) scroll = kept;
  return true;
}

void App::apply_tool_start(std::string_view name, std::string_view input) {
  const std::string tool = display_tool_name(name);
  push_log(LogLevel::Ok, "tools > " + tool + " call");
  ChatMessage entry = tool_entry(tool, input, true, local_timestamp());
  if (messages.empty())
    messages.push_back(std::move(entry));
  else
    messages.insert(messages.end() - 1, std::move(entry));
  mark_changed();
}

void App::apply_tool_end(std::string_view name, std::string_view output) {
  const std::string tool = display_tool_name(name);
  push_log(LogLevel::Ok, "tools > " + tool + " result");
  ChatMessage entry = tool_entry(tool, output, false, local_timestamp());
  if (messages.empty())
    messages.push_back(std::move(entry));
  else
    messages.insert(messages.end() - 1, std::move(entry));
  mark_changed();
}

void App::apply_done(std::string_view final_text, std::optional<wire::TokenUsage> usage) {
  streaming = false;
  stop_requested = false;
  complete_answer(messages, final_text, stream_buffer, stream_started, now(), current_model, usage);
  stream_buffer.clear();
  stream_started.reset();
  last_flush.reset();
  mark_changed();
}

void App::apply_error(std::string_view message) {
  streaming = false;
  stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  fail_answer(messages, message);
  mark_changed();
}

void App::apply_stop(std::string_view text) {
  if (!streaming) return;
  streaming = false;
  stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  last_flush.reset();
  if (!messages.empty() && (messages.back().pending || messages.back().role == ChatRole::assistant)) {
    ChatMessage& last = messages.back();
    last.content = std::string(text);
    last.pending = false;
    last.meta = "stopped";
  }
  mark_changed();
}

void App::apply_event(const wire::StreamEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wire::stream::ToolStart>)
          apply_tool_start(e.tool_name, e.args);
        else if constexpr (std::is_same_v<E, wire::stream::ToolEnd>)
          apply_tool_end(e.tool_name, e.result);
        else if constexpr (std::is_same_v<E, wire::stream::Token>)
          apply_token(e.content);
        else if constexpr (std::is_same_v<E, wire::stream::Done>)
          apply_done(e.final_response, e.token_usage);
        // Message, SessionTitleUpdated and TradeApprovalRequest leave the
        // transcript alone.
      },
      event);
}

void App::load_history(const std::vector<wire::ChatMessageData>& history) {
  const std::string now_local = local_timestamp();
  std::vector<ChatMessage> loaded;
  loaded.reserve(history.size());
  for (const auto& d : history) loaded.push_back(from_wire(d, now_local));
  messages = std::move(loaded);
  mark_changed();
}

std::vector<wire::ChatMessageData> App::history_for_save(const std::string& thread) const {
  const std::int64_t wall = clock.wall_ms();
  return to_wire(transcript_of(thread), wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
}

void App::toggle_tool_group(std::size_t first, std::size_t last) {
  if (first >= messages.size() || last >= messages.size() || last < first) return;
  const auto begin = messages.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = messages.begin() + static_cast<std::ptrdiff_t>(last) + 1;
  const bool expanded = std::any_of(begin, end, [](const ChatMessage& m) { return m.group_expanded; });
  for (auto it = begin; it != end; ++it) {
    if (expanded) {
      it->group_expanded = false;
      it->details_expanded = false;
    } else {
      it->group_expanded = true;
    }
  }
  mark_restyled();
}

bool App::toggle_tool_details(std::size_t line) {
  auto target = std::find_if(click_targets.begin(), click_targets.end(), [&](const ClickTarget& t) {
    return t.clickable && t.first_line <= line && line <= t.last_line;
  });
  if (target == click_targets.end() || line != target->first_line) return false;
  if (target->group_header) {
    toggle_tool_group(target->group_first, target->group_last);
    return true;
  }
  const std::size_t index = target->message_index;
  if (index >= messages.size() || messages[index].role != ChatRole::tool) return false;
  const std::optional<std::string> name = tool_name_of(messages[index]);
  if (!name) return false;
  auto same_tool = [&](std::size_t i) { return messages[i].role == ChatRole::tool && tool_name_of(messages[i]) == name; };
  std::size_t first = index;
  while (first > 0 && same_tool(first - 1)) --first;
  std::size_t last = index;
  while (last + 1 < messages.size() && same_tool(last + 1)) ++last;
  bool expanded = false;
  for (std::size_t i = first; i <= last; ++i) expanded = expanded || messages[i].details_expanded;
  for (std::size_t i = first; i <= last; ++i) messages[i].details_expanded = !expanded;
  mark_restyled();
  return true;
}

void App::toggle_last_tool_group() {
  auto it = std::find_if(messages.rbegin(), messages.rend(), [](const ChatMessage& m) { return m.role == ChatRole::tool; });
  if (it == messages.rend()) return;
  const std::size_t last = static_cast<std::size_t>(messages.rend() - it) - 1;
  std::size_t first = last;
  while (first > 0 && messages[first - 1].role == ChatRole::tool) --first;
  toggle_tool_group(first, last);
}

void App::begin_background_turn(const std::string& thread, std::string text) {
  BackgroundTranscript& bg = background_transcripts[thread];
  ChatMessage user;
  user.role = ChatRole::user;
  user.content = std::move(text);
  user.timestamp = local_timestamp();
  bg.messages.push_back(std::move(user));
  bg.messages.push_back(answer_placeholder(local_timestamp()));
  bg.stream_buffer.clear();
  bg.last_flush.reset();
  bg.stream_started = now();
}

void App::apply_background_event(const std::string& thread, const wire::StreamEvent& event) {
  BackgroundTranscript& bg = background_transcripts[thread];
  auto add_tool_entry = [&](std::string_view name, std::string_view text, bool is_call) {
    ChatMessage entry = tool_entry(display_tool_name(name), text, is_call, local_timestamp());
    if (!bg.messages.empty() && is_pending_answer(bg.messages.back()))
      bg.messages.insert(bg.messages.end() - 1, std::move(entry));
    else
      bg.messages.push_back(std::move(entry));
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wire::stream::ToolStart>) {
          add_tool_entry(e.tool_name, e.args, true);
        } else if constexpr (std::is_same_v<E, wire::stream::ToolEnd>) {
          add_tool_entry(e.tool_name, e.result, false);
        } else if constexpr (std::is_same_v<E, wire::stream::Token>) {
          if (bg.messages.empty() || !is_pending_answer(bg.messages.back()))
            bg.messages.push_back(answer_placeholder(local_timestamp()));
          bg.stream_buffer.append(e.content);
          ChatMessage& last = bg.messages.back();
          last.content = bg.stream_buffer;
          last.pending = true;
        } else if constexpr (std::is_same_v<E, wire::stream::Done>) {
          if (bg.messages.empty() || bg.messages.back().role != ChatRole::assistant)
            bg.messages.push_back(answer_placeholder(local_timestamp()));
          complete_answer(bg.messages, e.final_response, bg.stream_buffer, bg.stream_started, now(), current_model,
                          e.token_usage);
          bg.stream_buffer.clear();
          bg.stream_started.reset();
          bg.last_flush.reset();
        }
      },
      event);
}

void App::apply_background_error(const std::string& thread, std::string_view message) {
  BackgroundTranscript& bg = background_transcripts[thread];
  if (bg.messages.empty()) bg.messages.push_back(answer_placeholder(local_timestamp()));
  fail_answer(bg.messages, message);
}

}  // namespace zarno::tui
