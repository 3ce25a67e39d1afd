/*
 * Rebuilds lines from arbitrary chunks and turns them into events. feed cuts the input at line
 * ends and keeps an unfinished tail in pending_; line stores the fields in the parser's state; an
 * empty line leads to dispatch, which hands the event over and resets that state. finish flushes
 * what is left once the stream ends.
 */
#include "net/sse.hpp"

#include <charconv>

namespace zarno::net {

void SseParser::feed(std::string_view chunk, const EventHandler& on_event, const CommentHandler& on_comment) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    // A CR ends its line at once, so the LF of a CRLF is dropped here, even when it opens the next
    // chunk; otherwise it would count as an empty line and dispatch too early.
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') {
        start = i + 1;
        continue;
      }
    }
    if (c != '\n' && c != '\r') continue;
    if (pending_.empty()) {
      line(chunk.substr(start, i - start), on_event, on_comment);
    } else {
      pending_.append(chunk.substr(start, i - start));
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole, on_event, on_comment);
    }
    if (c == '\r') skip_lf_ = true;
    start = i + 1;
  }
  if (start < chunk.size()) pending_.append(chunk.substr(start));
}

void SseParser::finish(const EventHandler& on_event) {
  if (!pending_.empty()) {
    std::string whole = std::move(pending_);
    pending_.clear();
    line(whole, on_event, {});
  }
  dispatch(on_event);
}

void SseParser::line(std::string_view text, const EventHandler& on_event, const CommentHandler& on_comment) {
  if (text.empty()) {
    dispatch(on_event);
    return;
  }
  if (text.front() == ':') {
    if (on_comment) {
      std::string_view c = text.substr(1);
      if (!c.empty() && c.front() == ' ') c.remove_prefix(1);
      on_comment(c);
    }
    return;
  }
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The flag, not the text, tells a first data line from a later one: "data:" then "data: x"
    // gives "\nx".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = std::string(value);
  } else if (field == "retry") {
    long ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must be a number: "3000" is taken, "3s" leaves retry_ as it was.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) retry_ = ms;
  }
}

void SseParser::dispatch(const EventHandler& on_event) {
  if (has_data_) {
    // The event trades buffers with the parser, so that both keep their
    // capacity from one event to the next.
    if (event_.empty()) {
      ready_.event.assign("message");
    } else {
      ready_.event.swap(event_);
    }
    ready_.data.swap(data_);
    // The id stays for later events, while a retry value goes out with one event only.
    ready_.id = id_;
    ready_.retry_ms = retry_;
    retry_.reset();
    data_.clear();
    has_data_ = false;
    event_.clear();
    // Called last, so a handler that throws leaves the parser already reset.
    on_event(ready_);
    return;
  }
  event_.clear();
  data_.clear();
}

}  // namespace zarno::net
