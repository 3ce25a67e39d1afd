/*
 * Stands in for std::cerr's buffer and gathers the written bytes into lines. Both stream entry
 * points pass through take(), which logs and holds each finished line under the mutex; release()
 * hands the held text to the real buffer.
 */
#include "tui/held_stderr.hpp"

#include <iostream>

namespace zarno::tui {

HeldStandardError::HeldStandardError(const std::string& log_path) : log_path_(log_path) {
  if (!log_path.empty()) {
    try {
      log_ = platform::open_private_append(log_path);
    } catch (const platform::FileError& e) {
      held_ += "[zarno] log file " + log_path + " unavailable: " + e.reason() + "\n";
    }
  }
  // Installed last, so that the log is already open, or its failure noted, when the first line
  // arrives.
  previous_ = std::cerr.rdbuf(this);
}

HeldStandardError::~HeldStandardError() { release(); }

void HeldStandardError::release() {
  std::string out;
  {
    std::lock_guard lock(mutex_);
    // Makes the destructor's call harmless after an explicit release().
    if (released_) return;
    released_ = true;
    std::cerr.rdbuf(previous_);
    out = std::move(held_);
    if (!line_.empty()) out += line_ + "\n";
  }
  // Written after the old buffer is back; otherwise the text would return to this object.
  std::cerr << out << std::flush;
}

int HeldStandardError::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  take(&ch, 1);
  return c;
}

std::streamsize HeldStandardError::xsputn(const char* s, std::streamsize n) {
  take(s, static_cast<std::size_t>(n));
  return n;
}

void HeldStandardError::take(const char* s, std::size_t n) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < n; ++i) {
    line_.push_back(s[i]);
    // After "ab\ncd", "ab\n" is held and "cd" waits in line_.
    if (s[i] != '\n') continue;
    if (log_.get() >= 0) {
      try {
        platform::write_all(log_.get(), line_, log_path_);
      } catch (const platform::FileError& e) {
        held_ += "[zarno] log file " + log_path_ + " write failed: " + e.reason() + "\n";
        // One failed write gives up the log, so the failure is noted once and later lines are only
        // held.
        log_.reset();
      }
    }
    held_ += line_;
    line_.clear();
  }
}

}  // namespace zarno::tui
