/*
 * Pins how argument schemas accept, refuse and describe tool arguments. A shared order-like schema
 * and a minimal accepted argument set feed the validation tests; the reject table breaks that set
 * in one place per row and compares the exact problem text. Refusals arrive as ArgumentError,
 * which holds the problems separately and also joined into one message, while accepted input comes
 * back as a cleaned copy. The rendering tests build their own schemas and compare the JSON Schema
 * output, including field order. URL recognition is checked apart from any schema.
 */
#include <gtest/gtest.h>

#include "tools/schema.hpp"

namespace zarno::tools {
namespace {

using namespace schema;

// Field order matters here: ReportsEveryProblemAtOnce expects problems in declaration order.
// Changing a bound or an enum value also changes the texts in the reject table.
Schema order_schema() {
  return object({
      field("symbol", string("Pair")),
      field("side", enumeration({"buy", "sell"}, "Side")),
      field("amount", number("Amount").greater_than(0)),
      optional_field("leverage", integer("Leverage").range(1, 125)),
      optional_field("url", string("Where").url()),
      optional_field("frames", array(string(), "Frames").length(2, 6)),
      optional_field("config", object({field("trigger_price", number("Trigger").greater_than(0)),
                                       optional_field("limit_price", number("Limit").greater_than(0))},
                                      "Config")),
  });
}

// Holds just the three required fields with accepted values, so one bad patch yields exactly one
// problem. Each call builds a fresh object that a test may alter.
Json base_args() { return Json{{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 1.5}}; }

struct RejectCase {
  const char* label;
  Json patch;  // merged into the valid base arguments; null members remove them
  std::string problem;
};

class Rejects : public ::testing::TestWithParam<RejectCase> {};

// Every row must fail with a single problem, written as the path, a colon and the reason. Nested
// members use dots and array items an index, as in config.trigger_price and frames[1].
TEST_P(Rejects, NamesThePathAndTheProblem) {
  const auto& c = GetParam();
  Json args = base_args();
  // A merge patch deletes a key whose patch value is null, so the "missing" row tests absence. An
  // explicit null needs its own test, RequiredFieldGivenAsNullIsRefused.
  args.merge_patch(c.patch);
  try {
    order_schema().validate(args);
    FAIL() << "accepted " << args.dump();
  } catch (const ArgumentError& e) {
    // Must stop the test on a wrong count, since the next line indexes the first problem.
    ASSERT_EQ(e.problems().size(), 1u) << e.message();
    EXPECT_EQ(e.problems()[0], c.problem);
    EXPECT_EQ(e.kind(), "ToolArgumentError");
  }
}

// The last argument turns each label into the test name suffix, so labels must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Rejects,
    ::testing::Values(
        RejectCase{"missing", Json{{"symbol", nullptr}}, "symbol: required"},
        RejectCase{"wrong_type", Json{{"amount", "1"}}, "amount: expected number, received string"},
        RejectCase{"bool_is_not_number", Json{{"amount", true}}, "amount: expected number, received boolean"},
        RejectCase{"zero_not_positive", Json{{"amount", 0}}, "amount: must be greater than 0"},
        RejectCase{"negative", Json{{"amount", -0.5}}, "amount: must be greater than 0"},
        RejectCase{"enum", Json{{"side", "hold"}}, "side: expected one of 'buy', 'sell', received 'hold'"},
        RejectCase{"enum_case", Json{{"side", "BUY"}}, "side: expected one of 'buy', 'sell', received 'BUY'"},
        RejectCase{"above_max", Json{{"leverage", 200}}, "leverage: must be at most 125"},
        RejectCase{"below_min", Json{{"leverage", 0}}, "leverage: must be at least 1"},
        RejectCase{"fraction", Json{{"leverage", 2.5}}, "leverage: expected integer, received 2.5"},
        RejectCase{"url_no_scheme", Json{{"url", "example.com/page"}}, "url: invalid URL"},
        RejectCase{"url_no_host", Json{{"url", "https://"}}, "url: invalid URL"},
        RejectCase{"url_space", Json{{"url", "https://exa mple.com"}}, "url: invalid URL"},
        RejectCase{"url_bad_port", Json{{"url", "http://host:80a/"}}, "url: invalid URL"},
        RejectCase{"too_few", Json{{"frames", {"1h"}}}, "frames: must have at least 2 items"},
        RejectCase{"too_many", Json{{"frames", {"1", "2", "3", "4", "5", "6", "7"}}}, "frames: must have at most 6 items"},
        RejectCase{"item_type", Json{{"frames", Json::array({"1h", 4})}}, "frames[1]: expected string, received number"},
        RejectCase{"nested_bound", Json{{"config", {{"trigger_price", 0}}}}, "config.trigger_price: must be greater than 0"},
        RejectCase{"nested_missing", Json{{"config", {{"limit_price", 5}}}}, "config.trigger_price: required"},
        RejectCase{"nested_type", Json{{"config", "90000"}}, "config: expected object, received string"}),
    [](const auto& info) { return std::string(info.param.label); });

// Validation does not stop at the first fault: a missing symbol, an unknown side and a negative
// amount give three problems, joined with "; " in declaration order.
TEST(SchemaValidate, ReportsEveryProblemAtOnce) {
  try {
    order_schema().validate(Json{{"side", "hold"}, {"amount", -1}});
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.message()),
              "symbol: required; side: expected one of 'buy', 'sell', received 'hold'; amount: must be greater than 0");
  }
}

// The top-level value has no field name, so its problem uses the path "arguments".
TEST(SchemaValidate, ArgumentsMustBeAnObject) {
  EXPECT_THROW(order_schema().validate(Json::array()), ArgumentError);
  try {
    order_schema().validate(Json("x"));
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.message()), "arguments: expected object, received string");
  }
}

// The checks read the returned value, not the input. Undeclared keys are dropped rather than
// refused, at the top level and inside config alike.
TEST(SchemaValidate, CleansAcceptedArguments) {
  Json args = base_args();
  // 5.0 has no fractional part and comes back as the integer 5, whereas the reject table shows 2.5
  // refused.
  args["leverage"] = 5.0;            // integral float of an integer field
  args["url"] = nullptr;             // optional given as null
  args["unexpected"] = "dropped";    // not declared
  // 1e-9 passes the strict bound above 0 and must come back unrounded.
  args["config"] = {{"trigger_price", 1e-9}, {"extra", 1}};
  const Json out = order_schema().validate(args);
  EXPECT_TRUE(out["leverage"].is_number_integer());
  EXPECT_EQ(out["leverage"].get<int>(), 5);
  EXPECT_FALSE(out.contains("url"));
  EXPECT_FALSE(out.contains("unexpected"));
  EXPECT_EQ(out["config"], Json({{"trigger_price", 1e-9}}));
  EXPECT_EQ(out["symbol"], "BTC/USDT");
}

// Here the key is present with a null value. Null counts as "not given" for an optional field, but
// that does not excuse a required one.
TEST(SchemaValidate, RequiredFieldGivenAsNullIsRefused) {
  Json args = base_args();
  args["symbol"] = nullptr;
  EXPECT_THROW(order_schema().validate(args), ArgumentError);
}

// Covers both ends of the 1 to 125 range and the lower end of the 2 to 6 item count; the reject
// table holds the values just outside, such as 0 leverage and one frame.
TEST(SchemaValidate, BoundsAreInclusive) {
  for (int leverage : {1, 125}) {
    Json args = base_args();
    args["leverage"] = leverage;
    EXPECT_NO_THROW(order_schema().validate(args)) << leverage;
  }
  Json args = base_args();
  args["frames"] = {"1h", "4h"};
  EXPECT_NO_THROW(order_schema().validate(args));
}

TEST(Urls, Table) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com", true},       {"http://127.0.0.1:8080/a?b=c", true}, {"HTTPS://Example.com/x", true},
      {"http://user:pw@host/", true},      {"http://[::1]:9000/", true},          {"mailto:someone@example.com", true},
      {"https//example.com", false},       {"http:/example.com", false},          {"://example.com", false},
      {"", false},                         {"1http://x", false},                  {"http://[::1/", false},
      {"http://:80/", false},              {"https://a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute_url(c.text), c.ok) << c.text;
}

// greater_than renders as exclusiveMinimum and minimum as minimum, so the strict and inclusive
// bounds stay distinct. Only fields declared without optional_field reach "required", in the
// nested object too.
TEST(JsonSchema, RendersTypesConstraintsAndRequiredFields) {
  const Schema s = object({
      field("amount", number("Amount").greater_than(0)),
      optional_field("limit", integer("Max").range(1, 50)),
      optional_field("side", enumeration({"buy", "sell"}, "Side")),
      optional_field("url", string("Where").url()),
      optional_field("frames", array(string(), "Frames").length(2, 6)),
      optional_field("on", boolean("Flag")),
      optional_field("cfg", object({field("p", number("P").minimum(0.5))}, "Cfg")),
  });
  const Json expected = Json::parse(R"({
    "type":"object",
    "properties":{
      "amount":{"type":"number","exclusiveMinimum":0,"description":"Amount"},
      "limit":{"type":"integer","minimum":1,"maximum":50,"description":"Max"},
      "side":{"type":"string","enum":["buy","sell"],"description":"Side"},
      "url":{"type":"string","format":"uri","description":"Where"},
      "frames":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":6,"description":"Frames"},
      "on":{"type":"boolean","description":"Flag"},
      "cfg":{"type":"object","properties":{"p":{"type":"number","minimum":0.5,"description":"P"}},
             "required":["p"],"additionalProperties":false,"description":"Cfg"}
    },
    "required":["amount"],
    "additionalProperties":false
  })");
  EXPECT_EQ(s.to_json_schema(), expected);
  // Declaration order is kept, so the model reads the fields in the order written.
  const Json rendered = s.to_json_schema();
  // The expected order is not alphabetical, so a key-sorting JSON type would fail here.
  std::vector<std::string> keys;
  for (auto& [k, v] : rendered["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"amount", "limit", "side", "url", "frames", "on", "cfg"}));
}

TEST(JsonSchema, EmptyObjectStillListsPropertiesAndRequired) {
  EXPECT_EQ(object({}).to_json_schema(),
            Json::parse(R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"));
}

}  // namespace
}  // namespace zarno::tools
