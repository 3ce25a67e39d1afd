#pragma once
// The parameter records of the protocol's methods and their decoders: the one
// place where a request's parameters are checked. Named parameters come from
// a `params` object (an array has none); agent.chatStream also takes its
// object as the first element of an array.
//
// Refusals: rpc::RpcError -32602 ("Missing required field: <name>",
// "Missing required fields: <a>, <b>", "Invalid revision", "Invalid
// thread_id: longer than 256 characters") and zarno::Error
// of kind "TypeError" ("<name> must be a string" / "an array") for members of
// the wrong JSON type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/agent_backend.hpp"
#include "server/rpc_codec.hpp"

namespace zarno::server {

// The longest thread id a method accepts (`thread_id`, and chatStream's
// `threadId`), in characters.
inline constexpr std::size_t kMaxThreadIdChars = 256;

// Methods without parameters: whatever is sent is ignored.
struct NoParams {};

// `thread_id`: a string, trimmed, not blank, at most kMaxThreadIdChars
// characters.
struct ThreadIdParams {
  std::string thread_id;
};

// `provider` and `model`: strings, both present and non-empty (not trimmed).
struct ProviderChoiceParams {
  std::string provider;
  std::string model;
};

// `provider` and `api_key`, with the rule of ProviderChoiceParams.
struct ApiKeyParams {
  std::string provider;
  std::string api_key;
};

// `thread_id` as in ThreadIdParams; `messages` an array or absent (empty);
// `revision` a finite number truncated toward zero (anything else is 0), not
// negative, at most 2^53 - 1.
struct SaveHistoryParams {
  std::string thread_id;
  Json messages = Json::array();
  std::int64_t revision = 0;
};

// `approval_id` as a thread id; `approved` true only when it is the boolean true.
struct TradeDecisionParams {
  std::string approval_id;
  bool approved = false;
};

// `symbols`: the non-blank strings of the array; anything else is no symbols.
struct WatchlistParams {
  std::vector<std::string> symbols;
};

// decode_params<P>(request) for every record above and for ChatTurn
// (`message` a string, trimmed, not empty; `history` an array; `threadId` a
// string; null members count as absent).
template <typename P>
P decode_params(const rpc::Request& request);

}  // namespace zarno::server
