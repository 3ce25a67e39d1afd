#include "tools/swap_tools.hpp"

#include <optional>
#include <string>

#include "common/error.hpp"
#include "tools/tool_args.hpp"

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

asio::awaitable<Json> swap_data(std::shared_ptr<ExchangeDirectory> exchanges, exchange::SwapParams params) {
  // The model's own identifiers go back, not the resolved mints.
  const std::string input = params.input_mint;
  const std::string output = params.output_mint;
  const double amount = params.amount;
  const exchange::Order order = co_await exchanges->swap(std::move(params));
  Json data = Json::object();
  data["txId"] = order.id.empty() ? Json(nullptr) : Json(order.id);
  data["inputMint"] = input;
  data["outputMint"] = output;
  data["inputAmount"] = amount;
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

DataBody swap_by_mint_body(std::shared_ptr<ExchangeDirectory> exchanges) {
  need_directory(exchanges);
  return [exchanges](const Json& args, ToolContext&) { return swap_data(exchanges, swap_params(args, false)); };
}

}  // namespace zarno::tools
