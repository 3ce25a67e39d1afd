#pragma once
// The front end's own process as the debug metrics show it: the share of
// one CPU it used since the previous sample, and its resident memory.
//
// Read from /proc/self/stat (user and system time) and /proc/self/statm
// (resident pages). A file that cannot be read or parsed throws
// std::system_error whose text names the file.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zarno::platform {

struct ProcessSample {
  double cpu_percent = 0;         // since the previous sample; 0 for the first
  std::uint64_t memory_bytes = 0;  // resident set
};

class ProcessSampler {
 public:
  ProcessSample sample();

 private:
  struct Reading {
    std::chrono::steady_clock::time_point at;
    double cpu_seconds = 0;
  };
  std::optional<Reading> last_;
};

}  // namespace zarno::platform
