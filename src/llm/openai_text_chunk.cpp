/*
 * Recognizes the stream chunks that hold nothing but text, by running nlohmann's SAX parser over
 * them and storing no values except that text. plain_text_chunk hands the parser a
 * PlainTextReader, whose callbacks return true to go on or false to give up, which becomes
 * nullopt. key() notes in member_ what the coming value belongs to, and the value callback that
 * follows judges the value by member_ and by the container on top of the stack.
 */
#include "llm/openai_text_chunk.hpp"

#include <array>
#include <cstddef>

#include "common/json.hpp"

namespace zarno::llm::openai {

namespace {

// Follows the parser's events with a stack of where each open container is.
// Anything other than the plain form stops the parse (returns false), and the
// chunk is read as a tree instead.
class PlainTextReader final : public nlohmann::json_sax<Json> {
 public:
  std::string text;

  bool null() override { return scalar(Scalar::null); }
  bool boolean(bool) override { return scalar(Scalar::other); }
  bool number_integer(number_integer_t v) override { return scalar(v == 0 ? Scalar::zero : Scalar::other); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v == 0 ? Scalar::zero : Scalar::other); }
  // A float is never Scalar::zero, so an index written as 0.0 goes to the tree reader.
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::other); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& value) override {
    // In {"choices":[{"index":0,"delta":{"content":"Hi"}}]} the stack is root, choices, choice,
    // delta when "Hi" arrives, and only there is a string kept.
    if (top() == Where::delta && member_ == Member::content) {
      text = value;
      return true;
    }
    return scalar(Scalar::other);
  }

  bool start_object(std::size_t) override {
    Where inside = Where::skipped;
    if (depth_ == 0) {
      inside = Where::root;
    } else if (top() == Where::choices) {
      // A second choice ends the parse whatever its index is, since the order of choices and their
      // indexes is left to the tree reader.
      if (++choices_ > 1) return false;
      inside = Where::choice;
    } else if (top() == Where::choice && member_ == Member::delta) {
      inside = Where::delta;
    } else if (watched()) {
      // A watched member holding an object, such as a filled usage, needs the tree. Other objects
      // are pushed as skipped, where key() watches nothing, so a nested "content" is not taken for
      // the answer's text.
      return false;
    }
    return push(inside);
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (top() == Where::root && member_ == Member::choices) return push(Where::choices);
    if (watched() || top() == Where::choices) return false;
    return push(Where::skipped);
  }

  bool key(string_t& name) override {
    member_ = Member::other;
    switch (top()) {
      case Where::root:
        if (name == "choices") member_ = Member::choices;
        if (name == "usage" || name == "error") member_ = Member::must_be_null;
        break;
      case Where::choice:
        if (name == "index") member_ = Member::index;
        if (name == "delta") member_ = Member::delta;
        if (name == "finish_reason") member_ = Member::must_be_null;
        break;
      case Where::delta:
        if (name == "content") member_ = Member::content;
        if (name == "tool_calls") member_ = Member::must_be_null;
        break;
      default:
        return true;
    }
    if (member_ == Member::other) return true;
    // A member the tree reader looks at, given twice: the tree keeps the last.
    const unsigned bit = 1u << static_cast<unsigned>(member_);
    // The bits belong to the innermost open container. usage and error share must_be_null (value
    // 2, bit 4), so a root naming both also goes to the tree.
    if ((seen_[depth_ - 1] & bit) != 0) return false;
    seen_[depth_ - 1] |= bit;
    return true;
  }

  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Where : unsigned char { root, choices, choice, delta, skipped };
  enum class Member : unsigned char { other, choices, must_be_null, index, delta, content };
  enum class Scalar : unsigned char { null, zero, other };
  static constexpr std::size_t kMaxDepth = 64;

  Where top() const { return depth_ == 0 ? Where::skipped : stack_[depth_ - 1]; }
  // The value about to come is one the tree reader looks at.
  bool watched() const {
    const Where w = top();
    return (w == Where::root || w == Where::choice || w == Where::delta) && member_ != Member::other;
  }

  bool scalar(Scalar kind) {
    // A scalar as the whole document or directly inside choices is not the plain form. A missing
    // index passes, because the check runs only when the member is present.
    if (depth_ == 0 || top() == Where::choices) return false;
    if (!watched()) return true;
    if (member_ == Member::must_be_null) return kind == Scalar::null;
    if (member_ == Member::index) return kind == Scalar::zero;
    return kind == Scalar::null && member_ == Member::content;  // no content: no text
  }

  bool push(Where w) {
    if (depth_ == kMaxDepth) return false;
    stack_[depth_] = w;
    // The slot may have served an earlier sibling at the same depth, whose bits must not count
    // here.
    seen_[depth_] = 0;
    ++depth_;
    member_ = Member::other;
    return true;
  }
  bool pop() {
    // The parser reports an end only after its start was accepted, so depth_ is at least 1 here.
    --depth_;
    member_ = Member::other;
    return true;
  }

  std::array<Where, kMaxDepth> stack_{};
  std::array<unsigned, kMaxDepth> seen_{};
  std::size_t depth_ = 0;
  Member member_ = Member::other;
  int choices_ = 0;
};

}  // namespace

std::optional<std::string> plain_text_chunk(std::string_view data) {
  PlainTextReader reader;
  // A parse that ran to its end read an object: any other top-level value
  // stops it.
  if (!Json::sax_parse(data, &reader)) return std::nullopt;
  return std::move(reader.text);
}

}  // namespace zarno::llm::openai
