#pragma once
// Finding a literal text inside another, as grep and edit_file do with texts a
// model chose: time proportional to the searched text plus the needle
// (Knuth-Morris-Pratt), whatever the two hold. The standard library's find
// compares the needle again at every position, which a long needle over a
// long run of one character turns into seconds on the core's event loop.
// Pure: no I/O.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarno::agent {

class LiteralFinder {
 public:
  // `needle` must not be empty.
  explicit LiteralFinder(std::string_view needle);

  // The first position at or after `from` where the needle starts, or npos.
  std::size_t find(std::string_view text, std::size_t from = 0) const;
  // Occurrences that do not overlap, counted from the left.
  std::size_t count(std::string_view text) const;
  std::size_t size() const noexcept { return needle_.size(); }

 private:
  std::string needle_;
  std::vector<std::size_t> border_;  // border_[i]: longest proper border of needle_[0..i]
};

}  // namespace zarno::agent
