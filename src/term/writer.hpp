#pragma once
// Turning frames into terminal output: only the cells that changed since the
// previous frame are sent, with cursor moves and 24-bit colour (SGR) codes.
#include <optional>
#include <string>

#include "term/buffer.hpp"

namespace zarno::term {

// Bytes that turn a screen showing `previous` into one showing `next`.
// Buffers of different sizes are treated as a full redraw (after a clear).
std::string render_diff(const Buffer& previous, const Buffer& next);

// The SGR sequence that sets exactly `style` (starting from a reset).
std::string sgr(const Style& style);

// A cell of the terminal, counted from 0 at the top left.
struct CursorCell {
  int x = 0;
  int y = 0;
  bool operator==(const CursorCell&) const = default;
};

// Bytes that show the terminal cursor at `at`, or hide it when absent.
std::string cursor_sequence(const std::optional<CursorCell>& at);

// A double-buffered screen on a file descriptor.
class Screen {
 public:
  Screen(int out_fd, int width, int height);
  Buffer& frame() { return next_; }
  // Sends the difference to the previous frame and makes this frame the
  // previous one; the next frame starts empty. Throws on a write failure.
  void flush();
  // Shows the terminal cursor at a cell, or hides it; sends nothing when the
  // cursor is already there. Call after `flush`. Throws on a write failure.
  void place_cursor(const std::optional<CursorCell>& at);
  // New size: the next flush redraws everything and the next cursor
  // placement is sent again.
  void resize(int width, int height);
  // Bytes of the last flush (for measurements).
  std::size_t last_flush_bytes() const { return last_bytes_; }

 private:
  int fd_;
  Buffer previous_;
  Buffer next_;
  bool full_redraw_ = true;
  std::size_t last_bytes_ = 0;
  std::string last_cursor_;  // the last cursor sequence sent; empty: none yet
};

}  // namespace zarno::term
