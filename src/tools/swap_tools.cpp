#include "tools/swap_tools.hpp"

#include <optional>
#include <string>

#include "common/error.hpp"
#include "tools/held_tool.hpp"
#include "tools/intent_checks.hpp"
#include "tools/tool_args.hpp"
#include "tools/trading_params.hpp"

namespace zarno::tools {

namespace asio = boost::asio;

namespace {

void need_directory(const std::shared_ptr<ExchangeDirectory>& exchanges) {
  if (!exchanges) throw Error("The swap tools need the exchange directory");
}

asio::awaitable<Json> preview_data(std::shared_ptr<ExchangeDirectory> exchanges, exchange::SwapParams params) {
  const exchange::SwapQuote q = co_await exchanges->swap_quote(std::move(params));
  Json data = Json::object();
  data["inputMint"] = q.input_mint;
  data["inputAmount"] = q.input_amount;
  data["outputMint"] = q.output_mint;
  data["outputAmount"] = q.output_amount;
  data["slippageBps"] = q.slippage_bps;
  data["requestId"] = q.request_id ? Json(*q.request_id) : Json(nullptr);
  co_return data;
}

using trading_params::kSwapInputText;
using trading_params::kSwapOutputText;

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

asio::awaitable<OrderIntent> swap_intent(ExchangeDirectory&, SwapArgs args) {
  OrderIntent intent;
  intent.venue = Venue::jupiter;
  intent.kind = IntentKind::swap;
  intent.symbol = args.input + "/" + args.output;
  intent.input_token = args.input;
  intent.output_token = args.output;
  intent.amount = checked_amount(args.amount);
  intent.unit = AmountUnit::base;
  intent.adds_exposure = true;
  co_return intent;
}

asio::awaitable<Json> swap_execute(ExchangeDirectory& exchanges, SwapArgs, OrderIntent intent) {
  exchange::SwapParams params;
  params.input_mint = intent.input_token;
  params.output_mint = intent.output_token;
  params.amount = intent.amount;
  const exchange::Order order = co_await exchanges.swap(std::move(params));
  // The model's own identifiers go back, not the resolved mints.
  Json data = Json::object();
  data["txId"] = order.id.empty() ? Json(nullptr) : Json(order.id);
  data["inputMint"] = intent.input_token;
  data["outputMint"] = intent.output_token;
  data["inputAmount"] = intent.amount;
  co_return data;
}

exchange::SwapParams swap_params(const Json& args, bool with_slippage) {
  exchange::SwapParams p;
  p.input_mint = text_arg(args, "inputMintOrSymbol");
  p.output_mint = text_arg(args, "outputMintOrSymbol");
  p.amount = args.at("amount").get<double>();
  if (with_slippage) p.slippage_bps = optional_number_arg(args, "slippageBps");
  return p;
}

}  // namespace

DataBody preview_swap_by_mint_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) { return preview_data(exchanges, swap_params(args, true)); };
}

ToolPtr swap_by_mint_tool(std::shared_ptr<ExchangeDirectory> exchanges) {
  return make_held_exchange_tool<SwapArgs>(
      {"swap_by_mint",
       "Swap Solana tokens on Jupiter using mint addresses (or known symbols) with exact input amount.", "jupiter",
       swap_intent, swap_execute},
      std::move(exchanges));
}

}  // namespace zarno::tools
