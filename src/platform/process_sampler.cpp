/*
 * Reads the process's CPU time and resident memory from /proc and turns them into a sample. CPU
 * time is a running total, so sample() keeps the last reading in last_ and reports the difference
 * over the wall time between calls. The interval is therefore set by how often the caller samples.
 */
#include "platform/process_sampler.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace zarno::platform {

namespace {

std::string read_proc(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), std::string("reading ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void unparsable(const char* path) {
  throw std::system_error(EPROTO, std::generic_category(), std::string("parsing ") + path);
}

// User plus system time in seconds: fields 14 and 15 of the stat line, counted
// after the command name (which may hold blanks and parentheses).
double cpu_seconds() {
  const char* path = "/proc/self/stat";
  std::string line = read_proc(path);
  // The last parenthesis ends the name even when the name contains one, as in "(a) b)".
  auto close = line.rfind(')');
  if (close == std::string::npos) unparsable(path);
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime is field 14.
  for (int n = 3; n <= 15; ++n) {
    if (!(fields >> field)) unparsable(path);
    try {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
    } catch (const std::exception&) {
      unparsable(path);
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // With 100 ticks per second, 250 user and 50 system ticks make 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
}

std::uint64_t resident_bytes() {
  const char* path = "/proc/self/statm";
  std::istringstream fields(read_proc(path));
  unsigned long long size = 0, resident = 0;
  if (!(fields >> size >> resident)) unparsable(path);
  const long page = ::sysconf(_SC_PAGESIZE);
  // statm counts pages: 2560 resident pages of 4096 bytes are 10485760 bytes.
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

ProcessSample ProcessSampler::sample() {
  Reading now{std::chrono::steady_clock::now(), cpu_seconds()};
  ProcessSample out;
  out.memory_bytes = resident_bytes();
  if (last_) {
    // 0.5 CPU seconds over 2 seconds of wall time give 25 percent. Several busy threads can take
    // the figure above 100. The steady clock keeps wall-clock adjustments out of the interval.
    const double wall = std::chrono::duration<double>(now.at - last_->at).count();
    if (wall > 0) out.cpu_percent = (now.cpu_seconds - last_->cpu_seconds) / wall * 100.0;
  }
  last_ = now;
  return out;
}

}  // namespace zarno::platform
