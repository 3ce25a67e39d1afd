#pragma once
// Turning frames into terminal output: only the cells that changed since the
// previous frame are sent, with cursor moves and 24-bit colour (SGR) codes.
#include <string>

#include "term/buffer.hpp"

namespace zarno::term {

// Bytes that turn a screen showing `previous` into one showing `next`.
// Buffers of different sizes are treated as a full redraw (after a clear).
std::string render_diff(const Buffer& previous, const Buffer& next);

// The SGR sequence that sets exactly `style` (starting from a reset).
std::string sgr(const Style& style);

// A double-buffered screen on a file descriptor.
class Screen {
 public:
  Screen(int out_fd, int width, int height);
  Buffer& frame() { return next_; }
  // Sends the difference to the previous frame and makes this frame the
  // previous one; the next frame starts empty. Throws on a write failure.
  void flush();
  // New size: the next flush redraws everything.
  void resize(int width, int height);
  // Bytes of the last flush (for measurements).
  std::size_t last_flush_bytes() const { return last_bytes_; }

 private:
  int fd_;
  Buffer previous_;
  Buffer next_;
  bool full_redraw_ = true;
  std::size_t last_bytes_ = 0;
};

}  // namespace zarno::term
