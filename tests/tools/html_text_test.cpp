// The HTML-to-text scanner of the web fetch tool, rule by rule, and the
// UTF-16 counting and cutting of its results.
#include <gtest/gtest.h>

#include <string>

#include "tools/html_text.hpp"

namespace zarno::tools {
namespace {

// The name becomes part of the test's name through the generator below, so it has to be unique and
// made of letters, digits and underscores.
struct Case {
  const char* name;
  std::string html;
  std::string text;
};

class HtmlToText : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToText, ConvertsAsTheRulesSay) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text); }

// Some rows show the order of the rules. Tags go before entities are decoded, so "&lt;p&gt;"
// survives as the text "<p>". A closing p leaves two breaks and the next opening p a blank, hence
// "A\n\n B", while a closing div leaves one break. A script without a closing tag loses only its
// tag, and its content stays.
INSTANTIATE_TEST_SUITE_P(
    Rules, HtmlToText,
    ::testing::Values(
        // Entities: &nbsp; is decoded before &amp;, so the one &amp; produces stays.
        Case{"nbsp_before_amp", "<p>Hello&amp;nbsp;world</p>", "Hello&nbsp;world"},
        Case{"escaped_lt_decodes_twice", "a &amp;lt; b", "a < b"},
        Case{"all_entities", "&lt;b&gt; &quot;q&quot; &#39;s&#39; x&nbsp;y &copy;", "<b> \"q\" 's' x y &copy;"},
        Case{"decoded_tag_is_text", "&lt;p&gt;kept&lt;/p&gt;", "<p>kept</p>"},
        Case{"list_items", "<ul><li>One</li><li class=\"x\">Two</li></ul>", "- One\n- Two"},
        Case{"link_is_not_li", "<link rel=\"a\">x<li>y", "x- y"},
        Case{"headings", "<h1>Title</h1>Body<H2 id=a>Sub</H2>End", "Title\n\nBody\n\nSub\n\nEnd"},
        Case{"paragraph_and_div", "<p>A</p><p>B</p><div>C</div>D", "A\n\n B\n\n C\nD"},
        Case{"breaks", "a<br>b<BR/>c<br  />d<br x>e", "a\nb\nc\nd e"},
        Case{"removed_elements",
             "<head><style>p{}</style><script type=\"x\">var a = '<p>';\n</script></head>"
             "<header>H</header><nav><a>N</a></nav>Main<noscript>ns</noscript><footer>F</footer>",
             "Main"},
        Case{"script_prefix_is_not_script", "<scripts>a</scripts>b", "a b"},
        Case{"unclosed_script_stays", "<script>x", "x"},
        Case{"case_insensitive_elements", "<SCRIPT>x</Script>y", "y"},
        Case{"nearest_closing_tag", "<script>a</script>keep<script>b</script>", "keep"},
        Case{"comments", "a<!-- <p>gone</p> -->b<!-- open", "ab<!-- open"},
        Case{"other_tags_blank", "<b>bold</b><i>it</i>", "bold it"},
        Case{"lone_brackets", "a <> b < c", "a <> b < c"},
        Case{"bracket_pair_is_a_tag", "1 < 2 and 3 > 2", "1 2"},
        Case{"blanks_and_tabs", "a \t  b\t\tc", "a b c"},
        Case{"many_breaks", "a\n\n\n\nb\n \n \t\nc\n\nd", "a\n\nb\n\nc\n\nd"},
        Case{"trim", "  \n <p> x </p>\n ", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlToText, LargePageConvertsWithoutRecursion) {
  // About 5 MB of nested markup, comments and an unclosed script: each rule is
  // one pass, so nothing here depends on the stack.
  std::string page = "<html><body>";
  while (page.size() < 5 * 1024 * 1024) {
    page += "<div class=\"row\"><p>cell &amp; more</p><!-- note --><li>item</li></div>\n";
  }
  // With no closing tag to find, the script's text has to remain, and it ends the page.
  page += "<script>never closed";
  const std::string text = html_to_text(page);
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind("cell & more\n\n", 0), 0u);
  EXPECT_NE(text.find("- item"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  // "never closed" is 12 characters long, so this compares the tail of the result.
  EXPECT_EQ(text.substr(text.size() - 12), "never closed");
}

TEST(Utf16, CountsAndCutsWithoutSplittingCharacters) {
  // The literal is split before the last b because b is a hex digit and would otherwise be read as
  // part of the escape.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80" "b";  // a é 😀 b: 1 + 1 + 2 + 1 units
  EXPECT_EQ(utf16_length(text), 5u);
  struct Cut {
    std::size_t units;
    std::string prefix;
  };
  // Three units would end in the middle of the emoji's surrogate pair, so the cut falls back to
  // two. Nine is more than the five there are and gives the whole text.
  for (const Cut& c : {Cut{0, ""}, Cut{1, "a"}, Cut{2, "a\xC3\xA9"}, Cut{3, "a\xC3\xA9"},
                       Cut{4, "a\xC3\xA9\xF0\x9F\x98\x80"}, Cut{9, text}}) {
    EXPECT_EQ(std::string(utf16_prefix(text, c.units)), c.prefix) << c.units;
  }
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  // The lone ff and the c3 cut off by the end of the text each become one replacement character.
  EXPECT_EQ(valid_utf8("ok\xFF" "x\xC3"), "ok\xEF\xBF\xBDx\xEF\xBF\xBD");
  // The first byte may not be followed by a0 in valid UTF-8, so the sequence is not taken as one
  // character and each of its three bytes is replaced separately.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a lone surrogate
  EXPECT_EQ(valid_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace zarno::tools
