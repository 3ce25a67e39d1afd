#pragma once
// Bodies of the two Jupiter swap tools. Both act on the active exchange
// through the exchange directory; the catalogue wraps them in the result
// envelope and the Jupiter guard ("Switch to jupiter first"), and the agent
// service holds swap_by_mint for the user's approval before the guard runs.
//
//   preview_swap_by_mint  a quote, nothing executed: inputMint, inputAmount,
//                         outputMint, outputAmount (resolved mints, human
//                         units), slippageBps, requestId (null when none)
//   swap_by_mint          the swap: txId (the execution's signature, else the
//                         request id; null when none), inputMint and
//                         outputMint exactly as the model wrote them ("sol"
//                         stays "sol"), inputAmount (the argument)
#include <memory>

#include "tools/exchange_directory.hpp"
#include "tools/tool.hpp"

namespace zarno::tools {

DataBody preview_swap_by_mint_body(std::shared_ptr<ExchangeDirectory> exchanges);
DataBody swap_by_mint_body(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
