/*
 * Binds an exchange directory and a list choice into a coroutine body that reads the limit, awaits
 * the matching directory query and wraps the items in one titled shape.
 */
#include "tools/trending_tools.hpp"

#include "tools/tool_args.hpp"

namespace zarno::tools {

namespace {

template <class Item>
Json listed(const char* title, const std::vector<Item>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(exchange::to_json(item));
  Json data = Json::object();
  data["title"] = title;
  data["count"] = items.size();
  data["items"] = std::move(list);
  return data;
}

}  // namespace

DataBody trending_body(std::shared_ptr<ExchangeDirectory> exchanges, TrendingList list) {
  // The captured shared pointer keeps the directory alive as long as the body. The coroutine reads
  // its captures through the lambda object, so the body must outlive an awaitable it has returned.
  return [exchanges, list](const Json& args, ToolContext&) -> boost::asio::awaitable<Json> {
    const int limit = optional_int_arg(args, "limit").value_or(10);
    switch (list) {
      case TrendingList::top_gainers: {
        const auto items = co_await exchanges->top_gainers(limit);
        co_return listed("Top Gainers", items);
      }
      case TrendingList::top_losers: {
        const auto items = co_await exchanges->top_losers(limit);
        co_return listed("Top Losers", items);
      }
      case TrendingList::highest_volume: {
        const auto items = co_await exchanges->highest_volume(limit);
        co_return listed("Highest Volume", items);
      }
      case TrendingList::dex_pairs: {
        const auto items = co_await exchanges->dex_trending_pairs(limit);
        co_return listed("DexScreener Trending Pairs", items);
      }
    }
    // Each case returns, so only a value outside the enumerators gets here.
    throw Error("Unknown trending list");
  };
}

}  // namespace zarno::tools
