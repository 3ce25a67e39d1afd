// The MCP client's pure parts: message decoding, results, configuration
// entries, tool-name rules, endpoint URLs and the local server's environment.
#include <gtest/gtest.h>

#include "mcp/config.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/protocol.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/tool_names.hpp"

namespace zarno::mcp {
namespace {

using Kind = Incoming::Kind;

// The kinds are compared as whole lists, so the number of messages counts too: a broken text must
// give exactly one invalid message, not an empty list.
TEST(McpMessages, EachTextDecodesToWhatItIs) {
  struct Case {
    const char* text;
    std::vector<Kind> kinds;
  };
  // A method with an id is a request, a method without one is a notification, and an id with
  // either result or error is a response. A batch gives one kind per element in its order, while
  // an empty batch is invalid as a whole.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", {Kind::response}},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"}})", {Kind::response}},
      {R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})", {Kind::request}},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", {Kind::request}},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", {Kind::notification}},
      {R"([{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":2,"result":1}])", {Kind::notification, Kind::response}},
      {"{not json", {Kind::invalid}},
      {"[]", {Kind::invalid}},
      {R"({"id":1,"result":{}})", {Kind::invalid}},                              // no jsonrpc member
      {R"({"jsonrpc":"2.0","id":1})", {Kind::invalid}},                          // neither result nor error
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})", {Kind::invalid}},   // both
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", {Kind::invalid}},    // an id that is an object
      {R"({"jsonrpc":"2.0","result":{}})", {Kind::invalid}},                     // an answer without id
      {"42", {Kind::invalid}},
  };
  for (const auto& c : cases) {
    std::vector<Kind> kinds;
    for (const auto& m : decode_messages(std::string_view(c.text))) kinds.push_back(m.kind);
    EXPECT_EQ(kinds, c.kinds) << c.text;
  }
}

// Ids are compared as numbers through request_id, which gives no value for anything that cannot be
// one of the client's own ids.
TEST(McpMessages, AnswersCarryIdResultAndErrorText) {
  auto ok = decode_messages(std::string_view(R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})"));
  EXPECT_EQ(request_id(ok[0].id), 7);
  EXPECT_EQ(ok[0].result, Json({{"a", 1}}));
  // The error code is optional, and its absence is what marks the answer as a success.
  EXPECT_FALSE(ok[0].error_code);
  auto bad = decode_messages(std::string_view(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad tool"}})"));
  EXPECT_EQ(bad[0].error_code, -32602);
  EXPECT_EQ(bad[0].error_message, "bad tool");
  // A request of the server whose id is a string never matches one of ours.
  EXPECT_FALSE(request_id(Json("7")));
}

TEST(McpResults, InitializeAcceptsOnlyKnownVersions) {
  EXPECT_EQ(decode_initialize(Json{{"protocolVersion", "2024-11-05"}, {"serverInfo", {{"name", "s"}}}}).name, "s");
  // A version that is not known, a missing version and a result that is not even an object all
  // have to end in the same ProtocolError, not in an exception of the JSON library.
  for (const Json& bad : {Json{{"protocolVersion", "1999-01-01"}}, Json::object(), Json::array()}) {
    EXPECT_THROW(decode_initialize(bad), ProtocolError) << bad;
  }
}

TEST(McpResults, ToolPagesKeepSchemasAsWrittenAndTheCursor) {
  // The schema uses $ref, $defs and oneOf so that any rewriting, such as resolving the reference
  // or dropping the definitions, would show up in the comparison of the whole value.
  const Json schema = {{"type", "object"},
                       {"properties", {{"q", {{"$ref", "#/$defs/q"}}}}},
                       {"$defs", {{"q", {{"oneOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}}}}}};
  ToolPage page = decode_tool_page(
      Json{{"tools", Json::array({{{"name", "search"}, {"description", "d"}, {"inputSchema", schema}}})},
           {"nextCursor", "c2"}});
  ASSERT_EQ(page.tools.size(), 1u);
  EXPECT_EQ(page.tools[0].input_schema, schema);
  EXPECT_EQ(page.next_cursor, "c2");
  // An empty or null cursor counts as no cursor, so a caller that pages until the cursor is gone
  // stops here and does not ask for the same page again.
  EXPECT_FALSE(decode_tool_page(Json{{"tools", Json::array()}, {"nextCursor", ""}}).next_cursor);
  EXPECT_FALSE(decode_tool_page(Json{{"tools", Json::array()}, {"nextCursor", nullptr}}).next_cursor);
  // In order: tools that are not a list, a tool without a schema, a tool without a name, and a
  // cursor that is a number. One bad tool refuses the whole page.
  for (const Json& bad : {Json{{"tools", 1}}, Json{{"tools", Json::array({{{"name", "x"}}})}},
                          Json{{"tools", Json::array({{{"inputSchema", Json::object()}}})}},
                          Json{{"tools", Json::array()}, {"nextCursor", 5}}}) {
    EXPECT_THROW(decode_tool_page(bad), ProtocolError) << bad;
  }
}

TEST(McpResults, CallTextJoinsContentAndKeepsIsError) {
  struct Case {
    Json result;
    std::string text;
    bool is_error;
  };
  // Text parts are joined with a line break, so "a" and "b" give "a\nb". An image leaves only a
  // note with its type, a resource gives its text, and structured content is written out as JSON
  // when the content list is empty. A missing isError means false.
  const Case cases[] = {
      {Json{{"content", Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}}, "a\nb", false},
      {Json{{"content", Json::array({{{"type", "text"}, {"text", "boom"}}})}, {"isError", true}}, "boom", true},
      {Json{{"content", Json::array({{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}})}},
       "[image: image/png]", false},
      {Json{{"content", Json::array({{{"type", "resource"}, {"resource", {{"uri", "u"}, {"text", "body"}}}}})}}, "body",
       false},
      {Json{{"content", Json::array()}, {"structuredContent", {{"n", 1}}}}, R"({"n":1})", false},
  };
  for (const auto& c : cases) {
    CallOutcome out = decode_call_result(c.result);
    EXPECT_EQ(out.text, c.text) << c.result;
    EXPECT_EQ(out.is_error, c.is_error) << c.result;
  }
  // Content has to be a list; a bare string is refused and not taken as the text.
  EXPECT_THROW(decode_call_result(Json{{"content", "text"}}), ProtocolError);
}

TEST(McpConfig, PathComesFromTheVariableTrimmedOrTheHome) {
  // A relative path is joined to the working directory after trimming, so the result does not
  // depend on the home directory.
  EXPECT_EQ(config_path(std::string("  servers.json \n"), "/work/dir", "/home/u"), "/work/dir/servers.json");
  EXPECT_EQ(config_path(std::string("/etc/mcp.json"), "/work/dir", "/home/u"), "/etc/mcp.json");
  // Blank text trims to nothing and is then treated like a variable that is not set.
  EXPECT_EQ(config_path(std::string("   "), "/work/dir", "/home/u"), "/home/u/.zarno/mcp-servers.json");
  EXPECT_EQ(config_path(std::nullopt, "/work/dir", "/home/u"), "/home/u/.zarno/mcp-servers.json");
}

TEST(McpConfig, ServerMapIsMcpServersWhenAnObjectElseTheWholeObject) {
  const Json fs = {{"fs", {{"command", "x"}, {"args", Json::array()}}}};
  EXPECT_EQ(server_map(Json{{"mcpServers", fs}}), fs);
  EXPECT_EQ(server_map(fs), fs);
  // An empty object still counts as the server map, so this means no servers; it does not fall
  // back to the whole object.
  EXPECT_EQ(server_map(Json{{"mcpServers", Json::object()}}), Json::object());
  EXPECT_EQ(server_map(Json{{"mcpServers", 3}}), Json({{"mcpServers", 3}}));  // then rejected as an entry
  // A document that is not an object gives an empty map and no exception.
  EXPECT_EQ(server_map(Json::array({1})), Json::object());
  EXPECT_EQ(server_map(Json(5)), Json::object());
}

// The entries must come out as written: local, remote, old. Sorted keys would put old before
// remote, so this also relies on Json keeping the order of insertion.
TEST(McpConfig, EntriesAreReadInOrder) {
  const Json map = Json::parse(R"({
    "local": {"command": "node", "args": ["s.js"], "env": {"A": "1"}, "cwd": "/tmp", "type": "stdio"},
    "remote": {"url": "https://h/mcp", "headers": {"Authorization": "Bearer t"}},
    "old": {"url": "http://h/sse", "transport": "SSE"}
  })");
  auto entries = parse_entries(map);
  ASSERT_EQ(entries.size(), 3u);
  // std::get throws if the entry was read as the other kind of connection, so this line also
  // checks that a command makes a stdio entry.
  const auto& local = std::get<StdioEntry>(entries[0].connection);
  EXPECT_EQ(entries[0].name, "local");
  EXPECT_EQ(local.command, "node");
  EXPECT_EQ(local.args, std::vector<std::string>{"s.js"});
  EXPECT_EQ(local.env, (TextPairs{{"A", "1"}}));
  EXPECT_EQ(local.cwd, "/tmp");
  const auto& remote = std::get<HttpEntry>(entries[1].connection);
  // This entry gives neither type nor transport, so a URL alone means the streamable transport.
  EXPECT_EQ(remote.kind, HttpEntry::Kind::streamable);
  EXPECT_EQ(remote.headers, (TextPairs{{"Authorization", "Bearer t"}}));
  // The kind may be given under "transport" as well as "type", and its case does not matter: "SSE"
  // selects the older transport.
  EXPECT_EQ(std::get<HttpEntry>(entries[2].connection).kind, HttpEntry::Kind::legacy_sse);
}

TEST(McpConfig, BrokenEntriesAreRefusedNamingServerAndRule) {
  struct Case {
    const char* entry;
    const char* why;
  };
  // Each fragment belongs to one rule, so an entry refused for a different reason still fails the
  // test. The entry with "sse" and "http" has two values that each suit a URL and is refused only
  // because they differ.
  const Case cases[] = {
      {R"(3)", "not an object"},
      {R"({"command": "x"})", "\"args\" is missing"},
      {R"({"command": "x", "args": "a"})", "not a list"},
      {R"({"command": "x", "args": [1]})", "argument is not text"},
      {R"({"command": "", "args": []})", "not a program name"},
      {R"({"command": "x", "args": [], "env": {"A": 1}})", "\"env.A\" is not text"},
      {R"({"command": "x", "args": [], "transport": "http"})", "does not go with a command"},
      {R"({"url": "ftp://h"})", "not an http or https address"},
      {R"({"url": "http://h", "type": "stdio"})", "does not go with a URL"},
      {R"({"url": "http://h", "type": "sse", "transport": "http"})", "disagree"},
      {R"({"url": "http://h", "command": "x", "args": []})", "both"},
      {R"({"args": []})", "neither"},
  };
  for (const auto& c : cases) {
    Json map{{"srv", Json::parse(c.entry)}};
    try {
      parse_entries(map);
      // Without this an accepted entry would pass unnoticed, since the checks below run only in
      // the catch block. ADD_FAILURE does not end the test, so the remaining cases still run.
      ADD_FAILURE() << c.entry << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(e.message().find("\"srv\""), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.why), std::string::npos) << e.message();
    }
  }
}

TEST(McpToolNames, PatternAndDuplicatesDecideWhatIsKept) {
  auto tool = [](std::string name) { return ToolInfo{std::move(name), "", Json::object()}; };
  // One character over the limit; the name of 64 characters in the list below is the longest that
  // is kept.
  const std::string long_name(65, 'a');
  // The earlier holder of a name wins, across servers and within one: second loses "search" to
  // first and keeps only one of its two "fetch-url". The space, the 65 characters and the empty
  // name break the pattern.
  ToolChoice choice = choose_tools({
      {"first", {tool("search"), tool("read_file"), tool("bad name"), tool(long_name), tool(std::string(64, 'b'))}},
      {"second", {tool("search"), tool("fetch-url"), tool("fetch-url"), tool("")}},
  });
  std::vector<std::string> kept;
  for (const auto& k : choice.kept) kept.push_back(k.server + "/" + k.tool.name);
  // Reserved framework names (read_file) pass here: the graph build refuses them.
  EXPECT_EQ(kept, (std::vector<std::string>{"first/search", "first/read_file", "first/" + std::string(64, 'b'),
                                            "second/fetch-url"}));
  std::vector<std::string> skipped;
  for (const auto& s : choice.skipped) skipped.push_back(s.server + "/" + s.tool);
  // Skipped tools are listed in the order they were met, which puts second/search at index 2 for
  // the check of its reason.
  EXPECT_EQ(skipped, (std::vector<std::string>{"first/bad name", "first/" + long_name, "second/search",
                                               "second/fetch-url", "second/"}));
  EXPECT_NE(choice.skipped[2].reason.find("server first already has"), std::string::npos);
}

TEST(McpHttp, EndpointsResolveAgainstTheStreamUrl) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // A leading slash replaces the whole path. A plain name replaces only the last segment and drops
  // the old query, so "/a/b/sse?x=1" with "messages?s=2" becomes "/a/b/messages?s=2". A base
  // without a path gets the slash added, and a full URL is taken as it is, even on another host.
  const Case cases[] = {
      {"http://127.0.0.1:5000/sse", "/messages?sessionId=abc", "http://127.0.0.1:5000/messages?sessionId=abc"},
      {"http://h:1/a/b/sse?x=1", "messages?s=2", "http://h:1/a/b/messages?s=2"},
      {"http://h:1", "messages", "http://h:1/messages"},
      {"http://h/sse", "https://other/post", "https://other/post"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(McpStdio, ServerEnvironmentIsTheMinimalSetAndTheEntry) {
  // Stands in for the lookup of the real environment, so the result does not depend on the machine
  // that runs the test.
  auto get = [](const char* name) -> std::optional<std::string> {
    const std::string n = name;
    if (n == "HOME") return "/home/u";
    if (n == "PATH") return "/usr/bin";
    // These are set in the parent's environment but must not appear in the result, because a
    // server gets only the minimal names and what its entry lists.
    if (n == "BINANCE_SECRET" || n == "ANTHROPIC_API_KEY") return "secret";
    return std::nullopt;  // LOGNAME, SHELL, TERM, USER unset
  };
  // The entry wins over the inherited value: PATH changes from /usr/bin to /opt/bin but keeps its
  // place, and TOKEN is added after it. Names that are not set are left out, not passed as empty.
  TextPairs env = server_environment(get, {{"PATH", "/opt/bin"}, {"TOKEN", "t"}});
  EXPECT_EQ(env, (TextPairs{{"HOME", "/home/u"}, {"PATH", "/opt/bin"}, {"TOKEN", "t"}}));
}

}  // namespace
}  // namespace zarno::mcp
