/*
 * Turns the difference between two cell grids into escape sequences and writes them to a file
 * descriptor. Screen::flush() sends the cells where next_ differs from previous_, then swaps the
 * two and blanks next_ for the following frame. resize() replaces both grids and makes the next
 * flush() repaint from nothing, since the old contents no longer match the screen.
 */
#include "term/writer.hpp"

#include "platform/terminal.hpp"

namespace zarno::term {

namespace {

void append_color(std::string& out, const char* prefix, const Rgb& c) {
  out += prefix;
  out += std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
}

}  // namespace

std::string sgr(const Style& s) {
  // Starting with 0 resets earlier attributes, so the result does not depend on the style before
  // it. Bold with a red foreground gives "0;1;38;2;255;0;0".
  std::string out = "\x1b[0";
  if (s.flags & kBold) out += ";1";
  if (s.flags & kDim) out += ";2";
  if (s.flags & kItalic) out += ";3";
  if (s.flags & kUnderlined) out += ";4";
  if (s.flags & kReversed) out += ";7";
  if (s.flags & kCrossedOut) out += ";9";
  if (s.fg) append_color(out, ";38;2;", *s.fg);
  if (s.bg) append_color(out, ";48;2;", *s.bg);
  out += "m";
  return out;
}

std::string render_diff(const Buffer& previous, const Buffer& next) {
  // Grids of different size cannot be compared cell by cell; full also keeps previous.at() from
  // being called with coordinates it may not have.
  bool full = previous.width() != next.width() || previous.height() != next.height();
  std::string out;
  if (full) out += "\x1b[0m\x1b[2J";
  int cursor_x = -1, cursor_y = -1;
  std::optional<Style> current;
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.symbol.empty()) continue;  // covered by the wide character before it
      bool changed = full || !(cell == previous.at(x, y));
      // A wide character's continuation that changed means this cell must be redrawn too.
      if (!changed && x + 1 < next.width() && next.at(x + 1, y).symbol.empty() &&
          !(next.at(x + 1, y) == previous.at(x + 1, y)))
        changed = true;
      if (!changed) continue;
      // The terminal advances by itself after a character, so a run of changed neighbours needs
      // one move. Positions on the wire are 1-based.
      if (cursor_x != x || cursor_y != y) out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
      if (!current || !(*current == cell.style)) {
        out += sgr(cell.style);
        current = cell.style;
      }
      out += cell.symbol;
      // An empty cell to the right marks a wide character, which moves the cursor by two.
      int w = (x + 1 < next.width() && next.at(x + 1, y).symbol.empty()) ? 2 : 1;
      cursor_x = x + w;
      cursor_y = y;
    }
  }
  // Leaves default attributes behind, so later output does not inherit the last cell's style.
  if (current) out += "\x1b[0m";
  return out;
}

Screen::Screen(int out_fd, int width, int height) : fd_(out_fd), previous_(width, height), next_(width, height) {}

void Screen::flush() {
  // An empty Buffer differs in size from a non-empty next_, which triggers the full repaint.
  std::string bytes = full_redraw_ ? render_diff(Buffer(), next_) : render_diff(previous_, next_);
  full_redraw_ = false;
  last_bytes_ = bytes.size();
  if (!bytes.empty()) platform::write_all(fd_, bytes);
  std::swap(previous_, next_);
  next_.reset();
}

void Screen::resize(int width, int height) {
  previous_ = Buffer(width, height);
  next_ = Buffer(width, height);
  full_redraw_ = true;
  // Forgetting the last sequence makes the next place_cursor() write even if the position is the
  // same.
  last_cursor_.clear();
}

std::string cursor_sequence(const std::optional<CursorCell>& at) {
  if (!at) return "\x1b[?25l";
  // Moves first, then shows, so the cursor does not appear at its old place.
  return "\x1b[" + std::to_string(at->y + 1) + ";" + std::to_string(at->x + 1) + "H\x1b[?25h";
}

void Screen::place_cursor(const std::optional<CursorCell>& at) {
  std::string sequence = cursor_sequence(at);
  if (sequence == last_cursor_) return;
  platform::write_all(fd_, sequence);
  last_cursor_ = std::move(sequence);
}

}  // namespace zarno::term
