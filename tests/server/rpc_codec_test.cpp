/*
 * Exercises the path of a message through the codec without any socket. Bytes are split into
 * lines, a line is decoded into a single message, a batch or a parse error, and a parsed object is
 * checked and turned into a request. On the way back, results and errors are built and written as
 * one line. The limits on line length and nesting are tested at their exact edge, and the start
 * banner is compared line by line.
 */
#include "server/rpc_codec.hpp"

#include <gtest/gtest.h>

#include "server/banner.hpp"

namespace zarno::rpc {
namespace {

// The feeds build on each other, as the splitter carries the unfinished rest over. Empty and blank
// lines are dropped. The three pending bytes are {"b, and the next feed completes them; the result
// is no valid JSON, which the splitter does not mind.
TEST(LineSplitter, KeepsPartialLinesAndTrims) {
  LineSplitter s;
  EXPECT_TRUE(s.feed("  {\"a\"").empty());
  EXPECT_EQ(s.feed(":1}\r\n\n \t \n[2]\n{\"b"), (std::vector<std::string>{"{\"a\":1}", "[2]"}));
  EXPECT_EQ(s.pending(), 3u);
  EXPECT_EQ(s.feed("\"}\n"), (std::vector<std::string>{"{\"b\"}"}));
  EXPECT_FALSE(s.overflowed());
}

TEST(LineSplitter, FlagsLinesPastTheLimitWithoutALineFeed) {
  LineSplitter s;
  // The limit is inclusive: exactly kMaxLineBytes is still fine, and one byte more sets the flag.
  std::string big(kMaxLineBytes, 'x');
  s.feed(big);
  EXPECT_FALSE(s.overflowed());
  s.feed("y");
  EXPECT_TRUE(s.overflowed());
}

// A colon and a space alone do not make a header: the array case contains "b: c" and is still
// JSON. A carriage return left at the end does not hide a request line.
TEST(LooksLikeHttp, RequestAndHeaderLinesButNotJson) {
  struct Case {
    const char* line;
    bool http;
  } cases[] = {
      {"GET / HTTP/1.1", true},
      {"OPTIONS * HTTP/1.0\r", true},
      {"Host: localhost:9100", true},
      {"Content-Type: text/plain", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"agent.status"})", false},
      {R"([{"a":"b: c"}])", false},
      {"HTTP/1.1", false},
      {"hello world", false},
  };
  for (const auto& k : cases) EXPECT_EQ(looks_like_http(k.line), k.http) << k.line;
}

TEST(DecodeLine, DeeplyNestedValuesAreRefusedAsParseErrors) {
  // nested(2) gives "[[]]", so the argument is the nesting depth.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(decode_line(nested(kMaxJsonDepth)).kind, DecodedLine::Kind::batch);
  EXPECT_EQ(decode_line(nested(kMaxJsonDepth + 1)).kind, DecodedLine::Kind::parse_error);
  // Brackets inside strings do not count, escaped quotes do not end a string.
  std::string in_string = "{\"id\":\"\\\"" + std::string(2000, '[') + "\"}";
  // Only the outer object counts. If the escaped quote ended the string, the 2000 brackets would
  // count as well.
  EXPECT_EQ(json_nesting_depth(in_string), 1);
  EXPECT_EQ(decode_line(in_string).kind, DecodedLine::Kind::single);
  // A stream request whose id nests a million levels deep must not crash the writer.
  std::string deep_id = R"({"jsonrpc":"2.0","method":"agent.chatStream","id":)" + nested(1000000) + "}";
  EXPECT_EQ(decode_line(deep_id).kind, DecodedLine::Kind::parse_error);
}

TEST(CheckRequest, IdRules) {
  auto req = check_request(Json::parse(R"({"jsonrpc":"2.0","id":"x","method":"m","params":[1]})"));
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->is_notification());
  EXPECT_EQ(param(*req, "thread_id"), nullptr) << "array params have no named members";
  // A null id is treated like a missing one, while other wrong types, such as true, make the whole
  // request invalid.
  req = check_request(Json::parse(R"({"jsonrpc":"2.0","id":null,"method":"m"})"));
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->is_notification());
  EXPECT_FALSE(check_request(Json::parse(R"({"jsonrpc":"2.0","id":true,"method":"m"})")));
  // The version must be the string "2.0"; the number is refused.
  EXPECT_FALSE(check_request(Json::parse(R"({"jsonrpc":2.0,"method":"m"})")));
  EXPECT_FALSE(check_request(Json::parse(R"({"jsonrpc":"2.0","method":"m","params":"x"})")));
}

// Members keep the order in which they were added, so "b" stays before "a". An empty RequestId
// leaves the id out altogether and does not write null.
TEST(Envelope, MemberOrderAndAbsentId) {
  EXPECT_EQ(to_line(make_result(RequestId{true, 3}, Json{{"b", 1}, {"a", 2}})),
            R"({"jsonrpc":"2.0","id":3,"result":{"b":1,"a":2}})");
  EXPECT_EQ(to_line(make_error(RequestId{}, -32602, "x")), R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"x"}})");
}

TEST(Banner, ExactLinesAndWidth) {
  std::string banner = server::start_banner("127.0.0.1", 9100);
  std::vector<std::string> lines;
  size_t start = 0;
  // Collects only text that ends in a line feed; anything after the last one is not counted among
  // the 19 lines.
  for (size_t nl; (nl = banner.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(banner.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2], "║                    ZARNO Core Service                        ║");
  EXPECT_EQ(lines[4], "║  JSON-RPC Server listening on 127.0.0.1:9100                 ║");
  EXPECT_EQ(lines[7], "║    • portfolio.getSpot     - Get spot balances               ║");
  EXPECT_EQ(lines[16], "║    • agent.setApiKey       - Set API key for provider        ║");
  EXPECT_EQ(lines[18], "  ");
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). The border ║
  // takes three bytes and counts as one.
  auto width = [](const std::string& s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (int i = 1; i <= 17; ++i) EXPECT_EQ(width(lines[i]), 64) << lines[i];
}

}  // namespace
}  // namespace zarno::rpc
