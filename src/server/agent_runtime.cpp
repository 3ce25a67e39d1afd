/*
 * Records how start-up ended: the first of set_running and set_failed to be called decides the
 * state, and later calls are ignored.
 */
#include "server/agent_runtime.hpp"

namespace zarno::server {

void AgentRuntime::set_running(std::shared_ptr<AgentBackend> service) {
  if (state_ != State::starting) return;
  service_ = std::move(service);
  state_ = State::running;
}

void AgentRuntime::set_failed(std::string message) {
  if (state_ != State::starting) return;
  init_error_ = std::move(message);
  state_ = State::failed;
}

std::string AgentRuntime::unavailable_reason() const {
  return init_error_ ? *init_error_ : std::string("agent service is still initializing");
}

boost::asio::awaitable<void> AgentRuntime::close() {
  // After a failed start service_ is empty, and closing does nothing.
  if (service_) co_await service_->close();
}

}  // namespace zarno::server
