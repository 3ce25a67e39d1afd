/*
 * Turns log calls into single JSON lines and writes them to a file, standard output or both.
 * Loggers are small values that share one sink by pointer, so a child is just a changed copy and
 * the file stays open until the last of them is gone. A call is first checked against the sink's
 * threshold, then formatted, then written and flushed.
 */
#include "common/logger.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include "common/error.hpp"
#include "platform/process_info.hpp"

namespace zarno {

class LogSink {
 public:
  // Takes ownership of the file, which may be null. Process id and host name are read once here
  // and reused for each record.
  LogSink(std::FILE* file, LogSinkOptions options)
      : file_(file), options_(std::move(options)), pid_(platform::current_pid()), hostname_(platform::host_name()) {}
  ~LogSink() {
    if (file_) std::fclose(file_);
  }
  // A copy would close the same file twice.
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  LogLevel threshold() const { return options_.threshold; }

  void write(LogLevel level, const std::string& key, const std::string& value, const Json& fields,
             std::string_view msg) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::string line = Logger::format_record(level, iso_time_utc(ms), pid_, hostname_, key, value, fields, msg);
    line.push_back('\n');
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      // Flushing per record keeps lines from being lost in the buffer if the process dies.
      std::fflush(file_);
    }
    if (options_.console) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }

 private:
  std::FILE* file_;
  LogSinkOptions options_;
  long pid_;
  std::string hostname_;
};

namespace {
// Indexed by the enum's value, so the order must match LogLevel.
constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug", "info", "warn", "error", "fatal"};
}

std::string_view log_level_name(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<LogLevel> parse_log_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == text) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

// An unknown level name is ignored and the choice falls to node_env, as if no level were given.
LogLevel log_threshold_from(const std::optional<std::string>& log_level, const std::optional<std::string>& node_env) {
  if (log_level) {
    if (auto parsed = parse_log_level(*log_level)) return *parsed;
  }
  if (node_env && *node_env == "production") return LogLevel::info;
  return LogLevel::debug;
}

Logger Logger::open(const LogSinkOptions& options) {
  std::FILE* file = nullptr;
  if (!options.path.empty()) {
    file = std::fopen(options.path.c_str(), "w");
    if (!file) throw Error("cannot open log file " + options.path);
  }
  Logger logger;
  logger.sink_ = std::make_shared<LogSink>(file, options);
  return logger;
}

// A logger has room for one child member, so a child of a child replaces it instead of adding a
// second.
Logger Logger::child_module(std::string module) const {
  Logger child = *this;
  child.child_key_ = "module";
  child.child_value_ = std::move(module);
  return child;
}

Logger Logger::child_thread(std::string thread_id) const {
  Logger child = *this;
  child.child_key_ = "threadId";
  child.child_value_ = std::move(thread_id);
  return child;
}

bool Logger::enabled(LogLevel level) const { return sink_ && level >= sink_->threshold(); }

void Logger::log(LogLevel level, std::string_view msg, const Json& fields) const {
  if (!enabled(level)) return;
  sink_->write(level, child_key_, child_value_, fields, msg);
}

std::string Logger::format_record(LogLevel level, std::string_view time_iso, long pid, std::string_view hostname,
                                  const std::string& child_key, const std::string& child_value, const Json& fields,
                                  std::string_view msg) {
  Json record = Json::object();
  record["level"] = log_level_name(level);
  record["time"] = time_iso;
  record["pid"] = pid;
  record["hostname"] = hostname;
  if (!child_key.empty()) record[child_key] = child_value;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // The fixed members keep their place; a field cannot move or hide them.
      if (it.key() == "level" || it.key() == "time" || it.key() == "pid" || it.key() == "hostname" ||
          it.key() == "msg" || (!child_key.empty() && it.key() == child_key))
        continue;
      record[it.key()] = it.value();
    }
  }
  record["msg"] = msg;
  // Invalid UTF-8 is replaced, because the default handler would throw and a log call would fail
  // over its text.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Logger& root_logger() {
  static Logger logger;
  return logger;
}

// Loggers copied from the root earlier keep their old sink.
void set_root_logger(Logger logger) { root_logger() = std::move(logger); }

std::string iso_time_utc(std::int64_t epoch_ms) {
  std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
  int millis = static_cast<int>(epoch_ms % 1000);
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1 ms,
  // which becomes -1 seconds and 999 ms, or 23:59:59.999 on the last day of 1969.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

}  // namespace zarno
