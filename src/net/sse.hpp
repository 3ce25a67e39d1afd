#pragma once
// Server-Sent Events: splits a byte stream into events, whatever the chunk
// boundaries. Lines end with LF, CRLF or CR; "field: value" lines set event,
// data (several data lines join with LF), id and retry; lines starting with
// ':' are comments; an empty line dispatches the event when it has data.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarno::net {

struct SseEvent {
  std::string event = "message";  // the "event:" field, "message" when absent
  std::string data;
  std::optional<std::string> id;
  std::optional<long> retry_ms;
};

class SseParser {
 public:
  // The event is valid during the call only.
  using EventHandler = std::function<void(const SseEvent&)>;
  using CommentHandler = std::function<void(std::string_view)>;

  void feed(std::string_view chunk, const EventHandler& on_event, const CommentHandler& on_comment = {});
  // Call at the end of the stream: dispatches a last event that was not
  // followed by an empty line.
  void finish(const EventHandler& on_event);

 private:
  void line(std::string_view line, const EventHandler& on_event, const CommentHandler& on_comment);
  void dispatch(const EventHandler& on_event);

  std::string pending_;  // an incomplete line
  bool skip_lf_ = false; // the previous chunk ended in CR
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> id_;
  std::optional<long> retry_;
  SseEvent ready_;  // the event handed to the handler
};

}  // namespace zarno::net
