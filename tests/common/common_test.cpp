/*
 * Pins the exact results of the shared helpers: dotenv parsing, log records and thresholds,
 * Unicode trimming, UTF-8 checks, error kinds, causes and faults, and the text written for JSON
 * numbers. The tests share no state, so they can run in any order. One of them writes a log file
 * in the test temp directory; the others compare values in memory. Rules with many cases are
 * walked as tables or generated inputs, and a failing entry is printed with the mismatch.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/dotenv.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace zarno {
namespace {

TEST(DotEnv, ParsesTheUsualForms) {
  auto vars = parse_dotenv(
      "# comment line\n"
      "\n"
      "PLAIN=value\n"
      "SPACED =  padded value  \n"
      "INLINE=abc # trailing comment\n"
      "HASH=abc#def\n"
      "SINGLE='it''s # not a comment'\n"
      "DOUBLE=\"line1\\nline2\"\n"
      "export EXPORTED=yes\r\n"
      "EMPTY=\n"
      "not a variable line\n"
      "BAD NAME=x\n");
  // The order of the pairs is part of the check. A hash starts a comment after a space, so INLINE
  // loses its tail while HASH keeps it. A single-quoted value ends at the next single quote, which
  // leaves "it" for SINGLE and drops the rest of the line. The line without an equals sign and the
  // name with a space yield no entry.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"PLAIN", "value"},   {"SPACED", "padded value"},  {"INLINE", "abc"},
      {"HASH", "abc#def"},  {"SINGLE", "it"},            {"DOUBLE", "line1\nline2"},
      {"EXPORTED", "yes"},  {"EMPTY", ""},
  };
  EXPECT_EQ(vars, expected);
}

TEST(Logger, RecordMemberOrderAndChildMember) {
  // The extra members carry their own "msg" and "level". Both are dropped in favour of the
  // record's own, while "b" stays ahead of "a" as given and the null is written out.
  std::string line = Logger::format_record(LogLevel::warn, "2026-01-02T03:04:05.678Z", 42, "box", "threadId", "t-1",
                                           Json{{"b", 1}, {"a", nullptr}, {"msg", "hidden"}, {"level", "x"}}, "hello");
  EXPECT_EQ(line,
            R"({"level":"warn","time":"2026-01-02T03:04:05.678Z","pid":42,"hostname":"box","threadId":"t-1","b":1,"a":null,"msg":"hello"})");
  EXPECT_EQ(iso_time_utc(1767323045678), "2026-01-02T03:04:05.678Z");
}

TEST(Logger, ThresholdFromEnvironment) {
  using O = std::optional<std::string>;
  EXPECT_EQ(log_threshold_from(O{}, O{}), LogLevel::debug);
  EXPECT_EQ(log_threshold_from(O{}, O{"production"}), LogLevel::info);
  // An explicit level wins over the one implied by "production".
  EXPECT_EQ(log_threshold_from(O{"error"}, O{"production"}), LogLevel::error);
  // An unknown level name counts as unset, so the result is the same debug default as with no
  // variables.
  EXPECT_EQ(log_threshold_from(O{"loud"}, O{}), LogLevel::debug);
}

TEST(Logger, WritesOnlyAtOrAboveTheThresholdAndEmptiesTheFile) {
  std::string path = ::testing::TempDir() + "/zarno-logger-test.log";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("old\n", f); std::fclose(f); }
  {
    // The inner scope destroys both loggers before the file is opened for reading.
    Logger root = Logger::open({path, LogLevel::info, false});
    root.debug("dropped");
    root.child_module("summarization").info("kept", Json{{"count", 3}});
  }
  std::FILE* f = std::fopen(path.c_str(), "r");
  char buf[512] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // Records are one per line, so the text is cut at the first newline; the parser would reject
  // anything following the object.
  Json record = Json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(record["module"], "summarization");
  EXPECT_EQ(record["count"], 3);
  EXPECT_EQ(record["msg"], "kept");
}

TEST(Text, TrimHandlesUnicodeSpaces) {
  EXPECT_EQ(trim("\t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");       // NBSP, ideographic space
  EXPECT_EQ(trim("\xEF\xBB\xBFid\xE2\x80\xA8"), "id");  // BOM, line separator
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");              // é stays
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, Utf8CheckAgreesWithTheJsonParser) {
  // Every sequence of up to four bytes drawn from the boundaries of the
  // UTF-8 ranges: valid exactly when the JSON parser takes it as a string.
  const unsigned char edges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // The empty text seeds the first round. With 20 edge bytes the rounds add 20, 400, 8,000 and
  // 160,000 texts, 168,421 in total.
  std::vector<std::string> texts{""};
  for (int length = 1; length <= 4; ++length) {
    // New texts are gathered apart because appending to the vector while looping over it would
    // invalidate the loop's iterators.
    std::vector<std::string> longer;
    for (const auto& t : texts)
      if (t.size() == static_cast<std::size_t>(length - 1))
        for (unsigned char b : edges) longer.push_back(t + static_cast<char>(b));
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  int valid = 0;
  for (const auto& t : texts) {
    // None of the edge bytes is a quote, a backslash or a control character JSON forbids, so the
    // encoding alone decides whether the parse succeeds.
    const bool parses = !Json::parse("\"" + t + "\"", nullptr, false).is_discarded();
    ASSERT_EQ(is_valid_utf8(t), parses) << testing::PrintToString(t);
    valid += parses ? 1 : 0;
  }
  // Texts made of the two ASCII edges alone number 31 with the empty one (1 + 2 + 4 + 8 + 16), far
  // below this bound.
  EXPECT_GT(valid, 1000);  // the table reaches valid multi-byte forms, not only ASCII
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x9A\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82"));     // cut short
}

TEST(Error, KindMessageAndCauses) {
  Error inner("connection refused", "FetchError");
  Error outer("cannot load markets", inner);
  EXPECT_EQ(failure_text(outer), "Error: cannot load markets");
  EXPECT_EQ(describe_with_causes(outer), "cannot load markets\nCaused by: connection refused");
  try {
    Json j = 5;
    (void)j.get<std::string>();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_kind(e), "TypeError");
  }
}

// A fault travels with every wrapper unless the wrapper names its own; only
// time-outs, lost connections, rate limits and unavailable services retry.
TEST(Error, FaultIsKeptByWrappersAndDecidesRetries) {
  const Error timed_out("GET /x timed out after 300 ms", "TimeoutError", Fault::timeout);
  const Error wrapped("Could not load markets", timed_out);
  EXPECT_EQ(wrapped.fault(), Fault::timeout);
  // The fault is inherited from the cause, but the kind is not: the wrapper falls back to "Error".
  EXPECT_EQ(wrapped.kind(), "Error");
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{"GET /x timed out after 300 ms"});
  // The wrapper's own fault replaces the timeout beneath it, turning a retryable failure into one
  // that must not be retried.
  const Error order("Order outcome unknown", timed_out, "OrderStatusUnknown", Fault::outcome_unknown);
  EXPECT_EQ(fault_of(order), Fault::outcome_unknown);
  EXPECT_EQ(fault_of(std::runtime_error("timed out")), Fault::unspecified) << "words are not a fault";
  EXPECT_EQ(Error("plain").fault(), Fault::unspecified);

  struct Case {
    Fault fault;
    bool retry;
  };
  const Case cases[] = {
      {Fault::timeout, true},       {Fault::connection, true},      {Fault::rate_limited, true},
      {Fault::unavailable, true},   {Fault::unspecified, false},    {Fault::refused, false},
      {Fault::unauthorized, false}, {Fault::cancelled, false},      {Fault::outcome_unknown, false},
  };
  for (const auto& c : cases) EXPECT_EQ(retryable(c.fault), c.retry) << fault_name(c.fault);
}

TEST(JsonText, WholeNumbersAreWrittenAsIntegers) {
  struct Case {
    Json value;
    std::string text;
  };
  // Negative zero loses its sign. The literal 9007199254740993.0 is 2^53 + 1, which a double
  // cannot hold, so it is already ...992 before any text is made. The last entry shows that nested
  // numbers are rewritten while the string "3.0" is left alone.
  const Case cases[] = {
      {Json(60000.0), "60000"},
      {Json(-2.0), "-2"},
      {Json(-0.0), "0"},
      {Json(0.5), "0.5"},
      {Json(60123.45), "60123.45"},
      {Json(1e300), "1e+300"},  // beyond 64-bit integers: left as it is
      {Json(9007199254740993.0), "9007199254740992"},
      {Json(std::numeric_limits<double>::infinity()), "null"},  // the serialiser's own rule for non-finite values
      {Json(42), "42"},
      {Json::parse(R"({"b":[1.0,{"c":2.25}],"a":"3.0"})"), R"({"b":[1,{"c":2.25}],"a":"3.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_json_text(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace zarno
