/*
 * Decides what a chat stream shows: which model pieces become visible text, how tool arguments and
 * results are rendered, and which token counts are reported. VisibleText holds the only state, the
 * answer so far, which it needs to tell whether a block marker would land in the middle of a line.
 * Tool values are first parsed if they are JSON text, then shown as text or indented JSON; results
 * also pass through clean_text, whose steps depend on their order. White space is judged by
 * trim_view throughout, so markers and trimming agree on what a space is.
 */
#include "agent/pipeline/stream_rules.hpp"

#include <cmath>
#include <cstdlib>

#include "common/text.hpp"

namespace zarno::agent {

namespace {

// Byte length of the white-space character at `i` (ASCII white space and the
// Unicode spaces that trim() removes), 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c < 0x80) return 0;
  // The lead byte gives the UTF-8 length, so 0xE2 means 3 bytes; a stray continuation byte counts
  // as 1. The bounds check below rejects a character cut off at the end of the text.
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size()) return 0;
  const std::string_view ch = s.substr(i, n);
  return trim_view(ch).empty() ? n : 0;
}

bool begins_with_space(std::string_view s) { return space_at(s, 0) > 0; }

bool ends_with_space(std::string_view s) {
  if (s.empty()) return false;
  const std::string_view t = trim_view(s);
  // Compares where the two views end, so white space at the front alone does not count.
  return t.data() + t.size() != s.data() + s.size();
}

bool is_blank_json_text(const Json& v) { return v.is_string() && is_blank(v.get_ref<const std::string&>()); }

// JSON text parsed, or the value itself when it is not JSON text.
Json parsed_if_json(const Json& v) {
  if (!v.is_string()) return v;
  const auto& text = v.get_ref<const std::string&>();
  if (is_blank(text)) return v;
  // With exceptions off, bad input gives a discarded value and the original text is kept. Any
  // valid JSON counts: the text "42" comes back as a number, and a quoted string loses its quotes.
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? v : parsed;
}

std::string indented(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// Inserts "\n" before `marker` matches that follow a character other than a
// line feed; `marker_len(s, i)` gives the length of a marker at i (0: none).
// `also_not` is a further character that may not precede the marker (a "#"
// before "#" is part of the same run, not a character before it).
template <typename MarkerLength>
std::string break_before(std::string_view s, MarkerLength marker_len, char also_not) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t p = 0;
  while (p < s.size()) {
    // Looks one character ahead, so a marker at the very start of the text gets no line feed.
    if (s[p] != '\n' && s[p] != also_not && p + 1 < s.size()) {
      const std::size_t m = marker_len(s, p + 1);
      if (m > 0) {
        out += s[p];
        out += '\n';
        out.append(s.substr(p + 1, m));
        // Resumes after the marker and its white space, so that space is not taken as the
        // character before another marker: "a- - b" becomes "a", a line feed, then "- - b".
        p += 1 + m;
        continue;
      }
    }
    out += s[p];
    ++p;
  }
  return out;
}

// A whole run of 1 to 6 "#" at i, then white space.
std::size_t heading_marker(std::string_view s, std::size_t i) {
  std::size_t run = 0;
  while (i + run < s.size() && s[i + run] == '#') ++run;
  // The whole run is measured, so seven "#" give no marker. Callers pass '#' as also_not, which
  // keeps the last six of them from matching on their own.
  if (run == 0 || run > 6) return 0;
  const std::size_t sp = space_at(s, i + run);
  return sp ? run + sp : 0;
}

std::size_t bullet_marker(std::string_view s, std::size_t i) {
  if (s[i] != '*' && s[i] != '-') return 0;
  const std::size_t sp = space_at(s, i + 1);
  return sp ? 1 + sp : 0;
}

}  // namespace

bool starts_with_block_marker(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '#') ++i;
  // The white space must be in the same text: a lone "#" is not a marker.
  if (i >= 1 && i <= 6) return begins_with_space(text.substr(i));
  if (i > 6) return false;
  if (!text.empty() && (text[0] == '-' || text[0] == '*' || text[0] == '+')) return begins_with_space(text.substr(1));
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Without a leading "#", i is still 0 and now counts digits: "12. x" is a marker, "1.5" is not.
  return i > 0 && i < text.size() && text[i] == '.' && begins_with_space(text.substr(i + 1));
}

std::vector<std::string> VisibleText::accept(std::string_view piece, bool tool_active) {
  std::vector<std::string> tokens;
  if (piece.empty() || tool_active) return tokens;
  if (starts_with_block_marker(piece) && !text_.empty() && !ends_with_space(text_)) {
    // The line feed goes into both the stored answer and the tokens, so the tokens sent, joined
    // together, equal final_response().
    text_ += '\n';
    tokens.emplace_back("\n");
  }
  text_.append(piece);
  tokens.emplace_back(piece);
  return tokens;
}

std::string clean_text(std::string_view text) {
  // 1 and 2: escape sequences and control characters.
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
      // Only a complete sequence is skipped whole: ESC "[31m" vanishes. In an unfinished one, just
      // the ESC is dropped as a control character and the rest stays as text.
      if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    const bool control = (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
    if (!control) s += static_cast<char>(c);
    ++i;
  }
  // 3: line ends.
  std::string lf;
  lf.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      lf += '\n';
      // Skips the LF of a CR LF pair, which would otherwise become two line feeds.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      lf += s[i];
    }
  }
  // 4: line breaks before headings, then before bullets.
  std::string broken = break_before(break_before(lf, heading_marker, '#'), bullet_marker, '\n');
  // 5: at most one empty line.
  std::string folded;
  folded.reserve(broken.size());
  std::size_t run = 0;
  for (char c : broken) {
    if (c == '\n') {
      if (++run <= 2) folded += c;
    } else {
      run = 0;
      folded += c;
    }
  }
  // 6.
  return trim(folded);
}

std::string arguments_text(const Json& invocation) {
  const Json& source = invocation.is_object() && invocation.contains("input") ? invocation["input"] : invocation;
  const Json value = parsed_if_json(source);
  if (value.is_string()) return value.get<std::string>();
  return indented(value);
}

std::string result_text(const Json& result) {
  const Json value = parsed_if_json(result);
  if (value.is_string()) return clean_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Json content = value.contains("content") ? parsed_if_json(value["content"]) : Json();
    if (content.is_string() && !is_blank_json_text(content)) return clean_text(content.get_ref<const std::string&>());
    Json serialised;
    if (auto kw = value.find("kwargs"); kw != value.end() && kw->is_object() && kw->contains("content")) {
      serialised = parsed_if_json((*kw)["content"]);
    }
    // Text under kwargs wins over structured content: {"content": [], "kwargs": {"content": "ok"}}
    // shows "ok", not the empty array.
    if (serialised.is_string() && !is_blank_json_text(serialised)) {
      return clean_text(serialised.get_ref<const std::string&>());
    }
    if (content.is_object() || content.is_array()) return clean_text(indented(content));
    if (serialised.is_object() || serialised.is_array()) return clean_text(indented(serialised));
  }
  return clean_text(indented(value));
}

std::optional<UsageCounts> usage_counts(const llm::TokenUsage& reported) {
  UsageCounts u{reported.input_tokens, reported.output_tokens, reported.total_tokens};
  // The tests ask whether a count is present, not whether it is non-zero, so a reported 0 is kept.
  // Input 120 and output 30 without a total give 150.
  if (!u.total_tokens && u.input_tokens && u.output_tokens) u.total_tokens = *u.input_tokens + *u.output_tokens;
  if (!u.input_tokens && !u.output_tokens && !u.total_tokens) return std::nullopt;
  return u;
}

}  // namespace zarno::agent
