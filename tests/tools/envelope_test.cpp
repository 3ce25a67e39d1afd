/*
 * Checks the layer between a tool's body and the text handed back: how results and failures are
 * written as envelopes, and what happens to arguments before a body sees them. Tools from
 * make_tool have their arguments validated and cleaned against the declared schema, while those
 * from make_foreign_tool only need an object. The bodies are small coroutines that record into
 * locals of the test, so each test can compare what was sent with what arrived.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/error.hpp"
#include "tools/envelope.hpp"
#include "tools/tool.hpp"
#include "run_async.hpp"

namespace zarno::tools {
namespace {

TEST(Envelope, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    std::string produced;
    std::string expected;
  };
  Json ordered = Json::object();
  // Inserted in reverse alphabetical order on purpose: the expected text keeps zeta before alpha,
  // which a key-sorting object would swap.
  ordered["zeta"] = 1;
  ordered["alpha"] = nullptr;  // explicit null stays
  std::optional<double> absent;
  std::optional<double> present = 2.5;
  Json optional_fields = Json::object();
  // The two helpers differ on an empty optional: put_optional leaves the member out, put_or_null
  // writes null. The object ends up with triggerPrice 2.5 and filter null, and without limitPrice.
  put_optional(optional_fields, "limitPrice", absent);
  put_optional(optional_fields, "triggerPrice", present);
  put_or_null(optional_fields, "filter", std::optional<std::string>{});
  // JSON has no infinity or NaN, so these become null, inside nested arrays too. The stray byte ff
  // becomes the three bytes ef bf bd; that expectation is an ordinary literal because a raw string
  // would not process the hex escapes.
  const Case cases[] = {
      {"key_order_and_null", success_response("get_x", ordered),
       R"({"success":true,"tool":"get_x","data":{"zeta":1,"alpha":null}})"},
      {"non_finite", success_response("t", Json{{"a", inf}, {"b", Json::array({nan, -inf, 1.25})}}),
       R"({"success":true,"tool":"t","data":{"a":null,"b":[null,null,1.25]}})"},
      {"absent_left_out", success_response("t", optional_fields),
       R"({"success":true,"tool":"t","data":{"triggerPrice":2.5,"filter":null}})"},
      {"failure_text", error_response("cancel_order", "Order not found"),
       R"({"success":false,"tool":"cancel_order","error":"Order not found"})"},
      {"failure_error_message_without_kind", error_response("t", Error("boom", "TypeError")),
       R"({"success":false,"tool":"t","error":"boom"})"},
      {"invalid_utf8_replaced", error_response("t", std::string("bad \xff byte")),
       "{\"success\":false,\"tool\":\"t\",\"error\":\"bad \xef\xbf\xbd byte\"}"},
      {"quotes_and_controls_escaped", error_response("t", "say \"hi\"\n"),
       R"({"success":false,"tool":"t","error":"say \"hi\"\n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.produced, c.expected) << c.label;
}

boost::asio::awaitable<Json> throws_in_body(const Json&, ToolContext&) {
  throw Error("Insufficient balance");
  // Not reached, but the co_return makes this function a coroutine. Without it the exception would
  // leave the plain call and not the awaited body.
  co_return Json::object();
}

boost::asio::awaitable<Json> echoes_args(const Json& args, ToolContext&) { co_return Json{{"got", args}}; }

TEST(Enveloped, SuccessAndCaughtFailure) {
  ToolContext ctx;
  // Wraps a body that returns Json into one that returns the envelope text, so the body itself can
  // simply return data or throw.
  auto ok = enveloped("echo", echoes_args);
  auto bad = enveloped("place", throws_in_body);
  EXPECT_EQ(testing::run_async(ok(Json{{"a", 1}}, ctx)), R"({"success":true,"tool":"echo","data":{"got":{"a":1}}})");
  EXPECT_EQ(testing::run_async(bad(Json::object(), ctx)),
            R"({"success":false,"tool":"place","error":"Insufficient balance"})");
}

TEST(RunTool, InvalidArgumentsNeverReachTheBodyAndNameTheTool) {
  int calls = 0;
  using namespace schema;
  auto tool = make_tool("set_perp_leverage", "d",
                        object({field("leverage", integer("Leverage").range(1, 125))}),
                        [&calls](const Json&, ToolContext&) -> boost::asio::awaitable<std::string> {
                          ++calls;
                          co_return std::string("ran");
                        });
  ToolContext ctx;
  try {
    testing::run_async(run_tool(*tool, Json{{"leverage", 200}}, ctx));
    FAIL();
  } catch (const ArgumentError& e) {
    // The message gives the tool, then the path of the offending member, then the rule it broke.
    EXPECT_EQ(std::string(e.message()), "Invalid arguments for tool 'set_perp_leverage': leverage: must be at most 125");
  }
  EXPECT_EQ(calls, 0);
  // The same tool accepts 20, and the body's string comes back as it is: run_tool adds no envelope
  // of its own.
  EXPECT_EQ(testing::run_async(run_tool(*tool, Json{{"leverage", 20}}, ctx)), "ran");
  EXPECT_EQ(calls, 1);
}

TEST(RunTool, NullArgumentsCountAsEmptyObject) {
  auto tool = make_tool("list_exchanges", "d", schema::object({}), not_available_body("list_exchanges"));
  ToolContext ctx;
  // A default-constructed Json is null, not an empty object, yet the call gets past the argument
  // check and the body answers.
  EXPECT_EQ(testing::run_async(run_tool(*tool, Json(), ctx)),
            R"({"success":false,"tool":"list_exchanges","error":"list_exchanges is not available yet"})");
}

TEST(RunTool, BodySeesCleanedArguments) {
  using namespace schema;
  Json seen;
  auto tool = make_tool("t", "d", object({field("n", integer("N")), optional_field("s", string("S"))}),
                        [&seen](const Json& args, ToolContext&) -> boost::asio::awaitable<std::string> {
                          // Copied, because the reference belongs to the call and the test looks
                          // at the value afterwards.
                          seen = args;
                          co_return std::string();
                        });
  ToolContext ctx;
  // Three clean-ups in one call: 3.0 for an integer arrives as 3, the null for the optional s is
  // dropped, and the undeclared x is removed, which leaves {"n":3}.
  testing::run_async(run_tool(*tool, Json{{"n", 3.0}, {"s", nullptr}, {"x", 1}}, ctx));
  EXPECT_EQ(seen.dump(), R"({"n":3})");
}

TEST(MakeTool, RefusesNonObjectParameters) {
  // Refused when the tool is made, so a tool without object parameters cannot get into a set.
  EXPECT_THROW(make_tool("t", "d", schema::string("x"), not_available_body("t")), Error);
  EXPECT_THROW(make_foreign_tool("t", "d", Json::array(), not_available_body("t")), Error);
}

// A tool server's schema reaches the model as written, and its arguments
// reach the body untouched (members the schema does not name, nulls, numbers
// as sent): only their being an object is checked here.
TEST(ForeignTool, SchemaAsWrittenArgumentsPassedThrough) {
  const Json schema = Json::parse(R"({"type":"object","properties":{"q":{"$ref":"#/$defs/q"}},
      "$defs":{"q":{"oneOf":[{"type":"string"},{"type":"null"}]}}})");
  Json seen;
  auto tool = make_foreign_tool("search", "Searches", schema,
                                [&seen](const Json& args, ToolContext&) -> boost::asio::awaitable<std::string> {
                                  seen = args;
                                  co_return std::string("found");
                                });
  EXPECT_EQ(tool->function_declaration(), Json({{"name", "search"}, {"description", "Searches"}, {"parameters", schema}}));
  ToolContext ctx;
  const Json args = Json::parse(R"({"q":null,"extra":{"n":3.0}})");
  EXPECT_EQ(testing::run_async(run_tool(*tool, args, ctx)), "found");
  // In contrast to BodySeesCleanedArguments, the null q and the undeclared extra are both still
  // there.
  EXPECT_EQ(seen, args);
  // Null arguments turn into an empty object here as well, so a foreign body can also count on
  // receiving an object.
  testing::run_async(run_tool(*tool, Json(), ctx));
  EXPECT_EQ(seen, Json::object());
  try {
    testing::run_async(run_tool(*tool, Json::array({1}), ctx));
    FAIL() << "an array was taken for arguments";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "Invalid arguments for tool 'search': arguments: expected object, received array");
  }
}

}  // namespace
}  // namespace zarno::tools
