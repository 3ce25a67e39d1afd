#pragma once
// While the terminal is in full-screen mode a line written to standard error
// would land inside the drawn screen. HeldStandardError takes the place of
// std::cerr's buffer for its lifetime: each finished line is appended at once
// to the front end's log file (when it could be opened) and kept; release()
// (or the destructor) puts std::cerr back and writes the kept lines, and an
// unfinished last one, to it. Writers may be on any thread.
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/files.hpp"

namespace zarno::tui {

class HeldStandardError : private std::streambuf {
 public:
  // `log_path` empty or not openable: lines are only kept.
  explicit HeldStandardError(const std::string& log_path);
  ~HeldStandardError() override;
  HeldStandardError(const HeldStandardError&) = delete;
  HeldStandardError& operator=(const HeldStandardError&) = delete;

  void release();

 private:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  void take(const char* s, std::size_t n);

  std::mutex mutex_;
  std::streambuf* previous_ = nullptr;
  std::string line_;
  std::string held_;
  platform::OwnedFd log_;
  std::string log_path_;
  bool released_ = false;
};

}  // namespace zarno::tui
