/*
 * Keeps a durable record of order events as JSON lines, with three interchangeable audits behind
 * one interface. The file audit appends and syncs a line per event, and remembers whether the last
 * attempt succeeded. The other two touch no file: one accepts every event silently, the other
 * refuses every event and logs an error. Callers pick one through the factory functions and must
 * check what record answers before they send an order.
 */
#include "exchange/order_audit.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "platform/files.hpp"

namespace zarno::exchange {

namespace {

class FileOrderAudit final : public OrderAudit {
 public:
  FileOrderAudit(std::string path, std::shared_ptr<const Clock> clock, Logger logger)
      : path_(std::move(path)), clock_(std::move(clock)), logger_(std::move(logger)),
        fd_(platform::open_private_append(path_)) {}

  bool record(std::string_view event, Json fields) override {
    // Time and event are set first and the caller's fields after them, so a field named "time" or
    // "event" would replace the value set here.
    Json line = Json::object();
    line["time"] = iso_time_utc(clock_->now_ms());
    line["event"] = std::string(event);
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
    std::string text = peer_json_text(line);
    text.push_back('\n');
    try {
      platform::write_all(fd_.get(), text, path_);
      // The line lasts a power loss only once it is on the disk.
      while (::fdatasync(fd_.get()) != 0) {
        // A sync interrupted by a signal is tried again; another error goes to the handler below
        // as a flush failure, which is logged as step "sync".
        if (errno != EINTR) throw platform::FileError(platform::FileStep::flush, path_, errno);
      }
    } catch (const platform::FileError& e) {
      // The flag follows the latest attempt: one failure turns it off and the next line that is
      // written and synced turns it on again.
      available_ = false;
      logger_.error("Order audit line not written",
                    Json{{"event", std::string(event)}, {"step", e.step() == platform::FileStep::flush ? "sync" : "write"},
                         {"error", e.reason()}});
      return false;
    }
    available_ = true;
    return true;
  }

  bool available() const override { return available_; }

  std::vector<Json> read_lines() const override {
    std::vector<Json> out;
    std::ifstream in(path_);
    if (!in) throw platform::FileError(platform::FileStep::create, path_, errno);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions lets a damaged or cut-off line be skipped while the lines after
      // it are still read.
      Json value = Json::parse(line, nullptr, false);
      if (value.is_object()) out.push_back(std::move(value));
    }
    return out;
  }

 private:
  std::string path_;
  std::shared_ptr<const Clock> clock_;
  Logger logger_;
  // Must stay declared after path_: members are initialised in declaration order, and the
  // descriptor is opened from path_ once the argument has been moved into it.
  platform::OwnedFd fd_;
  bool available_ = true;
};

// Inherits available() as true and read_lines() as empty, so callers carry on as if each line had
// been kept.
class NoOrderAudit final : public OrderAudit {
 public:
  bool record(std::string_view, Json) override { return true; }
};

class UnavailableOrderAudit final : public OrderAudit {
 public:
  explicit UnavailableOrderAudit(std::string reason)
      : reason_(std::move(reason)), logger_(root_logger().child_module("order-audit")) {}

  bool record(std::string_view event, Json) override {
    logger_.error("Order audit line not written", Json{{"event", std::string(event)}, {"error", unavailable_text()}});
    return false;
  }
  bool available() const override { return false; }
  std::vector<Json> read_lines() const override { throw Error(unavailable_text()); }

 private:
  std::string unavailable_text() const { return "the order log is unavailable: " + reason_; }
  std::string reason_;
  Logger logger_;
};

}  // namespace

std::shared_ptr<OrderAudit> open_order_audit_file(const std::string& path, std::shared_ptr<const Clock> clock,
                                                  Logger logger) {
  // record reads the clock without a null check, so a missing one is replaced by the system clock
  // here.
  if (!clock) clock = std::make_shared<SystemClock>();
  return std::make_shared<FileOrderAudit>(path, std::move(clock), std::move(logger));
}

std::shared_ptr<OrderAudit> no_order_audit() { return std::make_shared<NoOrderAudit>(); }

std::shared_ptr<OrderAudit> unavailable_order_audit(std::string reason) {
  return std::make_shared<UnavailableOrderAudit>(std::move(reason));
}

Error unrecorded_order_error(const std::string& client_order_id) {
  return Error("Order " + client_order_id + " was not sent: the order log could not record it");
}

}  // namespace zarno::exchange
