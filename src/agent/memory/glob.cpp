/*
 * Compiles a glob pattern into small automata and runs a path through them. The braces are
 * expanded first into plain patterns, each of which becomes a list of steps, and a path matches
 * when one of these lists accepts it to the end. Matching keeps a set of live step positions
 * rather than backtracking, so several stars in a row of text do not multiply the work. The limits
 * on pattern bytes, alternatives and total steps are checked while compiling, which leaves
 * matching with no failure case of its own.
 */
#include "agent/memory/glob.hpp"

#include <algorithm>

namespace zarno::agent {

namespace {

using Step = GlobMatcher::Step;

GlobRefusal too_many_alternatives() {
  return {"Error: the pattern's {...} groups make more than " + std::to_string(kMaxGlobAlternatives) +
          " alternatives; use fewer or smaller groups"};
}

// Appends the expansions of `pattern` to `out`; false once `out` would pass `limit`.
bool expand_into(const std::string& pattern, std::size_t limit, std::vector<std::string>& out) {
  const auto open = pattern.find('{');
  if (open == std::string::npos) {
    if (out.size() >= limit) return false;
    out.push_back(pattern);
    return true;
  }
  int depth = 0;
  std::size_t close = std::string::npos;
  std::vector<std::size_t> commas;
  for (std::size_t i = open; i < pattern.size(); ++i) {
    if (pattern[i] == '{') ++depth;
    if (pattern[i] == '}' && --depth == 0) {
      close = i;
      break;
    }
    // Only commas at depth 1 split this group: in "{a,{b,c}}" the inner comma is left for the
    // recursive call on "{b,c}".
    if (pattern[i] == ',' && depth == 1) commas.push_back(i);
  }
  // Without a matching "}" the whole pattern is kept as it stands, including complete groups after
  // the open brace.
  if (close == std::string::npos) {
    if (out.size() >= limit) return false;
    out.push_back(pattern);
    return true;
  }
  std::size_t start = open + 1;
  // The closing brace serves as the last separator, so the final alternative needs no special case
  // and "{a}" simply becomes "a".
  commas.push_back(close);
  for (std::size_t end : commas) {
    const std::string alternative = pattern.substr(0, open) + pattern.substr(start, end - start) + pattern.substr(close + 1);
    // A false passes up through every level, so expansion stops at the first string beyond the
    // limit instead of generating the rest.
    if (!expand_into(alternative, limit, out)) return false;
    start = end + 1;
  }
  return true;
}

// Parses a class starting at p[pi] == '['. Returns false when it is not
// closed (the "[" is then literal); otherwise fills `step` and `next`.
bool parse_class(std::string_view p, std::size_t pi, Step& step, std::size_t& next) {
  std::size_t i = pi + 1;
  step.kind = Step::Kind::char_class;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    step.negate = true;
    ++i;
  }
  bool first = true;
  // A "]" in first place is a member and not the end, so "[]a]" accepts "]" or "a".
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    // A "-" makes a range only with a member after it; in "[a-]" both "a" and "-" are single
    // members.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      step.ranges.emplace_back(p[i], p[i + 2]);
      i += 3;
    } else {
      step.ranges.emplace_back(p[i], p[i]);
      ++i;
    }
  }
  if (i >= p.size()) return false;
  next = i + 1;
  return true;
}

std::vector<Step> compile_one(std::string_view p) {
  std::vector<Step> steps;
  std::size_t pi = 0;
  while (pi < p.size()) {
    const char pc = p[pi];
    Step step{Step::Kind::literal};
    if (pc == '*') {
      std::size_t rest = pi;
      while (rest < p.size() && p[rest] == '*') ++rest;
      if (rest - pi >= 2) {
        step.kind = Step::Kind::globstar;
        // The slash is only noted here and still becomes its own literal step, which add_state
        // relies on when it jumps two steps ahead.
        step.may_skip_slash = rest < p.size() && p[rest] == '/';
      } else {
        step.kind = Step::Kind::star;
      }
      steps.push_back(std::move(step));
      pi = rest;
      continue;
    }
    if (pc == '?') {
      step.kind = Step::Kind::any_one;
    } else if (pc == '[') {
      std::size_t next = 0;
      // Parsed into a separate step because a failed parse may already have filled in ranges or
      // `negate`; the literal "[" must not inherit them.
      Step cls{Step::Kind::char_class};
      if (parse_class(p, pi, cls, next)) {
        steps.push_back(std::move(cls));
        pi = next;
        continue;
      }
      step.literal = '[';
    } else {
      step.literal = pc;
    }
    steps.push_back(std::move(step));
    ++pi;
  }
  return steps;
}

bool class_accepts(const Step& step, char c) {
  // Tested before the negation, otherwise "[!a]" would accept a slash and cross into another
  // segment.
  if (c == '/') return false;
  bool in = std::any_of(step.ranges.begin(), step.ranges.end(),
                        [c](const auto& r) { return r.first <= c && c <= r.second; });
  return in != step.negate;
}

// Adds state `i` and every state reachable from it without reading.
void add_state(const std::vector<Step>& steps, std::size_t i, std::vector<char>& set) {
  while (i <= steps.size() && !set[i]) {
    set[i] = 1;
    if (i == steps.size()) return;
    const Step& s = steps[i];
    if (s.kind == Step::Kind::globstar && s.may_skip_slash) add_state(steps, i + 2, set);  // "**/" as nothing
    if (s.kind != Step::Kind::star && s.kind != Step::Kind::globstar) return;
    ++i;  // a star may match nothing
  }
}

// For "*.md" and "a.md" the live positions go from {0,1} to {0,1} after "a", {0,1,2} after ".",
// {0,1,3} after "m" and {0,1,4} after "d"; 4 is the end, so the path matches.
bool run(const std::vector<Step>& steps, std::string_view path) {
  const std::size_t n = steps.size() + 1;
  std::vector<char> current(n, 0), next(n, 0);
  add_state(steps, 0, current);
  for (char c : path) {
    // After the swap `next` holds an older set, which would revive dead positions if it were not
    // cleared.
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!current[i]) continue;
      const Step& s = steps[i];
      switch (s.kind) {
        case Step::Kind::literal:
          if (c == s.literal) add_state(steps, i + 1, next), alive = true;
          break;
        case Step::Kind::any_one:
          if (c != '/') add_state(steps, i + 1, next), alive = true;
          break;
        case Step::Kind::char_class:
          if (class_accepts(s, c)) add_state(steps, i + 1, next), alive = true;
          break;
        case Step::Kind::star:
          // A star stays at its own position to take more characters, and add_state also opens the
          // step behind it.
          if (c != '/') add_state(steps, i, next), alive = true;
          break;
        case Step::Kind::globstar:
          add_state(steps, i, next), alive = true;
          break;
      }
    }
    if (!alive) return false;
    current.swap(next);
  }
  // Looked at only after the last character, so a matching prefix is not enough. An empty path
  // matches when the end is reachable without reading, as with "*".
  return current[steps.size()] != 0;
}

}  // namespace

std::variant<std::vector<std::string>, GlobRefusal> expand_braces(std::string_view pattern, std::size_t limit) {
  std::vector<std::string> out;
  if (!expand_into(std::string(pattern), limit, out)) return too_many_alternatives();
  return out;
}

std::variant<GlobMatcher, GlobRefusal> GlobMatcher::compile(std::string_view pattern) {
  if (pattern.size() > kMaxGlobPatternBytes)
    return GlobRefusal{"Error: the pattern is longer than " + std::to_string(kMaxGlobPatternBytes) + " bytes"};
  auto expanded = expand_braces(pattern, kMaxGlobAlternatives);
  if (auto* refusal = std::get_if<GlobRefusal>(&expanded)) return std::move(*refusal);
  GlobMatcher matcher;
  std::size_t steps = 0;
  for (const auto& p : std::get<std::vector<std::string>>(expanded)) {
    matcher.alternatives_.push_back(compile_one(p));
    steps += matcher.alternatives_.back().size();
    // A short pattern can still grow: "{a,b}" followed by 3000 plain characters gives two lists of
    // 3001 steps, and the second one passes the limit of 4096. Checking inside the loop avoids
    // compiling the remaining alternatives.
    if (steps > kMaxGlobSteps)
      return GlobRefusal{"Error: the pattern is too long once its {...} groups are expanded (more than " +
                         std::to_string(kMaxGlobSteps) + " steps)"};
  }
  return matcher;
}

bool GlobMatcher::matches(std::string_view path) const {
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const auto& steps) { return run(steps, path); });
}

// Compiles the pattern on every call; to test many paths, compile one GlobMatcher and reuse it,
// which also keeps the refusal text that is dropped here.
bool glob_match(std::string_view pattern, std::string_view path) {
  auto compiled = GlobMatcher::compile(pattern);
  const auto* matcher = std::get_if<GlobMatcher>(&compiled);
  return matcher && matcher->matches(path);
}

}  // namespace zarno::agent
