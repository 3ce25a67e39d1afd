// Feeds arbitrary bytes, cut into arbitrary chunks, through the line splitter
// and decodes every line as the server would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/rpc_codec.hpp"

using namespace zarno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk size, so reads split lines anywhere.
  std::size_t chunk = 1 + data[0] % 32;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  rpc::LineSplitter splitter;
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    for (const auto& line : splitter.feed(input.substr(pos, chunk))) {
      if (line.empty() || line.front() == ' ' || line.back() == ' ' || line.find('\n') != std::string::npos) {
        __builtin_trap();  // lines are trimmed and never hold a line feed
      }
      (void)rpc::looks_like_http(line);
      rpc::DecodedLine decoded = rpc::decode_line(line);
      if (decoded.kind == rpc::DecodedLine::Kind::parse_error) {
        (void)rpc::to_line(rpc::make_parse_error());
        continue;
      }
      auto check = [](const Json& v) {
        if (auto req = rpc::check_request(v)) {
          (void)rpc::param(*req, "thread_id");
          (void)rpc::to_line(rpc::make_result(req->id, v));
        }
      };
      if (decoded.value.is_array()) {
        for (const auto& element : decoded.value) check(element);
      } else {
        check(decoded.value);
      }
    }
  }
  return 0;
}
