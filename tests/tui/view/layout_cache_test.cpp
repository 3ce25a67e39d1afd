// The layout kept between frames: whatever changed, the layout it gives is
// the one a fresh layout of the same inputs gives, and it lays out again
// only the blocks that changed.
#include "tui/view/layout_cache.hpp"

#include <functional>
#include <sstream>

#include "tui/view/transcript.hpp"
#include "view_fixture.hpp"

namespace zarno::tui::view::testing {
namespace {

// Every span's text and style, so that a colour from a stale theme shows.
std::vector<std::string> described(const RenderedTranscript& r) {
  std::vector<std::string> out;
  for (const auto& line : r.lines) {
    std::ostringstream s;
    for (const auto& span : line.spans) {
      s << '[' << span.text() << '|';
      if (span.style.fg) s << int(span.style.fg->r) << ',' << int(span.style.fg->g) << ',' << int(span.style.fg->b);
      s << '|' << span.style.flags << ']';
    }
    out.push_back(s.str());
  }
  return out;
}

void expect_fresh_layout(const RenderedTranscript& got, const std::vector<ChatMessage>& messages, int width,
                         int theme, std::uint8_t spinner, const std::string& what) {
  RenderedTranscript fresh = render_transcript(messages, width, theme, spinner);
  EXPECT_EQ(described(got), described(fresh)) << what;
  EXPECT_EQ(got.plain_lines(), fresh.plain_lines()) << what;
  EXPECT_EQ(got.click_targets, fresh.click_targets) << what;
}

// user, a tool run of two entries, answer, user, answer.
std::vector<ChatMessage> conversation() {
  return {user("first question"),
          tool("get_ticker", true, R"({"symbol":"BTC/USDT"})"),
          tool("get_ticker", false, R"({"last":97000})"),
          answer("## Price\n\nBTC trades at **97,000**.", "m - 2s", usage(1500, 320)),
          user("second question"),
          answer("- one\n- two", "m - 1s")};
}

struct Inputs {
  std::string thread = "t1";
  std::uint64_t revision = 1;
  std::vector<ChatMessage> messages = conversation();
  int width = 40;
  int theme = 0;
  std::uint8_t spinner = 0;
};

const RenderedTranscript& lay_out(LayoutCache& cache, const Inputs& in) {
  return cache.layout(in.thread, in.revision, in.messages, in.width, in.theme, in.spinner);
}

TEST(LayoutCache, SameInputsLayOutNothingAgain) {
  LayoutCache cache;
  Inputs in;
  lay_out(cache, in);
  EXPECT_EQ(cache.blocks_laid_out(), 5u);  // user, tool run, answer, user, answer
  const auto& again = lay_out(cache, in);
  EXPECT_EQ(cache.blocks_laid_out(), 0u);
  expect_fresh_layout(again, in.messages, in.width, in.theme, in.spinner, "unchanged");
  // A new revision with the same entries (a save, a scroll) keeps every block.
  ++in.revision;
  lay_out(cache, in);
  EXPECT_EQ(cache.blocks_laid_out(), 0u);
}

TEST(LayoutCache, EveryChangeGivesTheFreshLayout) {
  struct Change {
    const char* what;
    std::function<void(Inputs&)> apply;
    std::size_t laid_out;  // blocks laid out again
  };
  const std::vector<Change> changes = {
      {"entry text changed", [](Inputs& in) { in.messages[3].content = "BTC trades at **98,000**."; ++in.revision; }, 3},
      {"completion line changed", [](Inputs& in) { in.messages[5].meta = "stopped"; ++in.revision; }, 1},
      {"tool run expanded", [](Inputs& in) { in.messages[1].group_expanded = true; ++in.revision; }, 4},
      {"tool details expanded",
       [](Inputs& in) {
         in.messages[1].group_expanded = true;
         in.messages[2].details_expanded = true;
         ++in.revision;
       },
       4},
      {"entry appended", [](Inputs& in) { in.messages.push_back(user("third")); ++in.revision; }, 1},
      {"entry removed", [](Inputs& in) { in.messages.pop_back(); ++in.revision; }, 0},
      {"width changed", [](Inputs& in) { in.width = 23; }, 5},
      {"theme changed", [](Inputs& in) { in.theme = 4; }, 5},
      {"another thread", [](Inputs& in) { in.thread = "t2"; }, 5},
  };
  for (const auto& c : changes) {
    LayoutCache cache;
    Inputs in;
    lay_out(cache, in);
    c.apply(in);
    const auto& got = lay_out(cache, in);
    expect_fresh_layout(got, in.messages, in.width, in.theme, in.spinner, c.what);
    EXPECT_EQ(cache.blocks_laid_out(), c.laid_out) << c.what;
  }
}

// The path of one streamed answer, step by step, as the transcript goes
// through it: each step's layout is the fresh one.
TEST(LayoutCache, AStreamedAnswerFollowsEveryStep) {
  LayoutCache cache;
  Inputs in;
  in.width = 24;  // rows wrap at 20 cells
  in.messages.push_back(user("stream please"));
  in.messages.push_back(streaming("Thinking..."));
  struct Step {
    const char* what;
    std::function<void(Inputs&)> apply;
  };
  auto text = [](Inputs& in, std::string t) {
    in.messages.back().content = std::move(t);
    ++in.revision;
  };
  const std::vector<Step> steps = {
      {"placeholder", [](Inputs&) {}},
      {"spinner moves", [](Inputs& in) { ++in.spinner; }},
      {"first text", [&](Inputs& in) { text(in, "Bitcoin trades at 97,000 USDT and"); }},
      {"text grows past a newline", [&](Inputs& in) { text(in, "Bitcoin trades at 97,000 USDT and\nvolume is"); }},
      {"spinner moves again", [](Inputs& in) { ++in.spinner; }},
      {"text grows on the last line",
       [&](Inputs& in) { text(in, "Bitcoin trades at 97,000 USDT and\nvolume is steady on both sides"); }},
      {"two more newlines",
       [&](Inputs& in) { text(in, "Bitcoin trades at 97,000 USDT and\nvolume is steady on both sides\n\n- a"); }},
      {"text rewritten before the newline", [&](Inputs& in) { text(in, "Ethereum instead\n\n- a"); }},
      {"tool entry above the answer",
       [](Inputs& in) {
         in.messages.insert(in.messages.end() - 1, tool("get_ticker", true, "{}"));
         ++in.revision;
       }},
      {"blank text", [&](Inputs& in) { text(in, "  \n "); }},
      {"text again", [&](Inputs& in) { text(in, "done soon\nreally"); }},
      {"answer completes",
       [](Inputs& in) {
         in.messages.back().pending = false;
         in.messages.back().meta = "m - 3s";
         ++in.revision;
       }},
  };
  lay_out(cache, in);
  for (const auto& s : steps) {
    s.apply(in);
    const auto& got = lay_out(cache, in);
    expect_fresh_layout(got, in.messages, in.width, in.theme, in.spinner, s.what);
    // The conversation before the streamed turn is never laid out again.
    EXPECT_LE(cache.blocks_laid_out(), 2u) << s.what;
  }
}

}  // namespace
}  // namespace zarno::tui::view::testing
