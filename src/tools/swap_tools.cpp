/*
 * Offers a token swap in two forms, a quote and the real exchange. The preview copies its
 * arguments into SwapParams, asks the directory for a quote and answers with the quote's own
 * values. The swap is held: its intent is made from the arguments alone, and its execute step
 * builds SwapParams from that intent and sends it.
 */
#include "tools/swap_tools.hpp"

#include <optional>
#include <string>

#include "common/error.hpp"
#include "tools/exchange_tool.hpp"
#include "tools/held_tool.hpp"
#include "tools/intent_checks.hpp"
#include "tools/trading_params.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

// Every field is read from the quote and not from params, so a symbol the caller typed comes back
// as the mint it was resolved to.
asio::awaitable<Json> preview_data(std::shared_ptr<ExchangeDirectory> exchanges, exchange::SwapParams params) {
  const exchange::SwapQuote q = co_await exchanges->swap_quote(std::move(params));
  Json data = Json::object();
  data["inputMint"] = q.input_mint;
  data["inputAmount"] = q.input_amount;
  data["outputMint"] = q.output_mint;
  data["outputAmount"] = q.output_amount;
  data["slippageBps"] = q.slippage_bps;
  // Both branches are wrapped in Json because a conditional expression needs one common type.
  data["requestId"] = q.request_id ? Json(*q.request_id) : Json(nullptr);
  co_return data;
}

using trading_params::kSwapInputText;
using trading_params::kSwapOutputText;

// Members are shorter than the names the model uses: "inputMintOrSymbol" fills input,
// "outputMintOrSymbol" fills output.
struct SwapArgs {
  std::string input, output;
  double amount = 0;
  static const ArgList<SwapArgs>& members() {
    static const ArgList<SwapArgs> list{
        arg("inputMintOrSymbol", &SwapArgs::input, schema::string(kSwapInputText)),
        arg("outputMintOrSymbol", &SwapArgs::output, schema::string(kSwapOutputText)),
        arg("amount", &SwapArgs::amount, schema::number("Exact input amount to swap").greater_than(0)),
    };
    return list;
  }
};

// The directory is unnamed because nothing is read from it: tokens are not resolved here, so an
// unknown one is not noticed before the swap is sent.
asio::awaitable<OrderIntent> swap_intent(ExchangeDirectory&, SwapArgs args) {
  OrderIntent intent;
  intent.venue = Venue::jupiter;
  intent.kind = IntentKind::swap;
  // Input first: swapping "sol" into "usdc" gives "sol/usdc".
  intent.symbol = args.input + "/" + args.output;
  intent.input_token = args.input;
  intent.output_token = args.output;
  intent.amount = checked_amount(args.amount);
  // The amount counts units of the input token, not of the output or of dollars.
  intent.unit = AmountUnit::base;
  intent.adds_exposure = true;
  co_return intent;
}

asio::awaitable<Json> swap_execute(ExchangeDirectory& exchanges, SwapArgs, OrderIntent intent) {
  // Slippage is not set, since the intent carries none; the swap runs with the SwapParams default.
  exchange::SwapParams params;
  params.input_mint = intent.input_token;
  params.output_mint = intent.output_token;
  params.amount = intent.amount;
  const exchange::Order order = co_await exchanges.swap(std::move(params));
  // The model's own identifiers go back, not the resolved mints.
  Json data = Json::object();
  // An empty id becomes null, so the model cannot mistake an empty string for a transaction.
  data["txId"] = order.id.empty() ? Json(nullptr) : Json(order.id);
  data["inputMint"] = intent.input_token;
  data["outputMint"] = intent.output_token;
  data["inputAmount"] = intent.amount;
  co_return data;
}

struct PreviewArgs {
  std::string input, output;
  double amount = 0;
  // In hundredths of a percent: 50 is 0.5%, and the permitted 1 to 5000 spans 0.01% to 50%.
  std::optional<int> slippage_bps;
  static const ArgList<PreviewArgs>& members() {
    static const ArgList<PreviewArgs> list{
        arg("inputMintOrSymbol", &PreviewArgs::input, schema::string(kSwapInputText)),
        arg("outputMintOrSymbol", &PreviewArgs::output, schema::string(kSwapOutputText)),
        arg("amount", &PreviewArgs::amount, schema::number("Exact input amount to simulate").greater_than(0)),
        arg("slippageBps", &PreviewArgs::slippage_bps,
            schema::integer("Optional slippage in bps, default 50").range(1, 5000)),
    };
    return list;
  }
};

}  // namespace

ToolPtr preview_swap_by_mint_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_exchange_tool<PreviewArgs>(
      {"preview_swap_by_mint",
       "Preview Jupiter swap quote using Solana mint addresses or known symbols without execution.", "jupiter",
       [](std::shared_ptr<ExchangeDirectory> ex, PreviewArgs a) {
         exchange::SwapParams p;
         p.input_mint = std::move(a.input);
         p.output_mint = std::move(a.output);
         p.amount = a.amount;
         // When left out, the default inside SwapParams applies. The schema text tells the model
         // that it is 50, so the two have to change together.
         if (a.slippage_bps) p.slippage_bps = *a.slippage_bps;
         return preview_data(std::move(ex), std::move(p));
       }},
      std::move(exchanges));
}

// Passing both steps to the held helper is what puts the user's decision between them; the preview
// uses the plain helper because it moves no money.
ToolPtr swap_by_mint_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<SwapArgs>(
      {"swap_by_mint",
       "Swap Solana tokens on Jupiter using mint addresses (or known symbols) with exact input amount.", "jupiter",
       swap_intent, swap_execute},
      std::move(exchanges));
}

}  // namespace zarno::tools
