// Feeds arbitrary text to the MCP client's readers: every message it holds,
// and the result decoders on every answer's result, as a server could send
// them. Nothing may crash; only ProtocolError may be thrown.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/config.hpp"
#include "mcp/protocol.hpp"

using namespace zarno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& m : mcp::decode_messages(text)) {
    if (m.kind != mcp::Incoming::Kind::response) continue;
    (void)mcp::request_id(m.id);
    try {
      (void)mcp::decode_initialize(m.result);
    } catch (const mcp::ProtocolError&) {
    }
    try {
      (void)mcp::decode_tool_page(m.result);
    } catch (const mcp::ProtocolError&) {
    }
    try {
      (void)mcp::decode_call_result(m.result);
    } catch (const mcp::ProtocolError&) {
    }
  }
  // The same text as a configuration file.
  Json file = Json::parse(text, nullptr, false);
  if (!file.is_discarded()) {
    try {
      (void)mcp::parse_entries(mcp::server_map(file));
    } catch (const mcp::ConfigError&) {
    }
  }
  return 0;
}
