/*
 * Turns a page's HTML into readable text by running the string through a fixed chain of small
 * passes, and repairs and measures UTF-8 text. The tag passes share replace_tags, which walks the
 * input once and asks a matcher at each '<' what to do; each pass hands a new string to the next.
 * Order matters: the passes for particular tags must run before the catch-all that blanks the
 * remaining ones, and entities are decoded only after that. The two UTF-16 functions at the end
 * expect valid UTF-8, which valid_utf8 produces.
 */
#include "tools/html_text.hpp"

#include <array>
#include <cstdint>

namespace zarno::tools {

namespace {

// Folds ASCII letters only and leaves bytes from 0x80 up as they are, so multi-byte characters
// pass through whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether `text` holds `lit` (lower case) at `pos`, compared without case.
bool at_ci(std::string_view text, std::size_t pos, std::string_view lit) {
  // Testing pos first keeps the unsigned subtraction from wrapping. Callers pass lt + 1, which
  // equals the size when '<' is the last byte.
  if (pos > text.size() || text.size() - pos < lit.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i)
    if (lower(text[pos + i]) != lit[i]) return false;
  return true;
}

// First position at or after `from` where `lit` (lower case) starts.
std::size_t find_ci(std::string_view text, std::string_view lit, std::size_t from) {
  // An empty lit has to stop here because the loop reads lit[0].
  if (lit.empty() || text.size() < lit.size()) return std::string_view::npos;
  for (std::size_t i = from; i + lit.size() <= text.size(); ++i) {
    if (lower(text[i]) == lit[0] && at_ci(text, i, lit)) return i;
  }
  return std::string_view::npos;
}

// One pass that replaces every match found at a '<'. `match` looks at a '<'
// and returns the length of the match there (0: none) and sets the
// replacement; returning npos means no later '<' can match either.
template <class Match>
std::string replace_tags(std::string_view in, Match match) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t lt = in.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::string_view replacement;
    const std::size_t len = match(in, lt, replacement);
    // Stopping here keeps the pass linear: otherwise a page full of unclosed tags would be
    // searched to its end again from each '<'. The rest from pos is copied unchanged below.
    if (len == std::string_view::npos) break;
    // No match: the '<' itself is copied too, so that the next search starts behind it and the
    // loop moves on.
    if (len == 0) {
      out.append(in.substr(pos, lt + 1 - pos));
      pos = lt + 1;
      continue;
    }
    // Matching reads the input and not the output, so inserted text is not scanned again within
    // the same pass.
    out.append(in.substr(pos, lt - pos));
    out.append(replacement);
    pos = lt + len;
  }
  if (pos < in.size()) out.append(in.substr(pos));
  return out;
}

// Rule 1 for one element name.
std::string remove_element(std::string_view in, std::string_view name) {
  const std::string closing = "</" + std::string(name) + ">";
  return replace_tags(in, [&](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    if (!at_ci(text, lt + 1, name)) return 0;
    const std::size_t after = lt + 1 + name.size();
    // Rejects names that merely begin alike: for "nav", "<navigation>" is kept.
    if (after < text.size() && word_char(text[after])) return 0;
    const std::size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) return std::string_view::npos;
    const std::size_t end = find_ci(text, closing, gt + 1);
    // A later opening tag would search an even shorter tail, so it could not find the closing tag
    // either.
    if (end == std::string_view::npos) return std::string_view::npos;
    repl = {};
    // The length runs from '<' through the closing tag: in "<nav>a</nav>" the closing tag starts
    // at 6 and is 6 long, giving 12.
    return end + closing.size() - lt;
  });
}

std::string remove_comments(std::string_view in) {
  return replace_tags(in, [](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    if (text.compare(lt, 4, "<!--") != 0) return 0;
    // The search starts behind the opener, so the dashes of "<!-->" cannot also serve as the end
    // of the comment.
    const std::size_t end = text.find("-->", lt + 4);
    if (end == std::string_view::npos) return std::string_view::npos;
    repl = {};
    return end + 3 - lt;
  });
}

std::string replace_breaks(std::string_view in) {
  return replace_tags(in, [](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    if (!at_ci(text, lt + 1, "br")) return 0;
    std::size_t i = lt + 3;
    while (i < text.size() && ascii_space(text[i])) ++i;
    if (i < text.size() && text[i] == '/') ++i;
    // A br tag with attributes is no match here and later becomes a blank in replace_other_tags.
    // For "<br />" i stops at 5, so the length is 6.
    if (i >= text.size() || text[i] != '>') return 0;
    repl = "\n";
    return i + 1 - lt;
  });
}

// Replaces one exact tag ("</p>"), compared without case.
std::string replace_exact(std::string_view in, std::string_view tag, std::string_view with) {
  return replace_tags(in, [&](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    if (!at_ci(text, lt, tag)) return 0;
    repl = with;
    return tag.size();
  });
}

// "<" + name + (nothing that continues the name) + anything up to ">".
std::string replace_opening(std::string_view in, std::string_view name, bool digit_follows, std::string_view with) {
  return replace_tags(in, [&](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    if (!at_ci(text, lt + 1, name)) return 0;
    std::size_t after = lt + 1 + name.size();
    // With digit_follows the digit is part of the name, so "h" takes "<h2 id=x>" but neither
    // "<hr>" nor "<html>". Without it, "li" must not take "<link>".
    if (digit_follows) {
      if (after >= text.size() || text[after] < '1' || text[after] > '6') return 0;
      ++after;
    } else if (after < text.size() && word_char(text[after])) {
      return 0;
    }
    const std::size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) return std::string_view::npos;
    repl = with;
    return gt + 1 - lt;
  });
}

std::string replace_closing_headings(std::string_view in) {
  return replace_tags(in, [](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    // The size test covers both reads below, at lt + 3 and lt + 4.
    if (!at_ci(text, lt, "</h") || lt + 4 >= text.size()) return 0;
    const char d = text[lt + 3];
    if (d < '1' || d > '6' || text[lt + 4] != '>') return 0;
    repl = "\n\n";
    return 5;
  });
}

std::string replace_other_tags(std::string_view in) {
  return replace_tags(in, [](std::string_view text, std::size_t lt, std::string_view& repl) -> std::size_t {
    // "<>" stays as literal text. A lone '<' with no '>' anywhere after it stays as well, through
    // the npos answer below.
    if (lt + 1 >= text.size() || text[lt + 1] == '>') return 0;
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::string_view::npos;
    repl = " ";
    return gt + 1 - lt;
  });
}

// `what` must not be empty: find would then match at pos each time and the loop would never end.
std::string replace_all(std::string_view in, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = in.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(in.substr(pos, at - pos));
    out.append(with);
    pos = at + what.size();
  }
  out.append(in.substr(pos));
  return out;
}

std::string collapse_blanks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == ' ' || in[i] == '\t') {
      out.push_back(' ');
      while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
    } else {
      out.push_back(in[i++]);
    }
  }
  return out;
}

// Byte length of the white-space character at `i` (ASCII white space and the
// Unicode space separators, no-break space and byte-order mark included), 0
// when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(), since the first byte is read without a test.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (ascii_space(s[i])) return 1;
  if (b(i) == 0xC2 && i + 1 < s.size() && b(i + 1) == 0xA0) return 2;  // U+00A0
  if (i + 2 >= s.size()) return 0;
  const std::uint32_t cp = ((b(i) & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  // cp only means something once this test has confirmed a three-byte lead and two continuation
  // bytes. E3 80 80, for example, gives 0x3000.
  if ((b(i) & 0xF0) != 0xE0 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
    return 3;
  return 0;
}

std::string squeeze_line_breaks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t n = space_at(in, i);
    if (n == 0) {
      out.push_back(in[i++]);
      continue;
    }
    // One stretch of white space: [i, j).
    std::size_t j = i;
    std::size_t breaks = 0, first = std::string_view::npos, last = 0;
    // Runs at least once because in[i] is white space, so j ends beyond i and the outer loop
    // always advances.
    while (j < in.size() && (n = space_at(in, j)) != 0) {
      if (in[j] == '\n') {
        ++breaks;
        if (first == std::string_view::npos) first = j;
        last = j;
      }
      j += n;
    }
    // Blanks outside the outermost breaks are kept: "a \n\n\n b" becomes "a \n\n b".
    if (breaks >= 3) {
      out.append(in.substr(i, first - i));
      out.append("\n\n");
      out.append(in.substr(last + 1, j - last - 1));
    } else {
      out.append(in.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string trim_space(std::string_view in) {
  std::size_t begin = 0;
  while (begin < in.size()) {
    const std::size_t n = space_at(in, begin);
    if (n == 0) break;
    begin += n;
  }
  // Trailing: walk forward remembering where the last non-space ended.
  std::size_t end = begin;
  // Space characters can be several bytes long, so the end is found going forward. Stepping
  // bytewise through other characters is fine, as a continuation byte never starts a space. Text
  // of white space alone leaves end at begin and gives an empty string.
  for (std::size_t i = begin; i < in.size();) {
    const std::size_t n = space_at(in, i);
    if (n == 0) {
      end = i + 1;
      ++i;
    } else {
      i += n;
    }
  }
  return std::string(in.substr(begin, end - begin));
}

// Length of the well-formed UTF-8 sequence at `i`, 0 when the byte there
// does not start one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Narrower limits for the second byte reject overlong forms (after E0 and F0), surrogates (after
  // ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below; a sequence cut off by the end of the text counts as
  // malformed.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript", "header", "footer", "nav"})
    text = remove_element(text, name);
  text = remove_comments(text);
  text = replace_breaks(text);
  text = replace_exact(text, "</p>", "\n\n");
  text = replace_exact(text, "</div>", "\n");
  text = replace_exact(text, "</li>", "\n");
  text = replace_opening(text, "li", false, "- ");
  text = replace_closing_headings(text);
  text = replace_opening(text, "h", true, "\n\n");
  text = replace_other_tags(text);
  static const std::array<std::pair<std::string_view, std::string_view>, 6> entities{{
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}}};
  // Decoding comes after tag removal, so "&lt;b&gt;" survives as the visible text "<b>" and is not
  // taken for a tag.
  for (const auto& [entity, with] : entities) text = replace_all(text, entity, with);
  text = collapse_blanks(text);
  text = squeeze_line_breaks(text);
  return trim_space(text);
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) {
      // Each bad byte gets its own U+FFFD, so a three-byte character cut after two bytes yields
      // two of them, and the result can be longer than the input.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts lead bytes only; those from 0xF0 up start a four-byte character, which needs a surrogate
// pair. "a" followed by U+1F600 gives 1 + 2 = 3.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The result is a view into `text`, so the caller must keep that storage alive.
std::string_view utf16_prefix(std::string_view text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t width = c >= 0xF0 ? 2 : 1;
    // Uses the same widths as utf16_length. With a limit of 2, "a" followed by U+1F600 would reach
    // 3, so only "a" is returned.
    if (used + width > units) break;
    used += width;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace zarno::tools
