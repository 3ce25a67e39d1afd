/*
 * Tests the agent's file memory from its text helpers up to the moving of oversized tool results
 * into files. HybridFileMemory sends some path prefixes to a MemoryStore common to all threads and
 * the rest to one ThreadState, and the fixture sets up two threads over one store to show the
 * difference. Its operations answer with text, errors included, so most tests compare whole
 * strings. Only the thread's part goes through JSON and back. The eviction tests call
 * evict_large_result directly and then look for the saved file in the state.
 */
#include <gtest/gtest.h>

#include "agent/memory/file_memory.hpp"
#include "agent/memory/text_units.hpp"
#include "common/error.hpp"

namespace zarno::agent {
namespace {

TEST(TextUnits, CountsUtf16UnitsAndNeverSplitsACharacter) {
  // One unit each for a, é and z and two for the emoji make 5, although the text has 8 bytes.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, 😀 (two units), z
  EXPECT_EQ(utf16_length(text), 5u);
  EXPECT_EQ(utf16_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf16_prefix(text, 3), "a\xC3\xA9");  // the emoji needs two units
  EXPECT_EQ(utf16_prefix(text, 4), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_prefix(text, 99), text);
}

TEST(TextUnits, SplitLines) {
  EXPECT_TRUE(split_lines("").empty());
  // A final newline ends the last line and does not start an empty one, while an empty line in the
  // middle is kept.
  EXPECT_EQ(split_lines("a\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(Paths, NormaliseTable) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const Case cases[] = {
      {"/", "/"},        {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"},    {"//memories/x", "/memories/x"},
      {"a/b", nullptr},  {"", nullptr},       {"/a/../b", nullptr},    {"/..", nullptr},
      {"/a/b..c", "/a/b..c"},
  };
  for (const auto& c : cases) {
    // Only a whole ".." segment is refused, so "/a/b..c" passes. Repeated slashes and "." segments
    // are dropped, but a trailing slash stays: "/a/./b/" gives "/a/b/".
    const auto p = normalise_path(c.in);
    if (c.out) {
      EXPECT_FALSE(p.error.has_value()) << c.in;
      EXPECT_EQ(p.path, c.out) << c.in;
    } else {
      ASSERT_TRUE(p.error.has_value()) << c.in;
      // rfind with position 0 can match only at the start, so this asks for the prefix and not for
      // the text somewhere inside.
      EXPECT_EQ(p.error->rfind("Error: ", 0), 0u);
    }
  }
}

TEST(Glob, MatchTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.md", "a.md", true},
      {"*.md", "dir/a.md", false},  // * stays in one segment
      {"**/*.md", "a.md", true},    // **/ may match no segment
      {"**/*.md", "x/y/a.md", true},
      {"**", "x/y/z", true},
      {"x/**/z", "x/z", true},
      {"x/**/z", "x/a/b/z", true},
      {"x/**/z", "x/a/b/y", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", false},
      {"[abc].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[!a].txt", "a.txt", false},
      {"[!a].txt", "z.txt", true},
      {"*.{md,txt}", "n.txt", true},
      {"*.{md,txt}", "n.json", false},
      {"{notes,plans}/*", "plans/q1", true},
      {"/memories/*", "/memories/user.md", true},
      {"exact", "exact", true},
      {"exact", "exact2", false},
      {"[unclosed", "[unclosed", true},
  };
  // A pattern has to cover the whole path: "exact" does not match "exact2".
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

class Memory : public ::testing::Test {
 protected:
  MemoryStore shared;
  ThreadState a;
  ThreadState b;
  ManualClock clock{1000};
  // Both memories are built from the members above and work on them, so the stores, states and
  // clock must stay declared first. Members are initialised in declaration order.
  HybridFileMemory mem_a{shared, a, clock};
  HybridFileMemory mem_b{shared, b, clock};
};

TEST_F(Memory, SharedPrefixesAreSeenByEveryThreadOtherPathsOnlyByTheirOwn) {
  EXPECT_EQ(mem_a.write("/memories/prefs.md", "likes BTC"), "Created file /memories/prefs.md");
  EXPECT_EQ(mem_a.write("/cache/prices.json", "{}"), "Created file /cache/prices.json");
  EXPECT_EQ(mem_a.write("/notes.md", "thread a only"), "Created file /notes.md");

  EXPECT_EQ(mem_b.read("/memories/prefs.md"), "     1\tlikes BTC");
  EXPECT_EQ(mem_b.read("/cache/prices.json"), "     1\t{}");
  EXPECT_EQ(mem_b.read("/notes.md"), "Error: File '/notes.md' not found");

  // Only the thread's own files go into its checkpointed state.
  const Json saved = a.to_json();
  EXPECT_TRUE(saved["files"].contains("/notes.md"));
  EXPECT_FALSE(saved["files"].contains("/memories/prefs.md"));
  EXPECT_FALSE(saved["files"].contains("/cache/prices.json"));
}

TEST_F(Memory, ThreadStateSurvivesARoundTripAndSharedFilesDoNot) {
  mem_a.write("/plan/today.md", "1. check BTC\n2. report");
  mem_a.write("/memories/m.md", "shared");
  a.todos.push_back(Todo{"check BTC", "in_progress"});
  a.messages.push_back(Json{{"role", "user"}, {"content", "hi"}});

  // Goes through text and not just a Json value, as a stored document would, so a value that
  // cannot be written out and parsed again would show up here.
  ThreadState restored = ThreadState::from_json(Json::parse(a.to_json().dump()));
  MemoryStore fresh_process;
  HybridFileMemory after_restart(fresh_process, restored, clock);
  EXPECT_EQ(after_restart.read("/plan/today.md"), "     1\t1. check BTC\n     2\t2. report");
  EXPECT_EQ(after_restart.read("/memories/m.md"), "Error: File '/memories/m.md' not found");
  ASSERT_EQ(restored.todos.size(), 1u);
  EXPECT_EQ(restored.todos[0].status, "in_progress");
  EXPECT_EQ(restored.messages, a.messages);
  // The creation time is the fixture clock's start value, so it was restored and not set anew on
  // loading.
  EXPECT_EQ(restored.files.at("/plan/today.md").created_at, 1000);
}

TEST(ThreadStateJson, MalformedDocumentsAreRefused) {
  const char* cases[] = {
      R"([])",
      R"({"messages":{}})",
      R"({"todos":[{"content":"x"}]})",
      R"({"files":{"/a":{"content":5}}})",
      R"({"files":{"/a":{"content":"x","modified_at":"yesterday"}}})",
      R"({"files":[]})",
  };
  for (const char* c : cases) EXPECT_THROW(ThreadState::from_json(Json::parse(c)), Error) << c;
  // Missing keys are no error and leave their parts empty.
  EXPECT_TRUE(ThreadState::from_json(Json::object()).files.empty());
}

TEST_F(Memory, ReadNumbersLinesAndPagesWithOffsetAndLimit) {
  std::string content;
  for (int i = 1; i <= 12; ++i) content += "line " + std::to_string(i) + "\n";
  mem_a.write("/f.txt", content);
  struct Case {
    std::size_t offset, limit;
    std::string expected;
  };
  const Case cases[] = {
      {0, 2, "     1\tline 1\n     2\tline 2\n... 10 more lines; continue with offset=2"},
      {10, 5, "    11\tline 11\n    12\tline 12"},
      {11, 1, "    12\tline 12"},
      {12, 1, "Error: Line offset 12 exceeds file length (12 lines)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_a.read("/f.txt", c.offset, c.limit), c.expected) << c.offset;
}

TEST_F(Memory, ReadEdgeCases) {
  mem_a.write("/empty", "");
  EXPECT_EQ(mem_a.read("/empty"), "System reminder: File exists but has empty contents");
  EXPECT_EQ(mem_a.read("relative.txt").rfind("Error: Path must be absolute", 0), 0u);
  // The trailing slash alone marks a directory here, as nothing was written under /dir/.
  EXPECT_EQ(mem_a.read("/dir/"), "Error: '/dir/' is a directory, not a file");
  mem_a.write("/long", std::string(2500, 'x') + "\nshort");
  const std::string out = mem_a.read("/long");
  // A line is cut at 2000 characters in the answer, without a mark, and the next line keeps its
  // own number.
  EXPECT_EQ(out, "     1\t" + std::string(2000, 'x') + "\n     2\tshort");
}

TEST_F(Memory, WriteRefusesToReplaceAnExistingFile) {
  mem_a.write("/memories/a.md", "first");
  // The other thread is refused as well, because /memories/ is one store for both.
  EXPECT_EQ(mem_b.write("/memories/a.md", "second"),
            "Error: File '/memories/a.md' already exists. Read it and change it with edit_file instead.");
  EXPECT_EQ(mem_a.read("/memories/a.md"), "     1\tfirst");
}

TEST_F(Memory, EditTable) {
  struct Case {
    const char* label;
    const char* content;
    const char* old_text;
    const char* new_text;
    bool all;
    std::string answer;
    const char* after;  // null: unchanged
  };
  const Case cases[] = {
      {"unique", "buy BTC at 90k", "90k", "85k", false, "Replaced 1 occurrence in /e.txt", "buy BTC at 85k"},
      {"ambiguous", "a-a-a", "a", "b", false,
       "Error: String occurs 3 times in file '/e.txt'. Include more surrounding text to make it unique, or set "
       "replace_all to true.",
       nullptr},
      {"all", "a-a-a", "a", "bb", true, "Replaced 3 occurrences in /e.txt", "bb-bb-bb"},
      {"missing", "abc", "xyz", "q", false, "Error: String not found in file '/e.txt': xyz", nullptr},
      {"empty_old", "abc", "", "q", true, "Error: old_string must not be empty", nullptr},
      {"replacement_contains_old", "aa", "a", "aa", true, "Replaced 2 occurrences in /e.txt", "aaaa"},
  };
  for (const auto& c : cases) {
    // /e.txt belongs to the thread, so each case needs a new state. With a reused one, write()
    // would refuse to replace the file left by the case before.
    ThreadState s;
    HybridFileMemory m(shared, s, clock);
    m.write("/e.txt", c.content);
    // Without this step both times would be equal and the check that modified_at is later would
    // fail.
    clock.advance_ms(5);
    // Replaced text is not searched again: turning "a" into "aa" in "aa" counts 2 and gives
    // "aaaa", and does not go on for ever.
    EXPECT_EQ(m.edit("/e.txt", c.old_text, c.new_text, c.all), c.answer) << c.label;
    EXPECT_EQ(s.files.at("/e.txt").content, c.after ? c.after : c.content) << c.label;
    if (c.after) {
      EXPECT_GT(s.files.at("/e.txt").modified_at, s.files.at("/e.txt").created_at) << c.label;
    }
  }
  EXPECT_EQ(mem_a.edit("/none", "a", "b", false), "Error: File '/none' not found");
}

TEST_F(Memory, EditOfASharedFileIsSeenByOtherThreads) {
  mem_a.write("/memories/w.md", "watch SOL");
  EXPECT_EQ(mem_b.edit("/memories/w.md", "SOL", "ETH", false), "Replaced 1 occurrence in /memories/w.md");
  EXPECT_EQ(mem_a.read("/memories/w.md"), "     1\twatch ETH");
}

TEST_F(Memory, LsListsDirectChildrenOfBothParts) {
  mem_a.write("/a.md", "x");
  mem_a.write("/notes/n1.md", "x");
  mem_a.write("/notes/deep/n2.md", "x");
  mem_b.write("/memories/m.md", "x");
  // A directory appears once, with a trailing slash, however many files lie below it. Shared and
  // own entries are merged into one sorted list.
  EXPECT_EQ(mem_a.ls("/"), "/a.md\n/memories/\n/notes/");
  EXPECT_EQ(mem_a.ls("/notes"), "/notes/deep/\n/notes/n1.md");
  // The files of thread a do not show here, not even as a directory name.
  EXPECT_EQ(mem_b.ls("/"), "/memories/");
  EXPECT_EQ(mem_a.ls("/nothing"), "No files found in /nothing/");
}

TEST_F(Memory, GlobRelativeAndAbsolute) {
  mem_a.write("/r/a.md", "x");
  mem_a.write("/r/s/b.md", "x");
  mem_a.write("/r/c.txt", "x");
  mem_a.write("/memories/d.md", "x");
  // A relative pattern is matched below the given directory, so "*.md" finds a.md but not s/b.md,
  // which lies one segment deeper.
  EXPECT_EQ(mem_a.glob("*.md", "/r"), "/r/a.md");
  EXPECT_EQ(mem_a.glob("**/*.md", "/r"), "/r/a.md\n/r/s/b.md");
  EXPECT_EQ(mem_a.glob("**/*.md"), "/memories/d.md\n/r/a.md\n/r/s/b.md");
  // An absolute pattern is matched against the full path.
  EXPECT_EQ(mem_a.glob("/memories/*"), "/memories/d.md");
  EXPECT_EQ(mem_a.glob("*.csv"), "No files found matching '*.csv'");
}

TEST_F(Memory, GrepModesAndFilters) {
  mem_a.write("/n/a.md", "BTC up\nETH flat\nBTC again");
  mem_a.write("/n/b.txt", "BTC here too");
  mem_a.write("/other.md", "btc lower case");
  // By default only the paths of matching files are listed, each once. The search is
  // case-sensitive, so the "btc" in /other.md is no match.
  EXPECT_EQ(mem_a.grep("BTC"), "/n/a.md\n/n/b.txt");
  EXPECT_EQ(mem_a.grep("BTC", "/n", std::nullopt, "content"), "/n/a.md:1: BTC up\n/n/a.md:3: BTC again\n/n/b.txt:1: BTC here too");
  EXPECT_EQ(mem_a.grep("BTC", "/", std::nullopt, "count"), "/n/a.md: 2\n/n/b.txt: 1");
  // Unlike in glob(), "*.md" finds a file in a subdirectory here: /n/a.md passes although the
  // search starts at "/".
  EXPECT_EQ(mem_a.grep("BTC", "/", std::string("*.md")), "/n/a.md");
  EXPECT_EQ(mem_a.grep("B.C"), "No matches found for 'B.C'");  // literal, not a pattern
  EXPECT_EQ(mem_a.grep(""), "Error: pattern must not be empty");
}

TEST(Eviction, ThresholdCountsUtf16Units) {
  ManualClock clock;
  struct Case {
    const char* label;
    std::string result;
    bool evicted;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji_at_limit;
  // 40000 emoji of two units each come to exactly 80000, which still stays; a single "x" more tips
  // it over. Counting bytes would have evicted it at half that length.
  for (int i = 0; i < 40000; ++i) emoji_at_limit += emoji;
  const Case cases[] = {
      {"at_limit", std::string(80000, 'x'), false},
      {"over_limit", std::string(80001, 'x'), true},
      {"emoji_at_limit", emoji_at_limit, false},  // 160000 bytes, 80000 units
      {"emoji_over_limit", emoji_at_limit + "x", true},
  };
  for (const auto& c : cases) {
    ThreadState state;
    const auto notice = evict_large_result("get_chart", "call_1", c.result, state, clock);
    EXPECT_EQ(notice.has_value(), c.evicted) << c.label;
    // A notice and a saved file go together: a result that is kept leaves nothing in the state.
    EXPECT_EQ(state.files.count("/large_tool_results/call_1"), c.evicted ? 1u : 0u) << c.label;
  }
}

TEST(Eviction, FileToolsAreNeverEvicted) {
  ManualClock clock;
  for (const char* name : {"ls", "glob", "grep", "read_file", "edit_file", "write_file"}) {
    ThreadState state;
    // The 90000 characters are over the limit, so only the tool's name can keep these results in
    // place. A saved read_file result would itself have to be read back with read_file.
    EXPECT_FALSE(evict_large_result(name, "c", std::string(90000, 'x'), state, clock).has_value()) << name;
    EXPECT_TRUE(state.files.empty());
  }
  ThreadState state;
  EXPECT_TRUE(evict_large_result("task", "c", std::string(90000, 'x'), state, clock).has_value());
}

TEST(Eviction, NoticeNamesThePathAndPreviewsHeadAndTail) {
  ManualClock clock;
  ThreadState state;
  std::string result;
  // The rows add up to 89563 characters, above the limit. The first is shorter than the others but
  // still longer than the 1000 characters a preview row may show.
  for (int i = 1; i <= 12; ++i) result += "row" + std::to_string(i) + std::string(i == 1 ? 1500 : 8000, '.') + "\n";
  const auto notice = evict_large_result("webfetch", "toolu/01:x", result, state, clock);
  ASSERT_TRUE(notice.has_value());
  // The "/" and ":" of the call id become "_", so the id stays one path segment and cannot create
  // directories.
  const std::string path = "/large_tool_results/toolu_01_x";
  ASSERT_EQ(state.files.count(path), 1u);
  EXPECT_EQ(state.files.at(path).content, result);
  EXPECT_NE(notice->find("saved to " + path + "."), std::string::npos);
  EXPECT_NE(notice->find("read_file"), std::string::npos);
  EXPECT_NE(notice->find("offset"), std::string::npos);
  EXPECT_NE(notice->find("limit"), std::string::npos);

  // The preview starts after the first ":\n" that follows the word "Preview"; adding 2 skips these
  // two characters.
  const std::string preview = notice->substr(notice->find(":\n", notice->find("Preview")) + 2);
  const auto rows = split_lines(preview);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0], numbered_row(1, "row1" + std::string(1500, '.'), 1000));
  EXPECT_EQ(utf16_length(rows[0]), 7u + 1000u);  // number column, tab, 1000 characters
  EXPECT_EQ(rows[4].substr(0, 11), "     5\trow5");
  EXPECT_EQ(rows[5], "... [2 lines left out] ...");
  EXPECT_EQ(rows[6].substr(0, 11), "     8\trow8");
  EXPECT_EQ(rows[10].substr(0, 12), "    12\trow12");
}

TEST(Eviction, JsonResultsAreSavedIndentedSoThatTheyCanBeReadInParts) {
  ManualClock clock;
  ThreadState state;
  Json data = Json::array();
  for (int i = 0; i < 5000; ++i) data.push_back(Json{{"t", i}, {"close", 123.456}});
  // The compact form is one single line, which read() could not page through, since its offset and
  // limit count lines.
  const std::string compact = R"({"success":true,"tool":"get_chart","data":)" + data.dump() + "}";
  // Guards the test's own input: at 80000 units or fewer nothing would be evicted.
  ASSERT_GT(compact.size(), 80000u);
  ASSERT_TRUE(evict_large_result("get_chart", "c1", compact, state, clock).has_value());
  const auto& saved = state.files.at("/large_tool_results/c1").content;
  // The saved text differs from the result only in layout, so the two are compared as parsed
  // values.
  EXPECT_EQ(Json::parse(saved), Json::parse(compact));
  EXPECT_GT(split_lines(saved).size(), 5000u);
  EXPECT_EQ(split_lines(saved)[1], "  \"success\": true,");
}

TEST(Eviction, EmptyCallIdStillNamesAFile) {
  EXPECT_EQ(large_result_path(""), "/large_tool_results/result");
  // The "result" in front keeps the last segment from being a bare "..", which normalise_path
  // refuses.
  EXPECT_EQ(large_result_path(".."), "/large_tool_results/result..");
}

}  // namespace
}  // namespace zarno::agent
