// Model-list ordering, content text and title cutting.
#include <gtest/gtest.h>

#include "llm/content_text.hpp"
#include "llm/model_order.hpp"
#include "llm/session_title.hpp"

namespace zarno::llm {
namespace {

// Two properties are checked for each pair: the listed order holds, and swapping the arguments
// reverses the sign. Callers may rely on the sign alone, since no pair asks for a particular
// magnitude.
TEST(LocaleCompare, OrdersLikeTheDefaultCollation) {
  // Each pair is in ascending order; a plain byte comparison gets the
  // starred ones wrong.
  const std::pair<const char*, const char*> ascending[] = {
      {"alpha", "Zeta"},          // * letters before case
      {"gpt-4o", "GPT-4o"},       // * lower case first when only case differs
      {"a_b", "a-b"},             // * "_" sorts before "-"
      {"a~", "a1"},               // * punctuation before digits
      {"model9", "modelA"},       // digits before letters
      {"a b", "a_b"},             // white space before punctuation
      {"gpt-4o", "gpt-4o-mini"},  // a prefix comes first
      {"gpt-4o-mini", "gpt-4o2"},
      {"o1", "O1-pro"},           // * a prefix comes first whatever the case
  };
  for (const auto& [a, b] : ascending) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    EXPECT_LT(locale_compare(a, b), 0);
    EXPECT_GT(locale_compare(b, a), 0);
  }
  // Zero is kept for identical text. "gpt-4o" against "GPT-4o" must still give a non-zero result,
  // so names that differ only in case have a fixed order in a sorted list.
  EXPECT_EQ(locale_compare("gpt-4o", "gpt-4o"), 0);
}

TEST(ModelLists, OpenAiDropsNonChatModelsAndSorts) {
  // The ids cover both sides of the filter. "ft:gpt-4o:acme:1" goes because it starts with "ft:",
  // while "my-ft:model" stays because the same letters appear later in the id. "O1" sorts last
  // since case is weighed after letters: c, g, m, o.
  Json body = {{"object", "list"},
               {"data",
                {{{"id", "gpt-4o-mini"}}, {{"id", "text-embedding-3-small"}}, {{"id", "dall-e-3"}},
                 {{"id", "tts-1-hd"}}, {{"id", "whisper-1"}}, {{"id", "ft:gpt-4o:acme:1"}}, {{"id", "O1"}},
                 {{"id", "gpt-4o"}}, {{"id", "chatgpt-4o-latest"}}, {{"id", "my-ft:model"}}}}};
  EXPECT_EQ(openai_chat_models(body),
            (std::vector<std::string>{"chatgpt-4o-latest", "gpt-4o", "gpt-4o-mini", "my-ft:model", "O1"}));
  // A body without "data" throws instead of giving an empty list, so a caller can tell a malformed
  // answer from one with no models.
  EXPECT_THROW(openai_chat_models(Json{{"models", Json::array()}}), std::exception);
}

TEST(ModelLists, OpenRouterByPreferenceThenName) {
  auto ids = [](std::vector<std::string> v) {
    Json data = Json::array();
    for (auto& id : v) data.push_back({{"id", id}});
    return Json{{"data", data}};
  };
  EXPECT_EQ(openrouter_models(ids({"zeta/x", "openai/b", "anthropic/a"})),
            (std::vector<std::string>{"anthropic/a", "openai/b", "zeta/x"}));
  // Vendors with a preferred rank come first, here anthropic, google, qwen and x-ai, and the rest
  // follow in collation order. The vendor match is case-sensitive: "Anthropic/upper" lands among
  // the unranked ids, after "amazon/nova". Within a vendor, "Claude-2" precedes "claude-3" because
  // 2 against 3 outweighs the difference in case.
  EXPECT_EQ(openrouter_models(ids({"x-ai/grok", "amazon/nova", "qwen/q", "anthropic/claude-3", "Anthropic/upper",
                                   "google/gemini", "AI21/jamba", "anthropic/Claude-2"})),
            (std::vector<std::string>{"anthropic/Claude-2", "anthropic/claude-3", "google/gemini", "qwen/q",
                                      "x-ai/grok", "AI21/jamba", "amazon/nova", "Anthropic/upper"}));
}

TEST(ContentText, JoinsTextBlocks) {
  struct Case {
    Json content;
    const char* text;
  };
  auto blocks = [](std::vector<std::string> texts) {
    Json out = Json::array();
    for (auto& t : texts) out.push_back({{"type", "text"}, {"text", t}});
    return out;
  };
  // The separator depends on both neighbours. Two words get a space, a following list item or
  // heading gets a line break, and a block that already ends in a space gets nothing more.
  // "price:" and "$5" are joined directly. Blocks of another type, or with no type, are skipped,
  // and content that is neither a string nor an array gives an empty text.
  const Case cases[] = {
      {"plain text", "plain text"},
      {blocks({"Hello", "world"}), "Hello world"},
      {blocks({"Intro:", "- item"}), "Intro:\n- item"},
      {blocks({"Done.", "## Next"}), "Done.\n## Next"},
      {blocks({"Total", "3. third"}), "Total\n3. third"},
      {blocks({"Hello ", "world"}), "Hello world"},
      {blocks({"price:", "$5"}), "price:$5"},
      {Json::array({{{"type", "tool_use"}, {"id", "x"}}, {{"type", "text"}, {"text", "only"}}, {{"text", "untyped"}}}),
       "only"},
      {Json::array(), ""},
      {42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.dump());
    EXPECT_EQ(content_text(c.content), c.text);
  }
}

TEST(SessionTitle, CutAtSixtyCharactersThenTrimmed) {
  // The sentence has 67 characters, so resizing appends three "x". The cut after 60 falls inside
  // the word "of", which shows that it does not look for a word boundary.
  std::string seventy = "Bitcoin and Ethereum market overview with a very long tail of words";
  seventy.resize(70, 'x');
  // Character 60 is the first of the two spaces. The cut keeps it and the trim then removes it,
  // leaving 59 letters.
  std::string with_space_at_cut = std::string(59, 'a') + "  and more words after the cut";
  // Each accented letter takes two bytes, so this is 64 bytes but 61 characters. The expected
  // result keeps 60 characters in 62 bytes; a cut counted in bytes would lose one letter more.
  std::string accented = std::string(58, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";  // 61 characters
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {seventy, seventy.substr(0, 60)},
      {with_space_at_cut, std::string(59, 'a')},
      {"  Short title  ", "  Short title  "},  // not cut: unchanged
      {std::string(60, 'b'), std::string(60, 'b')},
      {accented, std::string(58, 'a') + "\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cut_title(c.in), c.out);
  }
}

// The prompt is compared as a whole, line breaks included, so any rewording of it has to be
// repeated here.
TEST(SessionTitle, RequestText) {
  EXPECT_EQ(title_request("BTC?"),
            "Generate a concise session title (max 10 words) for this user request.\nRules:\n- Return only the title "
            "text.\n- No quotes, no punctuation at the end.\n- Use sentence case.\n- If unclear, return: General "
            "chat\n\nUser message: BTC?");
}

}  // namespace
}  // namespace zarno::llm
