#pragma once
// Glob patterns over "/"-separated paths, as the file tools take them from a
// model: "*" and "?" stay inside one segment, "**" spans segments ("**/" also
// matches no segment), "[abc]", "[a-z]" and "[!x]" match one character (never
// "/"; an unclosed "[" is literal), "{a,b}" matches either alternative.
//
// A pattern comes from outside input, so its cost is bounded: matching walks
// the path once while keeping the set of pattern positions still alive (time
// proportional to the path's length times the pattern's, never exponential),
// and brace groups may expand to at most kMaxGlobAlternatives patterns.
// Pure: no I/O; fuzzed.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarno::agent {

inline constexpr std::size_t kMaxGlobAlternatives = 64;
inline constexpr std::size_t kMaxGlobPatternBytes = 4096;
// Steps of all alternatives together: bounds the work per path character.
inline constexpr std::size_t kMaxGlobSteps = 4096;

// Why a pattern was refused; `message` is the text a tool answers with.
struct GlobRefusal {
  std::string message;
};

class GlobMatcher {
 public:
  // The matcher, or the refusal of a pattern that is too long (before or
  // after its brace groups are expanded) or whose brace groups make more
  // than kMaxGlobAlternatives patterns.
  static std::variant<GlobMatcher, GlobRefusal> compile(std::string_view pattern);

  bool matches(std::string_view path) const;

  // One brace-free pattern as steps of the matching automaton.
  struct Step {
    enum class Kind { literal, any_one, char_class, star, globstar } kind;
    char literal = 0;
    std::vector<std::pair<char, char>> ranges;  // char_class: inclusive ranges (one member: lo == hi)
    bool negate = false;                         // char_class
    bool may_skip_slash = false; // globstar: "**/" may match nothing, slash included
  };

 private:
  std::vector<std::vector<Step>> alternatives_;
};

// The alternatives of "{a,b}" groups (nested groups allowed, an unclosed "{"
// is literal), or nothing when there would be more than `limit`.
std::variant<std::vector<std::string>, GlobRefusal> expand_braces(std::string_view pattern, std::size_t limit);

// Whether `path` matches `pattern`; a refused pattern matches nothing.
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace zarno::agent
