#pragma once
// The two Jupiter swap tools. Both act on the active exchange through the
// exchange directory behind the Jupiter guard ("Switch to jupiter first").
// Both are declared here whole; swap_by_mint is a held tool whose intent is
// the swap of `amount` of the input token (adding exposure: the spending
// limits count it by the input token's dollar price).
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

ToolPtr preview_swap_by_mint_tool(std::shared_ptr<ExchangeDirectory> exchanges);
ToolPtr swap_by_mint_tool(std::shared_ptr<ExchangeDirectory> exchanges);

}  // namespace zarno::tools
