#pragma once

// The protective orders a perpetual entry asks for, read from its options in
// one place for the live adapter and the simulated one.

#include <optional>

#include "exchange/types.hpp"

namespace zarno::exchange {

namespace detail {
inline std::optional<TriggerConfig> protective_trigger(const std::optional<TriggerConfig>& config,
                                                       const std::optional<double>& bare) {
  if (config) return config;
  if (bare && *bare != 0) return TriggerConfig{*bare, std::nullopt};
  return std::nullopt;
}
}  // namespace detail

// The advanced form wins; a bare trigger price of zero asks for none.
inline std::optional<TriggerConfig> stop_loss_trigger(const PerpOrderOptions& options) {
  return detail::protective_trigger(options.stop_loss_config, options.stop_loss);
}
inline std::optional<TriggerConfig> take_profit_trigger(const PerpOrderOptions& options) {
  return detail::protective_trigger(options.take_profit_config, options.take_profit);
}

}  // namespace zarno::exchange
