#pragma once
// Holds the agent service while it starts: starting (no service, no error),
// running (service) or failed (init error). Starting ends once.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "server/agent_backend.hpp"

namespace zarno::server {

class AgentRuntime {
 public:
  enum class State { starting, running, failed };

  State state() const { return state_; }
  AgentBackend* service() const { return service_.get(); }
  const std::optional<std::string>& init_error() const { return init_error_; }

  // Leaves the starting state; later calls are ignored.
  void set_running(std::shared_ptr<AgentBackend> service);
  void set_failed(std::string message);

  // Text after "Agent unavailable: " while there is no service.
  std::string unavailable_reason() const;

  // Closes the service when there is one.
  boost::asio::awaitable<void> close();

 private:
  State state_ = State::starting;
  std::shared_ptr<AgentBackend> service_;
  std::optional<std::string> init_error_;
};

}  // namespace zarno::server
