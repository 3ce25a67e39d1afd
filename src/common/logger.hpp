#pragma once
// Structured JSON-lines logger.
//
// One process-wide sink writes one JSON object per line with the members
// level, time, pid, hostname, the child's member (module or threadId), the
// record's own fields and msg, in that order. Children share the sink and add
// one fixed member. A default-constructed Logger drops everything.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zarno {

enum class LogLevel { trace = 0, debug, info, warn, error, fatal };

std::string_view log_level_name(LogLevel level);
std::optional<LogLevel> parse_log_level(std::string_view text);

// Threshold from LOG_LEVEL, else "info" when NODE_ENV is "production", else "debug".
LogLevel log_threshold_from(const std::optional<std::string>& log_level, const std::optional<std::string>& node_env);

struct LogSinkOptions {
  std::string path;           // file, emptied when opened; empty path: no file
  LogLevel threshold = LogLevel::debug;
  bool console = false;       // also write every record to standard output
};

class LogSink;

class Logger {
 public:
  Logger() = default;

  // Opens (and empties) the file and returns the root logger. Throws Error
  // when the file cannot be opened.
  static Logger open(const LogSinkOptions& options);

  // Children share the sink and add one member to every record.
  Logger child_module(std::string module) const;
  Logger child_thread(std::string thread_id) const;

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view msg, const Json& fields = Json::object()) const;

  void trace(std::string_view msg, const Json& fields = Json::object()) const { log(LogLevel::trace, msg, fields); }
  void debug(std::string_view msg, const Json& fields = Json::object()) const { log(LogLevel::debug, msg, fields); }
  void info(std::string_view msg, const Json& fields = Json::object()) const { log(LogLevel::info, msg, fields); }
  void warn(std::string_view msg, const Json& fields = Json::object()) const { log(LogLevel::warn, msg, fields); }
  void error(std::string_view msg, const Json& fields = Json::object()) const { log(LogLevel::error, msg, fields); }
  void fatal(std::string_view msg, const Json& fields = Json::object()) const { log(LogLevel::fatal, msg, fields); }

  // Formats one record without writing it (used by the sink and by tests).
  static std::string format_record(LogLevel level, std::string_view time_iso, long pid, std::string_view hostname,
                                   const std::string& child_key, const std::string& child_value, const Json& fields,
                                   std::string_view msg);

 private:
  std::shared_ptr<LogSink> sink_;
  std::string child_key_;
  std::string child_value_;
};

// The process-wide logger; set once at start. Until then it drops records.
Logger& root_logger();
void set_root_logger(Logger logger);

// UTC time in ISO 8601 form with milliseconds and suffix Z.
std::string iso_time_utc(std::int64_t epoch_ms);

}  // namespace zarno
