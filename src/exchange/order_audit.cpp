#include "exchange/order_audit.hpp"

#include <cerrno>
#include <fstream>

#include "common/json_text.hpp"
#include "platform/files.hpp"

namespace zarno::exchange {

namespace {

class FileOrderAudit final : public OrderAudit {
 public:
  FileOrderAudit(std::string path, std::shared_ptr<const Clock> clock, Logger logger)
      : path_(std::move(path)), clock_(std::move(clock)), logger_(std::move(logger)),
        fd_(platform::open_private_append(path_)) {}

  void record(std::string_view event, Json fields) override {
    Json line = Json::object();
    line["time"] = iso_time_utc(clock_->now_ms());
    line["event"] = std::string(event);
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
    std::string text = peer_json_text(line);
    text.push_back('\n');
    try {
      platform::write_all(fd_.get(), text, path_);
    } catch (const platform::FileError& e) {
      logger_.error("Order audit line not written", Json{{"event", std::string(event)}, {"error", e.reason()}});
    }
  }

  std::vector<Json> read_lines() const override {
    std::vector<Json> out;
    std::ifstream in(path_);
    if (!in) throw platform::FileError(platform::FileStep::create, path_, errno);
    for (std::string line; std::getline(in, line);) {
      Json value = Json::parse(line, nullptr, false);
      if (value.is_object()) out.push_back(std::move(value));
    }
    return out;
  }

 private:
  std::string path_;
  std::shared_ptr<const Clock> clock_;
  Logger logger_;
  platform::OwnedFd fd_;
};

class NoOrderAudit final : public OrderAudit {
 public:
  void record(std::string_view, Json) override {}
};

}  // namespace

std::shared_ptr<OrderAudit> open_order_audit_file(const std::string& path, std::shared_ptr<const Clock> clock,
                                                  Logger logger) {
  if (!clock) clock = std::make_shared<SystemClock>();
  return std::make_shared<FileOrderAudit>(path, std::move(clock), std::move(logger));
}

std::shared_ptr<OrderAudit> no_order_audit() { return std::make_shared<NoOrderAudit>(); }

}  // namespace zarno::exchange
